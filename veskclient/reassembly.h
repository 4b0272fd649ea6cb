#ifndef VESK_REASSEMBLY_H
#define VESK_REASSEMBLY_H

#include <cstddef>
#include <cstdint>
#include <deque>

#include "hubmessage.h"

namespace veskclient {

/// `sendbuf`: the hub's frame and broadcast messages waiting for the local
/// link, oldest first.
using PendingQueue = std::deque<HubMessage>;

/// Cuts hub messages out of the byte stream from the hub. Frame and
/// broadcast messages go to the back of the pending queue; other types are
/// reported and dropped; a length no bridge can take is skipped by its
/// length, so the stream stays in step.
class Reassembler {
 public:
  static constexpr size_t kBufferSize = 1024;

  /// Where the next read from the hub goes, and how much it may bring.
  uint8_t* space() { return recvbuf_ + pendbufsize_; }
  size_t space_size() const { return kBufferSize - 1 - pendbufsize_; }

  /// Takes `r` bytes that a read put at space() and cuts every complete
  /// message out of what is pending.
  void received(size_t r, PendingQueue* sendbuf);

  /// Copies `data` through the buffer as successive reads would.
  void feed(const uint8_t* data, size_t n, PendingQueue* sendbuf);

  size_t pendbufsize() const { return pendbufsize_; }

 private:
  uint8_t recvbuf_[kBufferSize];
  size_t pendbufsize_ = 0;
  // Bytes of an oversized message that are still to come and to be dropped.
  size_t skip_ = 0;
};

}  // namespace veskclient

#endif
