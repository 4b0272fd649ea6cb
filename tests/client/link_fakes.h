#ifndef VESK_TEST_LINK_FAKES_H
#define VESK_TEST_LINK_FAKES_H

// Stand-ins for what the loop and the links reach outside the process, so
// that their logic is tested in milliseconds: a clock that moves when told,
// a local link that records its turns, a calculator and an HID bridge that
// answer from a script.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "clock.h"
#include "directusb.h"
#include "hiddata.h"
#include "locallink.h"

namespace vesktest {

using veskclient::HubMessage;
using veskclient::Result;
using veskclient::TextQueue;

/// Time moves only by sleeps and advance().
class FakeClock : public veskclient::Clock {
 public:
  int64_t now_us() const override { return now_; }
  void sleep_us(int64_t us) override {
    if (us > 0) now_ += us;
  }
  void advance_ms(int64_t ms) { now_ += ms * 1000; }

 private:
  int64_t now_ = 5000000;
};

/// A local link that records each turn the loop gives it, in order.
class FakeLink : public veskclient::LocalLink {
 public:
  std::vector<std::string> turns;
  std::vector<HubMessage> delivered;
  bool ready = true;
  /// Frame text that the next delivery takes in (as a serial ack wait does).
  std::string during_delivery;
  /// Frame text that the next inbound poll brings.
  std::string inbound;
  /// Characters waiting at the port, handed out by the next read.
  std::string port;

  Result reconnect() override { return turn("reconnect"); }
  bool ready_to_deliver() override {
    turns.push_back("ready");
    return ready;
  }
  Result deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) override {
    turns.push_back(std::string("deliver ") + static_cast<char>(msg[2]));
    delivered.push_back(msg);
    receivebackbuf->append(take(&during_delivery));
    *done = true;
    return Result::ok;
  }
  Result poll_inbound(TextQueue* receivebackbuf, bool* appended) override {
    turns.push_back("poll");
    *appended = !inbound.empty();
    receivebackbuf->append(take(&inbound));
    return Result::ok;
  }
  Result watchdog() override { return turn("watchdog"); }
  Result read_text(const char** text, size_t* n) override {
    turns.push_back("read");
    held_ = take(&port);
    *text = held_.data();
    *n = held_.size();
    return Result::ok;
  }

 private:
  Result turn(const char* what) {
    turns.push_back(what);
    return Result::ok;
  }
  static std::string take(std::string* s) {
    std::string t;
    t.swap(*s);
    return t;
  }
  std::string held_;
};

/// A TI-84 Plus on the end of a cable that the test plugs and pulls.
class FakeCalculator : public veskclient::CalculatorUsb {
 public:
  explicit FakeCalculator(FakeClock* clock) : clock_(clock) {}

  bool plugged = true;
  int status = 0;  // what the liveness check gets
  int opens = 0;
  std::vector<std::vector<uint8_t>> received;  // bulk transfers to the calculator
  std::deque<std::vector<uint8_t>> to_host;    // bulk transfers it has to send

  int open() override {
    ++opens;
    if (!plugged) return -1;
    open_ = true;
    return 0;
  }
  bool is_open() const override { return open_; }
  int send(char* buffer, int len) override {
    if (!plugged) return -19;
    received.emplace_back(buffer, buffer + len);
    return 0;
  }
  int recv(char* buffer, int len) override {
    if (!plugged) return -19;
    if (to_host.empty()) {
      clock_->sleep_us(500000);  // the read's time-out
      return 0;
    }
    std::vector<uint8_t> t = to_host.front();
    to_host.pop_front();
    int n = static_cast<int>(t.size()) < len ? static_cast<int>(t.size()) : len;
    memcpy(buffer, t.data(), n);
    return n;
  }
  int get_status() override { return status; }
  void close() override { open_ = false; }

 private:
  FakeClock* clock_;
  bool open_ = false;
};

/// A USB HID bridge that answers status reports from a script: `answering`
/// false fails every transfer, as a bridge that has hung does.
class FakeHidBridge : public veskclient::HidReports {
 public:
  bool answering = true;
  uint8_t pending = 0;  // first status byte: a frame waits in the bridge
  int setreports = 0;

  int setreport(char* buffer, int len) override {
    (void)len;
    ++setreports;
    if (answering) acked_ = static_cast<uint8_t>(buffer[3]);
    return answering ? 0 : 2;
  }
  int getreport(int reportNumber, char* buffer, int* len) override {
    if (!answering || reportNumber != 1) return 2;
    buffer[0] = static_cast<char>(pending);
    buffer[1] = static_cast<char>(acked_);
    *len = 3;
    return 0;
  }
  void close() override {}

 private:
  uint8_t acked_ = 0xFF;
};

}  // namespace vesktest

#endif
