/*
 * Cuts a byte stream into length-prefixed messages inside one fixed buffer. received walks `start`
 * over the complete messages and then moves the rest to the front; that rest and skip_ carry over
 * to the next call.
 */
#include "reassembly.h"

#include <algorithm>
#include <cstring>

#include "log.h"

namespace veskclient {

void Reassembler::received(size_t r, PendingQueue* sendbuf) {
  pendbufsize_ += r;
  size_t start = 0;
  for (;;) {
    size_t pending = pendbufsize_ - start;
    if (skip_) {
      size_t n = std::min(skip_, pending);
      skip_ -= n;
      start += n;
      if (skip_) break;
      continue;
    }
    if (pending < HUB_HEADER_SIZE) break;
    const uint8_t* msg = recvbuf_ + start;
    unsigned thisframesize = hub_length(msg);
    if (thisframesize > MAX_INBOUND_LENGTH) {
      logwarn("Skipping message, type '%c', size '%u', from server: longer than %u\n", msg[2],
              thisframesize, MAX_INBOUND_LENGTH);
      // `start` has not moved, so the count includes the header. With 500 bytes pending, the next
      // pass drops those 500 and leaves the remainder to later reads.
      skip_ = thisframesize + HUB_HEADER_SIZE;
      continue;
    }
    size_t whole = thisframesize + HUB_HEADER_SIZE;
    if (pending < whole) break;
    if (msg[2] == HUB_FRAME || msg[2] == HUB_BROADCAST) {
      sendbuf->emplace_back(msg, msg + whole);
    } else {
      logwarn("Unknown frame, type '%c', size '%d', received from server\n", msg[2],
              static_cast<int>(thisframesize));
    }
    start += whole;
  }
  // One move per read keeps the buffer's start at an incomplete message.
  if (start) {
    memmove(recvbuf_, recvbuf_ + start, pendbufsize_ - start);
    pendbufsize_ -= start;
  }
}

void Reassembler::feed(const uint8_t* data, size_t n, PendingQueue* sendbuf) {
  while (n) {
    // A whole message must fit in the 1023 bytes of space; otherwise a full buffer would make r 0
    // and the loop would not end.
    size_t r = std::min(n, space_size());
    memcpy(space(), data, r);
    received(r, sendbuf);
    data += r;
    n -= r;
  }
}

}  // namespace veskclient
