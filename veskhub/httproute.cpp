/*
 * Compares the path exactly and by case: "/events?x=1" gives Events, while "/events/" and an empty
 * target give NotFound.
 */
#include "httproute.h"

namespace veskhub {

HttpRoute route_for(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path == "/" || path == "/index.html") return HttpRoute::Page;
  if (path == "/status.json") return HttpRoute::Status;
  if (path == "/events") return HttpRoute::Events;
  if (path == "/metrics") return HttpRoute::Metrics;
  return HttpRoute::NotFound;
}

}  // namespace veskhub
