/*
 * Gives each drop cause its text name and its counter, so that code producing output can loop over
 * the causes by index. A new cause needs a line in both functions.
 */
#include "statusfacts.h"

namespace veskhub {

const char* drop_cause_name(DropCause cause) {
  switch (cause) {
    case DROP_UNKNOWN_RECIPIENT: return "unknown_recipient";
    case DROP_OWN_RECIPIENT: return "own_recipient";
    case DROP_SPOOFED_SENDER: return "spoofed_sender";
    case DROP_MALFORMED_FRAME: return "malformed_frame";
    case DROP_MALFORMED_CALCID: return "malformed_calcid";
    case DROP_ID_LIMIT: return "id_limit";
    case DROP_MOVE_LIMIT: return "move_limit";
    case DROP_UNKNOWN_TYPE: return "unknown_type";
    // The number of causes, not a cause; listed so that the switch, having no default, lets
    // compilers warn about an enumerator left out.
    case DROP_CAUSES: break;
  }
  return "unknown";
}

// Writes by enumerator, so the order of the fields in HubStats does not matter.
void drop_counts(const HubStats& s, uint64_t (&out)[DROP_CAUSES]) {
  out[DROP_UNKNOWN_RECIPIENT] = s.dropped_unknown_recipient;
  out[DROP_OWN_RECIPIENT] = s.dropped_own_recipient;
  out[DROP_SPOOFED_SENDER] = s.dropped_spoofed_sender;
  out[DROP_MALFORMED_FRAME] = s.dropped_malformed_frame;
  out[DROP_MALFORMED_CALCID] = s.dropped_malformed_calcid;
  out[DROP_ID_LIMIT] = s.dropped_id_limit;
  out[DROP_MOVE_LIMIT] = s.dropped_move_limit;
  out[DROP_UNKNOWN_TYPE] = s.dropped_unknown_type;
}

}  // namespace veskhub
