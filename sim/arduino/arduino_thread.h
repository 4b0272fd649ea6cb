#ifndef VESK_SIM_ARDUINO_THREAD_H
#define VESK_SIM_ARDUINO_THREAD_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_arduino.h"

namespace vesksim {

/// A PtyArduino on a thread of its own, for code that does not run an event
/// loop (tests): every call is safe from any thread, what the model
/// receives is recorded, and the wait_ calls block until it has come.
class ArduinoThread {
 public:
  ArduinoThread() = default;
  ~ArduinoThread();
  ArduinoThread(const ArduinoThread&) = delete;
  ArduinoThread& operator=(const ArduinoThread&) = delete;

  /// Opens the pseudo-terminal and starts the thread.
  bool start(std::string* err);

  const std::string& port() const { return port_; }

  void write_text(const std::string& text);
  void write_frame(const Frame& frame) { write_text(frame_text(frame)); }
  void set_ack_mode(AckMode mode, std::chrono::milliseconds delay = {});
  void text_before_ack(const std::string& text);
  void hangup();

  std::vector<Delivery> deliveries();
  size_t chunks();
  size_t unwritten();
  size_t unacknowledged();
  std::vector<std::string> protocol_errors();

  /// True once `n` bodies in all have been delivered.
  bool wait_for_deliveries(size_t n, int timeout_ms);
  /// True once `n` chunks in all have come in.
  bool wait_for_chunks(size_t n, int timeout_ms);
  /// True once everything queued upstream has been taken by the line.
  bool wait_until_written(int timeout_ms);

 private:
  void run();
  void wake();
  template <class Pred>
  bool wait(int timeout_ms, Pred pred);

  PtyArduino model_;
  std::string port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> deliveries_;
  size_t chunks_ = 0;
  bool stop_ = false;
  UniqueFd wake_read_, wake_write_;
  std::thread thread_;
};

}  // namespace vesksim

#endif
