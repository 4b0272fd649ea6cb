#ifndef VESK_HUBCONNECTION_H
#define VESK_HUBCONNECTION_H

#include <cstdint>

#include "frameparser.h"
#include "hubmessage.h"
#include "reassembly.h"
#include "registry.h"
#include "unique_fd.h"

namespace veskclient {

/// How long a write waits for a full socket send buffer to drain.
constexpr int HUB_WRITE_TIMEOUT_MS = 10000;

/// The write loop: writes the whole message (its size read back from its
/// length field), waiting a bounded time whenever the send buffer is full.
/// Returns 0, or the errno of the failure; *lastsent is the count of the
/// last send call.
int hubwrite(int fd, const uint8_t* msg, int* lastsent);

/// The hub connection: the join, the messages forwarded from the local side,
/// and the messages the hub sends.
class HubConnection : public FrameSink {
 public:
  explicit HubConnection(bool verbose) : verbose_(verbose) {}

  /// Connects, switches to non-blocking mode and joins. Every failure ends
  /// the run through cleanupall.
  void connecttoserver(const char* server_hostname, const char* server_port, const char* hubname,
                       const char* localname);

  /// Takes an already connected socket (tests).
  void adopt(UniqueFd fd) { sd_ = std::move(fd); }

  /// One non-blocking read: complete frame and broadcast messages go to the
  /// back of `sendbuf`. Returns true when the read brought bytes.
  bool receivefromserver(PendingQueue* sendbuf);

  void checkcalc(const uint8_t* sender) override;
  void sendframetoserver(const uint8_t* recipient, const uint8_t* sender, const uint8_t* datalen,
                         unsigned datalenval, const uint8_t* data) override;
  void sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
                             const uint8_t* data) override;

  int fd() const { return sd_.get(); }
  void close() { sd_.reset(); }

 private:
  /// Writes through the write loop; a failure ends the run.
  int write_or_die(const MsgBuf& msg);
  void dump(const MsgBuf& msg, unsigned datalenval, const char* filler);
  void sendframemessage(uint8_t type, const uint8_t* recipient, const uint8_t* sender,
                        const uint8_t* datalen, unsigned datalenval, const uint8_t* data);

  bool verbose_;
  UniqueFd sd_;
  CalcRegistry local_calcs_;
  Reassembler reassembler_;
};

}  // namespace veskclient

#endif
