// Subjects of frames and broadcasts between hub nodes, as anyone on the
// NATS cluster may publish them. A subject that is accepted must be
// exactly the one a node would write for what it was read as.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "names.h"

using namespace veskhub::cluster;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string subject(reinterpret_cast<const char*>(data), size);
  FrameSubject fs;
  if (!parse_frame_subject(subject, &fs)) return 0;
  std::string again = fs.broadcast ? broadcast_subject(fs.hub, fs.origin)
                                   : node_subject(fs.node, fs.hub, fs.origin);
  if (again != subject) abort();
  return 0;
}
