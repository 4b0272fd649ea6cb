// What journald reads from a program's standard error: a "<N>" in front of
// every line when the stream is the journal, and the text as it stands
// everywhere else.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "journalstream.h"
#include "unique_fd.h"

namespace {

using vesk::LogPriority;

// One call to the stream. The text may be a piece of a line, several lines or nothing, so a list
// of these also fixes where the calls split the output.
struct Write {
  LogPriority priority;
  std::string text;
};

struct Case {
  const char* name;
  std::vector<Write> writes;
  std::string journal;  // what the journal's stream gets
};

// Plays the writes in order through one stream, so a line left open by one call is still open for
// the next, while each call of this function starts afresh.
std::string written(const std::vector<Write>& writes, bool journal) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  {
    // The inner scope ends the stream's life before f is closed beneath it.
    vesk::PriorityStream stream(f, journal);
    for (const Write& w : writes) stream.write(w.priority, w.text.data(), w.text.size());
  }
  // Closing flushes the memory stream and settles data and size, so both are read only after this;
  // the buffer outlives the FILE and has to be freed here.
  fclose(f);
  std::string out(data, size);
  free(data);
  return out;
}

TEST(PriorityStream, PrefixesEveryLineInTheJournalAndNothingElsewhere) {
  const LogPriority E = LogPriority::Error, W = LogPriority::Warning, I = LogPriority::Info;
  const Case cases[] = {
      {"one error",
       {{E, "Error: The hub server closed the connection\n"}},
       "<3>Error: The hub server closed the connection\n"},
      {"lines of one call", {{W, "a\nb\n"}}, "<4>a\n<4>b\n"},
      {"an empty line",
       {{E, "Server hostname could not be resolved\n\n"}},
       "<3>Server hostname could not be resolved\n<3>\n"},
      // A line written in pieces has one prefix, that of its first piece.
      {"a line in pieces",
       {{E, "usb_bulk_write "}, {I, "(timeout).\n"}, {I, "next\n"}},
       "<3>usb_bulk_write (timeout).\n<6>next\n"},
      {"text that looks like a prefix", {{I, "<3>not an error\n"}}, "<6><3>not an error\n"},
      {"nothing", {{E, ""}}, ""},
  };
  for (const Case& c : cases) {
    std::string plain;
    // Outside the journal the priorities leave no trace: "a\nb\n" comes out as the same four
    // bytes.
    for (const Write& w : c.writes) plain += w.text;
    EXPECT_EQ(written(c.writes, true), c.journal) << c.name;
    EXPECT_EQ(written(c.writes, false), plain) << c.name;
  }
}

TEST(PriorityStream, TheJournalIsTheStreamThatJournalStreamNames) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Both ends get owners before the next ASSERT, which returns from the test when it fails.
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  struct stat st;
  ASSERT_EQ(fstat(write_end.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool journal;
  };
  // With device 13 and inode 5000 only "13:5000" matches; "13:5001", "13:5000x" and "13" do not.
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},  // another stream
      {"", false},
      {dev + ":" + ino + "x", false},
      {dev, false},
      {"a:b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vesk::is_journal_stream(write_end.get(), c.value.c_str()), c.journal) << c.value;
  // Null is what getenv gives for a variable that is not set.
  EXPECT_FALSE(vesk::is_journal_stream(write_end.get(), nullptr));
}

}  // namespace
