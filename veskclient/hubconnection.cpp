/*
 * Joins a hub over TCP, then forwards local frames to it and takes in what it sends. Outbound
 * messages are built in a MsgBuf and gathered in out_ by queue(), and flush() writes them together
 * through hubsend(). marks_ ties each queued message to its place in the log, so a failed write
 * can take back the lines about messages that did not go out. connecttoserver() or adopt() has to
 * supply the socket before anything is sent or received. Inbound bytes go through the reassembler
 * to the caller's queue.
 */
#include "hubconnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <new>

#include "deadline.h"
#include "flags.h"
#include "log.h"

namespace veskclient {

// The size comes from the message's own length field, which does not count the header, so the
// bytes must already be a complete, well-formed message.
int hubwrite(int fd, const uint8_t* msg, int* lastsent, int timeout_ms) {
  size_t sent = 0;
  return hubsend(fd, msg, hub_length(msg) + HUB_HEADER_SIZE, &sent, lastsent, timeout_ms);
}

int hubsend(int fd, const uint8_t* bytes, size_t framesize, size_t* sent, int* lastsent,
            int timeout_ms) {
  size_t& totalsent = *sent;
  totalsent = 0;
  // Zero means no wait is under way. The first full buffer sets the time limit, later ones keep
  // it, and a send that gets through clears it. With 10000 ms, a hub that takes a few bytes every
  // 9 seconds is never given up, while one that takes nothing for 10 seconds makes the call return
  // EAGAIN.
  int64_t deadline = 0;
  while (totalsent < framesize) {
    // MSG_NOSIGNAL: a hub that has gone away is an error to report, not a
    // signal that ends the process silently.
    ssize_t n = send(fd, bytes + totalsent, framesize - totalsent, MSG_NOSIGNAL);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) return e;
      if (!deadline) deadline = monotonic_ms() + timeout_ms;
      if (!poll_until(fd, POLLOUT, deadline)) return e;
      continue;
    }
    // A slow hub that keeps taking bytes is not a dead one: only a wait
    // without progress counts.
    deadline = 0;
    *lastsent = static_cast<int>(n);
    totalsent += static_cast<size_t>(n);
  }
  return 0;
}

void setkeepalive(int fd) {
  // Without these a hub machine that vanishes is noticed only when
  // retransmissions give up, a quarter of an hour later; what is written
  // meanwhile is lost. A socket that refuses them still works as before.
  const int on = 1, idle = HUB_KEEPALIVE_IDLE_S, interval = HUB_KEEPALIVE_INTERVAL_S,
            count = HUB_KEEPALIVE_COUNT, user_timeout = HUB_USER_TIMEOUT_MS;
  // The three keep-alive values are in whole units, seconds for idle and interval and a plain
  // number for the count, but the user time-out is in milliseconds.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

Result HubConnection::connecttoserver(const char* server_hostname, const char* server_port,
                                      const char* hubname, const char* localname) {
  sd_.reset(socket(AF_INET, SOCK_STREAM, 0));
  if (!sd_.valid()) {
    logerr("Unable to create TCP socket [Socket Creation Error]\n");
    return Result::end_run;
  }
  setkeepalive(sd_.get());

  char hostname[256] = {};
  // One byte less than the buffer is offered, so the name stays terminated even when it is cut
  // short.
  if (gethostname(hostname, sizeof hostname - 1) != 0 || !gethostbyname(hostname)) {
    logerr("Unable to get local hostname [DNS Error]\n");
    return Result::end_run;
  }

  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  if (getaddrinfo(server_hostname, server_port, &hints, &result) != 0 || !result) {
    logerr("Server hostname could not be resolved\n\n");
    return Result::end_run;
  }
  // The socket is still blocking here, so connect() returns only with the outcome. On a
  // non-blocking socket it would report EINPROGRESS, which the check below would take for a
  // failure. Only the first address found is tried.
  int rc = connect(sd_.get(), result->ai_addr, result->ai_addrlen);
  freeaddrinfo(result);
  if (rc != 0) {
    logerr("Unable to bind TCP socket to virtual hub [Socket Bind Error]\n");
    return Result::end_run;
  }

  logout("Resolved hostname.\n");
  if (verbose) lognote("Socket #%d\n", sd_.get());
  usleep(500);

  // The flags are read first so that O_NONBLOCK is added to those already set. From here on
  // receivefromserver() returns at once when nothing has arrived, and hubsend() sees EAGAIN
  // instead of hanging in send().
  int flags = fcntl(sd_.get(), F_GETFL);
  if (flags < 0) {
    logerr("Could not fcntl() get socket flags\n");
    return Result::end_run;
  }
  if (fcntl(sd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    logerr("Could not fcntl() set socket flags\n");
    return Result::end_run;
  }

  MsgBuf msg;
  // The join goes straight to the socket and not through queue(), so it is out before any frame
  // can be.
  build_join_message(&msg, hubname, localname);
  int lastsent = 0;
  if (int e = hubwrite(sd_.get(), msg.bytes, &lastsent)) {
    logerr("ERROR writing to socket (%d)\n", e);
    return Result::end_run;
  }
  logout("Wrote %d bytes to socket (join msg)\n", lastsent);
  return Result::ok;
}

Result HubConnection::queue(const MsgBuf& msg) {
  // A busy pass stays within a few messages' worth of memory.
  constexpr size_t kFlushAt = 16 * 1024;
  // The check comes before the append, so out_ can hold up to 16383 bytes plus one message. A
  // flush here also empties marks_, which is why the new message gets its mark only after queue()
  // returns.
  if (out_.size() >= kFlushAt && flush() != Result::ok) return Result::end_run;
  out_.insert(out_.end(), msg.bytes, msg.bytes + msg.size);
  return Result::ok;
}

// Call it right after queue() and before the message's "Wrote" line: the end is then that of the
// message just added, and the log position is where its line will start.
void HubConnection::mark_logged() { marks_.push_back({out_.size(), logmark()}); }

Result HubConnection::flush() {
  if (out_.empty()) return Result::ok;
  size_t sent = 0;
  int lastsent = 0;
  int e = hubsend(sd_.get(), out_.data(), out_.size(), &sent, &lastsent);
  // With messages ending at 20, 45 and 70 and 45 bytes sent, the third is the first whose end lies
  // beyond what went out, so the log is cut back to its line. This has to come before logerr(),
  // which writes out the pending log and so puts it beyond recall.
  if (e) {
    // The first message not wholly sent is where a write of its own would
    // have failed: nothing logged from its line on was true.
    for (const Mark& m : marks_) {
      if (m.end > sent) {
        logtruncate(m.log);
        break;
      }
    }
  }
  // Emptied after a failure too: part of the data may be out already, and sending it again would
  // repeat messages.
  out_.clear();
  marks_.clear();
  if (e) {
    logerr("ERROR writing to socket (%d)\n", e);
    return Result::end_run;
  }
  return Result::ok;
}

Result HubConnection::receivefromserver(PendingQueue* sendbuf, bool* got) {
  *got = false;
  ssize_t r;
  do {
    // The reassembler must have room left: a read of zero bytes returns 0, which is taken below
    // for a closed connection.
    r = recv(sd_.get(), reassembler_.space(), reassembler_.space_size(), 0);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *got = true;
    logout("Received message of length %d from server.\n", static_cast<int>(r));
    try {
      reassembler_.received(static_cast<size_t>(r), sendbuf);
    } catch (const std::bad_alloc&) {
      logerr("Out of memory trying to enqueue a broadcast message\n");
      return Result::end_run;
    }
    return Result::ok;
  }
  if (r == 0) {
    // Carrying on without a hub would look like success while nothing
    // reaches anybody.
    logerr("Error: The hub server closed the connection\n");
    return Result::end_run;
  }
  // Nothing waiting is the normal case on a non-blocking socket; *got stays false.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::ok;
  int e = errno;
  logerr("Fatal socket error probing for incoming data: %d,%d\n", static_cast<int>(r), e);
  return Result::end_run;
}

Result HubConnection::checkcalc(const uint8_t* sender) {
  bool added;
  try {
    added = local_calcs_.learn(sender);
  } catch (const std::bad_alloc&) {
    logerr("Out of memory in checkcalc()!\n");
    return Result::end_run;
  }
  // An ID already known was announced before, so nothing is sent for it.
  if (!added) return Result::ok;
  MsgBuf msg;
  build_calcid_message(&msg, sender);
  // The precision of 10 is needed because the digits in the message are not treated as a
  // terminated string.
  if (verbose)
    logout("Sending calc ID %.10s to server\n", reinterpret_cast<const char*>(msg.bytes + 3));
  if (queue(msg) != Result::ok) return Result::end_run;
  mark_logged();
  if (verbose) logout("Wrote %d bytes to socket (connect msg)\n", static_cast<int>(msg.size));
  return Result::ok;
}

void HubConnection::dump(const MsgBuf& msg, unsigned datalenval, const char* filler) {
  logout("\n ");
  // Covers recipient, sender, the two length bytes and the data, without the trailer: 3 data bytes
  // give last = 14, so bytes 5 to 19 are shown. The highest index, datalenval + 16, has to stay
  // below the 300 bytes of MsgBuf.
  const unsigned last = datalenval + 11;
  for (unsigned i = 0; i <= last; ++i) {
    uint8_t b = msg.bytes[5 + i];
    if (b >= 0x20 && b <= 0x7E)
      logout("%c ", b);
    else
      logout("%s", filler);
    if (i == 4 || i == 9 || i == 11 || i == last) logout(" ");
  }
}

Result HubConnection::sendframetoserver(const uint8_t* recipient, const uint8_t* sender,
                                        const uint8_t* datalen, unsigned datalenval,
                                        const uint8_t* data) {
  return sendframemessage(HUB_FRAME, recipient, sender, datalen, datalenval, data);
}

Result HubConnection::sendbroadcasttoserver(const uint8_t* sender, const uint8_t* datalen,
                                            unsigned datalenval, const uint8_t* data) {
  // The null recipient is fine for this type only: build_frame_message() fills in zeros without
  // reading it.
  return sendframemessage(HUB_BROADCAST, nullptr, sender, datalen, datalenval, data);
}

Result HubConnection::sendframemessage(uint8_t type, const uint8_t* recipient,
                                       const uint8_t* sender, const uint8_t* datalen,
                                       unsigned datalenval, const uint8_t* data) {
  const bool frame = type == HUB_FRAME;
  MsgBuf msg;
  build_frame_message(&msg, type, recipient, sender, datalen, datalenval, data);
  if (verbose) {
    dump(msg, datalenval, frame ? "  " : "? ");
    logout(frame ? "Sending frame data of length %d to server\n"
                 : "\nBroadcasting data of length %d to server\n",
           datalenval);
  }
  if (queue(msg) != Result::ok) return Result::end_run;
  mark_logged();
  logout("Wrote %d bytes to socket (%s msg)\n", static_cast<int>(msg.size),
         frame ? "frame" : "broadcast");
  return Result::ok;
}

}  // namespace veskclient
