#ifndef VESK_JOURNALSTREAM_H
#define VESK_JOURNALSTREAM_H

#include <cstddef>
#include <cstdio>

namespace vesk {

/// The syslog priorities a log line can have.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

/// True when descriptor `fd` is the stream that `journal_stream` names, in
/// the "DEVICE:INODE" form that systemd puts into JOURNAL_STREAM for a
/// service whose output goes to the journal. A copy of that variable
/// inherited by a program whose output goes elsewhere names some other
/// stream, so the check is on the descriptor itself.
bool is_journal_stream(int fd, const char* journal_stream);

/// Writes log text to one stream. When the stream is the journal, every
/// line starts with "<N>", the priority prefix that journald reads and
/// strips, so that `journalctl -p err` finds the errors; on a terminal, in a
/// pipe or a file the text goes out exactly as given.
class PriorityStream {
 public:
  /// Looks at JOURNAL_STREAM once, for the descriptor of `stream`.
  explicit PriorityStream(FILE* stream);
  PriorityStream(FILE* stream, bool journal) : stream_(stream), journal_(journal) {}

  bool journal() const { return journal_; }

  /// Writes `size` bytes of text; a line may be spread over several calls,
  /// and takes the priority of the call that starts it.
  void write(LogPriority priority, const char* text, size_t size);

 private:
  FILE* stream_;
  bool journal_;
  bool at_line_start_ = true;
};

}  // namespace vesk

#endif
