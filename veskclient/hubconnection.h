#ifndef VESK_HUBCONNECTION_H
#define VESK_HUBCONNECTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frameparser.h"
#include "hubmessage.h"
#include "reassembly.h"
#include "registry.h"
#include "result.h"
#include "unique_fd.h"

namespace veskclient {

/// How long a write waits for a full socket send buffer to make progress.
constexpr int HUB_WRITE_TIMEOUT_MS = 10000;

/// How soon a hub that has gone without closing is noticed: unacknowledged
/// data gives up after HUB_USER_TIMEOUT_MS, an idle connection after the
/// keep-alive probes (idle, then count probes interval apart).
constexpr int HUB_USER_TIMEOUT_MS = 30000;
constexpr int HUB_KEEPALIVE_IDLE_S = 15;
constexpr int HUB_KEEPALIVE_INTERVAL_S = 5;
constexpr int HUB_KEEPALIVE_COUNT = 6;

/// The write loop: writes all `n` bytes, waiting while the send buffer is
/// full for at most `timeout_ms` without progress. Returns 0, or the errno
/// of the failure; *sent is how many went out, *lastsent the count of the
/// last send call.
int hubsend(int fd, const uint8_t* bytes, size_t n, size_t* sent, int* lastsent,
            int timeout_ms = HUB_WRITE_TIMEOUT_MS);

/// hubsend of one whole message, its size read back from its length field.
int hubwrite(int fd, const uint8_t* msg, int* lastsent, int timeout_ms = HUB_WRITE_TIMEOUT_MS);

/// Keep-alive and the user time-out on the hub socket.
void setkeepalive(int fd);

/// The hub connection: the join, the messages forwarded from the local side,
/// and the messages the hub sends. What the parser hands on in one pass is
/// written in one go by flush(): a send per frame would cost more than all
/// else the bridge does for it. A failed flush takes back the log lines of
/// the messages that did not go out, so the log reads as if each had been
/// written on its own.
class HubConnection : public FrameSink {
 public:
  /// Connects, switches to non-blocking mode and joins.
  Result connecttoserver(const char* server_hostname, const char* server_port, const char* hubname,
                         const char* localname);

  /// Takes an already connected socket (tests).
  void adopt(UniqueFd fd) { sd_ = std::move(fd); }

  /// One non-blocking read: complete frame and broadcast messages go to the
  /// back of `sendbuf`; *got says whether the read brought bytes.
  Result receivefromserver(PendingQueue* sendbuf, bool* got);

  Result checkcalc(const uint8_t* sender) override;
  Result sendframetoserver(const uint8_t* recipient, const uint8_t* sender, const uint8_t* datalen,
                           unsigned datalenval, const uint8_t* data) override;
  Result sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen, unsigned datalenval,
                               const uint8_t* data) override;

  /// Writes what the parser handed on since the last flush.
  Result flush();

  int fd() const { return sd_.get(); }
  void close() { sd_.reset(); }

 private:
  /// Queues a message for flush(); past a bound it flushes at once.
  Result queue(const MsgBuf& msg);
  /// Marks where the log line of the message just queued begins.
  void mark_logged();
  void dump(const MsgBuf& msg, unsigned datalenval, const char* filler);
  Result sendframemessage(uint8_t type, const uint8_t* recipient, const uint8_t* sender,
                          const uint8_t* datalen, unsigned datalenval, const uint8_t* data);

  UniqueFd sd_;
  std::vector<uint8_t> out_;
  // For each queued message: where it ends in out_, and where its log
  // line begins.
  struct Mark {
    size_t end;
    size_t log;
  };
  std::vector<Mark> marks_;
  CalcRegistry local_calcs_;
  Reassembler reassembler_;
};

}  // namespace veskclient

#endif
