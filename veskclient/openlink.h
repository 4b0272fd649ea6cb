#ifndef VESK_OPENLINK_H
#define VESK_OPENLINK_H

#include <memory>

#include "locallink.h"
#include "options.h"

namespace veskclient {

/// What start-up gets from opening the local link.
struct OpenedLink {
  enum Outcome {
    open,       ///< the link is ready
    not_there,  ///< no port or bridge to open: the run ends at once, status 0
    failed,     ///< the calculator could not be opened: cleanupall ends the run
  };
  Outcome outcome = failed;
  /// The link when open; when failed, what cleanupall is to close.
  std::unique_ptr<LocalLink> link;
};

/// Opens the link that the settings name, with the messages that go with a
/// link that cannot be opened.
OpenedLink openlocallink(const Settings& settings);

}  // namespace veskclient

#endif
