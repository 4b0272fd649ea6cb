#ifndef VESKHUB_HTTPROUTE_H
#define VESKHUB_HTTPROUTE_H

#include <string_view>

namespace veskhub {

enum class HttpRoute { Page, Status, Events, Metrics, NotFound };

/// What a request target asks for. Only the path counts: a query (the
/// page's own switches, a cache breaker) is the page's business.
HttpRoute route_for(std::string_view target);

}  // namespace veskhub

#endif
