#ifndef VESK_LOCALLINK_H
#define VESK_LOCALLINK_H

#include <cstddef>

#include "hubmessage.h"
#include "result.h"
#include "textqueue.h"

namespace veskclient {

/// The local side of the bridge: the serial Arduino bridge, the USB HID
/// bridge or a calculator on USB. The main loop gives it one turn in each
/// of its phases; a step that fails in a way that ends the run writes its
/// message and returns Result::end_run, and the loop ends the run.
class LocalLink {
 public:
  virtual ~LocalLink() = default;

  /// Phase 1: a link that can be lost tries to come back.
  virtual Result reconnect() { return Result::ok; }

  /// Phase 3, before each queued message: false stops delivering for this
  /// pass and leaves the queue as it is.
  virtual bool ready_to_deliver() { return true; }

  /// Phase 3: delivers one hub message (a whole `sendbuf` block). *done
  /// false keeps it at the front of the queue to be sent again later. Frame
  /// text that the link takes in meanwhile goes onto `receivebackbuf`.
  virtual Result deliver(const HubMessage& msg, TextQueue* receivebackbuf, bool* done) = 0;

  /// Phase 4: takes in one inbound frame, rendered as frame text onto
  /// `receivebackbuf`; *appended says whether something was.
  virtual Result poll_inbound(TextQueue* receivebackbuf, bool* appended) {
    (void)receivebackbuf;
    *appended = false;
    return Result::ok;
  }

  /// Phase 5: the activity watchdog.
  virtual Result watchdog() { return Result::ok; }

  /// Phase 6, once `receivebackbuf` is empty: the characters waiting at the
  /// port, *n of them at *text (0 when none is).
  virtual Result read_text(const char** text, size_t* n) {
    (void)text;
    *n = 0;
    return Result::ok;
  }

  /// For the idle wait: a descriptor whose input wakes the loop, or -1.
  virtual int wait_fd() const { return -1; }

  /// For the idle wait: how long the loop may sleep when a pass found
  /// nothing to do, in milliseconds; -1 for as long as nothing arrives.
  virtual int idle_timeout_ms() const { return 0; }

  /// What the idle wait saw on wait_fd(); a hang-up ends the run here.
  virtual Result wait_events(short revents) {
    (void)revents;
    return Result::ok;
  }

  /// cleanupall's part: releases the device.
  virtual void close() {}
};

}  // namespace veskclient

#endif
