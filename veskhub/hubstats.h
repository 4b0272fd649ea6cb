#ifndef VESKHUB_HUBSTATS_H
#define VESKHUB_HUBSTATS_H

#include <cstdint>
#include <string>

namespace veskhub {

/// What the hub did with everything it was sent. Every whole message cut
/// from a stream lands in exactly one of: joins, refusals for a message,
/// announcements, routed frames or broadcasts, or one of the dropped
/// counters. Fixed-width counters: the hub also runs on 32-bit machines.
struct HubStats {
  uint64_t messages = 0;             // whole messages cut from all streams
  uint64_t joins = 0;                // accepted joins
  uint64_t leaves = 0;               // endpoints gone, for whatever reason
  uint64_t replaced = 0;             // of those, taken over by a newer join
  uint64_t slow_consumers = 0;       // of those, closed for a full outbound queue
  uint64_t refused = 0;              // connections closed for a message: protocol, rules, caps
  uint64_t oversized = 0;            // of those, for a length no bridge can take
  uint64_t closed_by_rules = 0;      // endpoints a reloaded configuration no longer allows
  uint64_t refused_connections = 0;  // not kept at all: their address has its cap
  uint64_t announcements = 0;        // accepted calculator-ID messages
  uint64_t id_moves = 0;             // an ID taken from another endpoint, announced or spoken for
  uint64_t id_returns = 0;           // an ID back at an earlier holder when its holder left
  uint64_t id_moves_limited = 0;     // moves refused for coming too often
  uint64_t frames_routed = 0;
  uint64_t broadcasts_routed = 0;
  uint64_t deliveries = 0;      // messages handed to a receiving connection
  uint64_t bytes_received = 0;  // read from every connection's socket
  uint64_t bytes_sent = 0;      // queued for receiving connections

  uint64_t dropped_unknown_recipient = 0;  // no endpoint holds the recipient
  uint64_t dropped_own_recipient = 0;      // the sender holds the recipient
  uint64_t dropped_spoofed_sender = 0;     // sender ID not announced here
  uint64_t dropped_malformed_frame = 0;
  uint64_t dropped_malformed_calcid = 0;
  uint64_t dropped_id_limit = 0;    // endpoint or hub holds too many IDs
  uint64_t dropped_move_limit = 0;  // sender moved here too often
  uint64_t dropped_unknown_type = 0;

  uint64_t dropped() const {
    return dropped_unknown_recipient + dropped_own_recipient + dropped_spoofed_sender +
           dropped_malformed_frame + dropped_malformed_calcid + dropped_id_limit +
           dropped_move_limit + dropped_unknown_type;
  }
};

/// One log line with every counter.
std::string describe_stats(const HubStats& s);

}  // namespace veskhub

#endif
