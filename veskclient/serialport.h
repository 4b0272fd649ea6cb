#ifndef VESK_SERIALPORT_H
#define VESK_SERIALPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace veskclient {

/// What the serial link needs of its port: a terminal in the program, a
/// script in the tests of the link's logic.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  /// As read(2) and write(2) on a non-blocking descriptor: the count, or
  /// -1 with errno set.
  virtual ssize_t read(char* buf, size_t n) = 0;
  virtual ssize_t write(const char* buf, size_t n) = 0;
  /// Waits until the port reports one of `events` or `deadline`
  /// (monotonic_ms) passes: the revents, or 0 on time-out.
  virtual short wait(short events, int64_t deadline) = 0;
  /// The descriptor the loop's idle wait watches, or -1.
  virtual int fd() const = 0;
};

/// Why openserialport gave no port.
enum class SerialOpenError { none, cannot_open, not_a_terminal };

/// Opens `comport` non-blocking and sets it to 115200 baud, 8N1, raw. Null,
/// with *error saying why, when it cannot be opened or is no terminal (a
/// regular file or /dev/null would read end of file for ever).
std::unique_ptr<SerialPort> openserialport(const char* comport, SerialOpenError* error);

}  // namespace veskclient

#endif
