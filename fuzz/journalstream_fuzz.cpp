// JOURNAL_STREAM comes from the environment, and log text from everywhere
// (names from the hub, ports from the command line). The first byte picks a
// priority, the rest is split into a JOURNAL_STREAM value and text written
// in two pieces; checked: the parser stays in its bounds, and the journal's
// bytes are the text with one "<N>" at the start of every line, nothing
// more and nothing less.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "journalstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const vesk::LogPriority priorities[] = {vesk::LogPriority::Error, vesk::LogPriority::Warning,
                                          vesk::LogPriority::Info};
  const vesk::LogPriority p = priorities[data[0] % 3];
  const size_t split = data[1] % (size - 1);
  const std::string value(reinterpret_cast<const char*>(data + 2), split);
  const std::string text(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);

  vesk::is_journal_stream(STDERR_FILENO, value.c_str());

  char* out = nullptr;
  size_t out_size = 0;
  FILE* f = open_memstream(&out, &out_size);
  {
    vesk::PriorityStream stream(f, true);
    const size_t half = text.size() / 2;
    stream.write(p, text.data(), half);
    stream.write(p, text.data() + half, text.size() - half);
  }
  fclose(f);
  const std::string got(out, out_size);
  free(out);

  std::string want;
  const std::string prefix = "<" + std::to_string(static_cast<int>(p)) + ">";
  bool at_start = true;
  for (char c : text) {
    if (at_start) want += prefix;
    want += c;
    at_start = c == '\n';
  }
  if (got != want) abort();
  return 0;
}
