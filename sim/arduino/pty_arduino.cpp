/*
 * Plays the device end of a serial line from a poll loop. Each step() reads chunks, which put due
 * times on due_, turns the times that have passed into 's' characters behind the text in out_, and
 * writes as much of out_ as the line takes, so an immediate acknowledgement can go out in the same
 * step.
 */
#include "pty_arduino.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace vesksim {

bool PtyArduino::open(std::string* err) { return pty_.open(err); }

void PtyArduino::write_text(const std::string& text) { out_ += text; }

void PtyArduino::set_ack_mode(AckMode mode, std::chrono::milliseconds delay) {
  mode_ = mode;
  delay_ = delay;
}

// Asks for POLLOUT only while text is pending; an idle line is writable, so poll() would otherwise
// return at once every time.
short PtyArduino::events() const { return POLLIN | (unwritten() ? POLLOUT : 0); }

int PtyArduino::timeout_ms() const {
  if (due_.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_.front() - Clock::now());
  // Round up: waking a millisecond early would only spin.
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void PtyArduino::step() {
  if (hung_up()) return;
  read_line();
  send_due_acks();
  flush();
}

void PtyArduino::read_line() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(pty_.master(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      ChunkDecoder::Result r = decoder_.feed(buf[i]);
      if (r == ChunkDecoder::kMore) continue;
      // Counted before the handlers run, so unacknowledged() already includes this chunk inside
      // them.
      if (mode_ == AckMode::kNever)
        ++unanswered_;
      else
        due_.push_back(Clock::now() + (mode_ == AckMode::kDelayed ? delay_ : Clock::duration()));
      if (on_chunk_) on_chunk_(decoder_.last_chunk());
      if (r == ChunkDecoder::kBody && on_delivery_) on_delivery_(decoder_.delivery());
    }
  }
}

void PtyArduino::send_due_acks() {
  const Clock::time_point now = Clock::now();
  while (!due_.empty() && due_.front() <= now) {
    due_.pop_front();
    if (!before_ack_.empty()) {
      out_ += before_ack_.front();
      before_ack_.pop_front();
    }
    out_.push_back('s');
  }
}

void PtyArduino::flush() {
  while (unwritten()) {
    ssize_t n = write(pty_.master(), out_.data() + out_pos_, unwritten());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the line is full: POLLOUT says when to go on
    out_pos_ += static_cast<size_t>(n);
  }
  // Drops the written prefix only when nothing is left or it exceeds 1 MiB, so a long queue isn't
  // shifted on each write.
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  } else if (out_pos_ > (1u << 20)) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
}

void PtyArduino::hangup() {
  pty_.close();
  due_.clear();
}

}  // namespace vesksim
