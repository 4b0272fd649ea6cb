/*
 * Decides at construction whether a stream counts as the journal, then either passes text through
 * untouched or cuts it after each newline so that a priority prefix can go before every line.
 */
#include "journalstream.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace vesk {

bool is_journal_stream(int fd, const char* journal_stream) {
  if (!journal_stream) return false;
  uintmax_t dev = 0, ino = 0;
  char end = 0;
  // %c catches anything after the inode.
  if (sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &end) != 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

PriorityStream::PriorityStream(FILE* stream)
    : PriorityStream(stream, is_journal_stream(fileno(stream), getenv("JOURNAL_STREAM"))) {}

void PriorityStream::write(LogPriority priority, const char* text, size_t size) {
  if (!journal_) {
    fwrite(text, 1, size, stream_);
    return;
  }
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  while (size > 0) {
    if (at_line_start_) fwrite(prefix, 1, sizeof prefix, stream_);
    const char* nl = static_cast<const char*>(memchr(text, '\n', size));
    // The newline belongs to the piece it ends: "ab\ncd" goes out as 3 bytes and then 2, and since
    // "cd" leaves its line open, the next call continues it without a second prefix.
    size_t n = nl ? static_cast<size_t>(nl - text) + 1 : size;
    fwrite(text, 1, n, stream_);
    at_line_start_ = nl != nullptr;
    text += n;
    size -= n;
  }
}

}  // namespace vesk
