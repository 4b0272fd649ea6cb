#ifndef VESK_BRIDGE_H
#define VESK_BRIDGE_H

#include <cstddef>

#include "frameparser.h"
#include "hubconnection.h"
#include "locallink.h"
#include "reassembly.h"
#include "result.h"
#include "textqueue.h"

namespace veskclient {

/// Messages from the hub that may wait for a local link that takes none
/// (a calculator unplugged for long, on a busy hub): about 1.2 MiB at most,
/// which a small board can spare. Past it the oldest are dropped.
constexpr size_t MAX_PENDING_MESSAGES = 4096;

/// Closes the local device and the hub connection, in that order, as the
/// end of a run does, and gives the run's exit status (255).
int cleanupall(LocalLink* link, HubConnection* hub);

/// Everything the main loop holds across passes.
class Bridge {
 public:
  Bridge(HubConnection* hub, LocalLink* link);

  /// Runs the loop until a failure ends the run; returns the exit status.
  int run();

  /// One pass of the six phases; *busy says whether it found something to do.
  Result pass(bool* busy);

  const PendingQueue& sendbuf() const { return sendbuf_; }

 private:
  Result deliver(bool* delivered);
  Result feedparser(bool* fed);
  Result feedtext(const char* text, size_t n);
  void boundqueue();
  Result waitidle();
  void dumpdelivery(const HubMessage& msg);

  HubConnection* hub_;
  LocalLink* link_;
  PendingQueue sendbuf_;
  TextQueue receivebackbuf_;
  FrameParser parser_;
  // What the last idle wait saw: a source it found quiet is not read in
  // the pass after it.
  bool hub_quiet_ = false;
  bool link_quiet_ = false;
  // Messages dropped from a full queue this run, and whether this outage
  // has been reported.
  unsigned long dropped_ = 0;
  bool dropping_ = false;
};

}  // namespace veskclient

#endif
