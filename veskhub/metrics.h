#ifndef VESKHUB_METRICS_H
#define VESKHUB_METRICS_H

#include <string>

#include "statusfacts.h"

namespace veskhub {

/// Virtual hubs with series of their own; the rest are summed, so that the
/// number of series stays bounded however many hubs clients make up.
constexpr size_t METRICS_TOP_HUBS = 20;

/// The counters in the Prometheus text exposition format (version 0.0.4),
/// served as /metrics.
std::string metrics_text(const StatusFacts& f);

/// A label value in double quotes: the name's display form with the
/// backslash, the double quote and the line feed escaped.
std::string label_value(const std::string& name);

}  // namespace veskhub

#endif
