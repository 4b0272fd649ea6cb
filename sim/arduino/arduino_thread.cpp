/*
 * Runs the model's poll loop on a background thread while other threads drive and observe it under
 * one mutex. Writing text or hanging up also puts a byte into a pipe, which gets the loop out of
 * poll(). The loop then steps the model, whose handlers record chunks and deliveries, and signals
 * the condition variable that the waits sleep on.
 */
#include "arduino_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace vesksim {

ArduinoThread::~ArduinoThread() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // Not joinable if start() never launched the thread. The join is done with the lock released,
  // because run() must take the mutex again to see stop_ and leave.
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
}

bool ArduinoThread::start(std::string* err) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    *err = std::string("pipe2: ") + strerror(errno);
    return false;
  }
  wake_read_.reset(p[0]);
  wake_write_.reset(p[1]);
  if (!model_.open(err)) return false;
  port_ = model_.port();
  // The handlers run inside step(), with mu_ held by run().
  model_.on_chunk([this](size_t) {
    ++chunks_;
    cv_.notify_all();
  });
  model_.on_delivery([this](const Delivery& d) {
    deliveries_.push_back(d);
    cv_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
  return true;
}

void ArduinoThread::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // Events and timeout are read under the lock, but poll() sleeps without it, or no other thread
    // could reach the model meanwhile.
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {model_.fd(), model_.events(), 0}};
    int timeout = model_.timeout_ms();
    lock.unlock();
    poll(fds, 2, timeout);
    char drain[64];
    // Both pipe ends are non-blocking, so this takes however many wake-ups have piled up and then
    // ends instead of hanging.
    while (read(wake_read_.get(), drain, sizeof drain) > 0) {
    }
    lock.lock();
    model_.step();
    // Needed besides the handlers' signals: wait_until_written() watches model state that neither
    // handler reports.
    cv_.notify_all();
  }
}

void ArduinoThread::wake() {
  char c = 0;
  // A full pipe already holds a wake-up.
  (void)!write(wake_write_.get(), &c, 1);
}

void ArduinoThread::write_text(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  model_.write_text(text);
  wake();
}

void ArduinoThread::set_ack_mode(AckMode mode, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  model_.set_ack_mode(mode, delay);
}

void ArduinoThread::text_before_ack(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  model_.text_before_ack(text);
}

void ArduinoThread::hangup() {
  std::lock_guard<std::mutex> lock(mu_);
  model_.hangup();
  wake();
}

std::vector<Delivery> ArduinoThread::deliveries() {
  std::lock_guard<std::mutex> lock(mu_);
  return deliveries_;
}

size_t ArduinoThread::chunks() {
  std::lock_guard<std::mutex> lock(mu_);
  return chunks_;
}

size_t ArduinoThread::unwritten() {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.unwritten();
}

size_t ArduinoThread::unacknowledged() {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.unacknowledged();
}

std::vector<std::string> ArduinoThread::protocol_errors() {
  std::lock_guard<std::mutex> lock(mu_);
  return model_.protocol_errors();
}

// The predicate runs with mu_ held, so it may read the model and the records directly. If it
// already holds there is no sleep, and on a timeout its final value is the result.
template <class Pred>
bool ArduinoThread::wait(int timeout_ms, Pred pred) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

bool ArduinoThread::wait_for_deliveries(size_t n, int timeout_ms) {
  return wait(timeout_ms, [&] { return deliveries_.size() >= n; });
}

bool ArduinoThread::wait_for_chunks(size_t n, int timeout_ms) {
  return wait(timeout_ms, [&] { return chunks_ >= n; });
}

bool ArduinoThread::wait_until_written(int timeout_ms) {
  return wait(timeout_ms, [&] { return model_.unwritten() == 0; });
}

}  // namespace vesksim
