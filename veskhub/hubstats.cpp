/*
 * Formats the hub's counters as one log line. Values meet their labels only by position, so a new
 * counter needs its conversion and its argument at the same place in both lists.
 */
#include "hubstats.h"

#include <cinttypes>
#include <cstdio>

namespace veskhub {

std::string describe_stats(const HubStats& s) {
  // Room for the worst case: 25 counters of up to 20 digits and about 360 characters of text make
  // about 860. Text beyond the buffer would be cut off by snprintf, so check this sum when adding
  // a counter.
  char line[900];
  snprintf(line, sizeof line,
           "stats: messages %" PRIu64 ", joins %" PRIu64 ", leaves %" PRIu64 " (replaced %" PRIu64
           ", slow %" PRIu64 "), refused %" PRIu64 " (oversized %" PRIu64
           "), closed by rules %" PRIu64 ", connections over the address cap %" PRIu64
           ", announcements %" PRIu64 " (moves %" PRIu64 ", returns %" PRIu64
           ", moves limited %" PRIu64 "), frames %" PRIu64 ", broadcasts %" PRIu64
           ", deliveries %" PRIu64 "; dropped %" PRIu64 ": unknown recipient %" PRIu64
           ", own recipient %" PRIu64 ", spoofed sender %" PRIu64 ", malformed frame %" PRIu64
           ", malformed calculator ID %" PRIu64 ", ID limit %" PRIu64 ", move limit %" PRIu64
           ", unknown type %" PRIu64,
           s.messages, s.joins, s.leaves, s.replaced, s.slow_consumers, s.refused, s.oversized,
           s.closed_by_rules, s.refused_connections, s.announcements, s.id_moves, s.id_returns,
           s.id_moves_limited, s.frames_routed, s.broadcasts_routed, s.deliveries, s.dropped(),
           s.dropped_unknown_recipient, s.dropped_own_recipient, s.dropped_spoofed_sender,
           s.dropped_malformed_frame, s.dropped_malformed_calcid, s.dropped_id_limit,
           s.dropped_move_limit, s.dropped_unknown_type);
  return line;
}

}  // namespace veskhub
