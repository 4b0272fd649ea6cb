#ifndef VESK_SIM_PSEUDO_TERMINAL_H
#define VESK_SIM_PSEUDO_TERMINAL_H

#include <string>

#include "unique_fd.h"

namespace vesksim {

/// A pseudo-terminal whose slave end stands in for the Arduino's serial
/// port. The model keeps a slave descriptor of its own open for as long as
/// the terminal lives: without it the master reads EIO and polls POLLHUP
/// whenever no bridge has the port open, before, between and after runs.
class PseudoTerminal {
 public:
  /// Creates the pair, non-blocking on the master side, the line raw from
  /// the start so that nothing is echoed before a bridge sets it up.
  bool open(std::string* err);

  int master() const { return master_.get(); }
  /// The path a bridge opens (its -c).
  const std::string& slave_path() const { return slave_path_; }
  bool is_open() const { return master_.valid(); }

  /// Closes both ends the model holds: the slave's users see a hang-up.
  void close();

 private:
  UniqueFd master_;
  UniqueFd keeper_;
  std::string slave_path_;
};

}  // namespace vesksim

#endif
