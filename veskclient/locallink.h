#ifndef VESK_LOCALLINK_H
#define VESK_LOCALLINK_H

#include <memory>

#include "hubmessage.h"
#include "options.h"
#include "textqueue.h"

namespace veskclient {

/// The local side of the bridge: the serial Arduino bridge, the USB HID
/// bridge or a calculator on USB. The main loop gives it one turn in each
/// of its phases; a link's fatal failures end the run through cleanupall.
class LocalLink {
 public:
  virtual ~LocalLink() = default;

  /// Phase 1: a link that can be lost tries to come back.
  virtual void reconnect() {}

  /// Phase 3, before each queued message: false stops delivering for this
  /// pass and leaves the queue as it is.
  virtual bool ready_to_deliver() { return true; }

  /// Phase 3: delivers one hub message (a whole `sendbuf` block). False
  /// keeps it at the front of the queue to be sent again later. Frame text
  /// that the link takes in meanwhile goes onto `receivebackbuf`.
  virtual bool deliver(const HubMessage& msg, TextQueue* receivebackbuf) = 0;

  /// Phase 4: takes in one inbound frame, rendered as frame text onto
  /// `receivebackbuf`. True when something was appended.
  virtual bool poll_inbound(TextQueue* receivebackbuf) {
    (void)receivebackbuf;
    return false;
  }

  /// Phase 5: the activity watchdog.
  virtual void watchdog() {}

  /// Phase 6, once `receivebackbuf` is empty: one character from the port,
  /// if one is waiting.
  virtual bool read_char(char* c) {
    (void)c;
    return false;
  }

  /// For the idle wait: a descriptor whose input wakes the loop, or -1.
  virtual int wait_fd() const { return -1; }

  /// For the idle wait: how long the loop may sleep when a pass found
  /// nothing to do, in milliseconds; -1 for as long as nothing arrives.
  virtual int idle_timeout_ms() const { return 0; }

  /// What the idle wait saw on wait_fd(); a hang-up ends the run here.
  virtual void wait_events(short revents) { (void)revents; }

  /// cleanupall's part: releases the device.
  virtual void close() {}
};

/// Opens the link that the settings name, with the messages and exits that
/// go with a link that cannot be opened.
std::unique_ptr<LocalLink> openlocallink(const Settings& settings);

}  // namespace veskclient

#endif
