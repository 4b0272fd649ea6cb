#ifndef VESK_SIM_PTY_ARDUINO_H
#define VESK_SIM_PTY_ARDUINO_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "chunk_decoder.h"
#include "frame_text.h"
#include "pseudo_terminal.h"

namespace vesksim {

/// How the model answers each chunk a bridge sends down.
enum class AckMode {
  kAtOnce,   // 's' as soon as the chunk is in
  kDelayed,  // 's' a set time after the chunk is in
  kNever,    // no 's' at all: the bridge is left waiting
};

/// The Arduino bridge, played on a pseudo-terminal: frame text up, hex
/// chunks down, one 's' for each chunk.
///
/// Single-threaded and never blocking, so that it can sit in any poll
/// loop: poll fd() for events() with timeout_ms(), then call step(). What
/// the model receives comes out through the handlers, called from step().
/// ArduinoThread runs one on a thread of its own for tests.
class PtyArduino {
 public:
  using Clock = std::chrono::steady_clock;
  using DeliveryHandler = std::function<void(const Delivery&)>;
  using ChunkHandler = std::function<void(size_t bytes)>;

  bool open(std::string* err);

  /// The serial port to hand a bridge (its -c).
  const std::string& port() const { return pty_.slave_path(); }

  // Upstream: text queued here goes up the line in order, interleaved with
  // the acknowledgements as they fall due.
  void write_text(const std::string& text);
  void write_frame(const Frame& frame) { write_text(frame_text(frame)); }
  /// Characters queued and not yet taken by the line.
  size_t unwritten() const { return out_.size() - out_pos_; }

  // Downstream behaviour.
  void set_ack_mode(AckMode mode, std::chrono::milliseconds delay = {});
  /// Text that goes up just before the next acknowledgement, the one after
  /// it the next time this is called, and so on.
  void text_before_ack(const std::string& text) { before_ack_.push_back(text); }
  void on_delivery(DeliveryHandler handler) { on_delivery_ = std::move(handler); }
  void on_chunk(ChunkHandler handler) { on_chunk_ = std::move(handler); }
  /// Chunks received and not (yet) acknowledged.
  size_t unacknowledged() const { return due_.size() + unanswered_; }
  const std::vector<std::string>& protocol_errors() const { return decoder_.errors(); }

  // Event loop.
  int fd() const { return pty_.master(); }
  short events() const;
  /// Milliseconds until a delayed acknowledgement falls due; -1 for none.
  int timeout_ms() const;
  /// Reads what the bridge wrote, answers it and writes what is queued.
  void step();

  /// Pulls the plug: closes the line, and the bridge sees a hang-up.
  void hangup();
  bool hung_up() const { return !pty_.is_open(); }

 private:
  void read_line();
  void send_due_acks();
  void flush();

  PseudoTerminal pty_;
  ChunkDecoder decoder_;
  AckMode mode_ = AckMode::kAtOnce;
  std::chrono::milliseconds delay_{0};
  std::deque<Clock::time_point> due_;
  size_t unanswered_ = 0;
  std::deque<std::string> before_ack_;
  std::string out_;
  size_t out_pos_ = 0;
  DeliveryHandler on_delivery_;
  ChunkHandler on_chunk_;
};

}  // namespace vesksim

#endif
