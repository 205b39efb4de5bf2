/*
 * Tests the text logger, which writes each entry as one line of key=value pairs: time, level, msg,
 * then the entry's fields in order. Captured points the logger at an in-memory file and pins its
 * clock, so lines can be read back and compared exactly. Further tests cover value quoting, the
 * minimum level, entries that carry fields, LineWriter, whole lines under concurrent writers,
 * batched mode with its Flush and final write, and fatal levels ending the process.
 */
#include "orvex/lib/text_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A logger writing into an in-memory file, with the clock pinned to a fixed instant.
class Captured {
 public:
  // memfd_create gives an anonymous in-memory file whose descriptor the logger writes to. TZ is
  // set to UTC before the logger is built, so the pinned instant is rendered with a Z suffix.
  explicit Captured(orvex::Level level = orvex::Level::Info, bool batched = false) : fd_(memfd_create("log", 0)) {
    setenv("TZ", "UTC", 1);
    tzset();
    orvex::TextLoggerOptions o;
    o.fd = fd_;
    o.level = level;
    o.batched = batched;
    o.now = [] { return std::chrono::system_clock::from_time_t(1797306379); };  // 2026-12-15T03:46:19Z
    log = std::make_shared<orvex::TextLogger>(o);
  }
  ~Captured() { close(fd_); }

  // pread reads at explicit offsets, so reading back never moves the file position the logger
  // writes at. The loop stops at end of file or on error.
  std::string Text() const {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // getline also returns a final line that has no newline, so a cut-off last entry would still
  // show up.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::shared_ptr<orvex::TextLogger> log;

 private:
  int fd_;
};

// Every line starts with this time key, set by the pinned clock.
constexpr const char* kTime = "time=\"2026-12-15T03:46:19Z\" ";

// Warn is written as warning. msg and values are quoted only when needed, so g1:3000 is quoted
// while /grafana is not. Signed, unsigned, bool and floating values print plainly, with the uint64
// maximum shown unsigned. Infof and Println both log at info.
TEST(TextLogger, EntryForm) {
  Captured c;
  c.log->Write(orvex::Level::Info, "accepted",
               {{"id", "5f0c8a7e-0d1b-4c7a-9a55-2f3e1d9b8c01"}, {"to", "/grafana"}, {"uid", int64_t{7}}});
  c.log->Write(orvex::Level::Warn, "error dialing",
               {{"host", "g1:3000"}, {"err", "dial tcp g1:3000: connect: connection refused"}});
  c.log->Write(orvex::Level::Error, "n", {{"ok", true}, {"f", 1.5}, {"u", uint64_t{18446744073709551615u}}, {"neg", -3}});
  c.log->Infof("failed to start auth client: %s", "boom");
  c.log->Println("Booting...");
  EXPECT_THAT(c.Lines(),
              testing::ElementsAre(
                  std::string(kTime) + "level=info msg=accepted id=5f0c8a7e-0d1b-4c7a-9a55-2f3e1d9b8c01 to=/grafana uid=7",
                  std::string(kTime) +
                      "level=warning msg=\"error dialing\" host=\"g1:3000\" err=\"dial tcp g1:3000: connect: connection refused\"",
                  std::string(kTime) + "level=error msg=n ok=true f=1.5 u=18446744073709551615 neg=-3",
                  std::string(kTime) + "level=info msg=\"failed to start auth client: boom\"",
                  std::string(kTime) + "level=info msg=Booting..."));
}

// A value stays bare only when it is made of letters, digits and -._/@^+; anything else, the empty
// string included, is quoted. Inside quotes, quote marks, newlines and backslashes are escaped,
// and control or invalid UTF-8 bytes become \x escapes. Valid non-ASCII text is kept as is.
TEST(TextLogger, Quoting) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"back\\slash", R"("back\\slash")"},
      {"url decoded /grafana?x=1", "\"url decoded /grafana?x=1\""},
      {std::string_view("\x01\xff", 2), R"("\x01\xff")"},
      {"héllo", "\"héllo\""},
  };
  for (const auto& tc : cases) {
    std::string out;
    orvex::AppendLogValue(out, tc.in);
    EXPECT_EQ(out, tc.want) << tc.in;
  }
}

// With a Warn minimum, IsEnabled and the writers agree: Debug and Info are dropped, while Warn and
// Error pass.
TEST(TextLogger, MinimumLevel) {
  Captured c(orvex::Level::Warn);
  EXPECT_FALSE(c.log->IsEnabled(orvex::Level::Info));
  EXPECT_FALSE(c.log->IsEnabled(orvex::Level::Debug));
  EXPECT_TRUE(c.log->IsEnabled(orvex::Level::Warn));
  EXPECT_TRUE(c.log->IsEnabled(orvex::Level::Error));
  c.log->Debug("d");
  c.log->Info("i");
  c.log->Warn("w");
  c.log->Error("e");
  EXPECT_THAT(c.Lines(), testing::ElementsAre(std::string(kTime) + "level=warning msg=w",
                                              std::string(kTime) + "level=error msg=e"));
}

// WithField and WithFields return new entries. Setting a key that is already present replaces its
// value in place, so to=/y keeps its position before n. WithError adds an error key. None of this
// changes the logger the entry came from.
TEST(TextLogger, EntriesCarryTheirFields) {
  Captured c;
  auto entry = c.log->WithField("id", "abc")->WithFields({{"to", "/x"}, {"n", 1}});
  auto replaced = entry->WithField("to", "/y");
  entry->Write(orvex::Level::Info, "m", {{"extra", "e"}});
  replaced->Info("r");
  c.log->WithError("boom")->Warn("w");
  c.log->Info("plain");  // the parent keeps no fields of its children
  EXPECT_THAT(c.Lines(), testing::ElementsAre(std::string(kTime) + "level=info msg=m id=abc to=/x n=1 extra=e",
                                              std::string(kTime) + "level=info msg=r id=abc to=/y n=1",
                                              std::string(kTime) + "level=warning msg=w error=boom",
                                              std::string(kTime) + "level=info msg=plain"));
}

// LineWriter buffers text until a newline and logs each complete line as one info entry, so sec
// and ond join into second. The unfinished tail is logged when the writer is destroyed at the end
// of this block.
TEST(TextLogger, LineWriterMakesOneEntryPerLine) {
  Captured c;
  {
    orvex::LineWriter w(c.log);
    w.Write("2026/12/15 03:46:19 http: proxy error: services down\nsec");
    w.Write("ond\n");
    w.Write("third\nunfinished");
  }
  EXPECT_THAT(c.Lines(),
              testing::ElementsAre(
                  std::string(kTime) + "level=info msg=\"2026/12/15 03:46:19 http: proxy error: services down\"",
                  std::string(kTime) + "level=info msg=second", std::string(kTime) + "level=info msg=third",
                  std::string(kTime) + "level=info msg=unfinished"));
}

// Long entries from many threads: every line must come out whole. Lines are longer than
// the size up to which a pipe write is atomic, so only the logger's own care keeps them apart.
TEST(TextLogger, ConcurrentWritersNeverInterleave) {
  Captured c;
  // Eight threads each write 300 entries with a 6000-byte body.
  constexpr int kThreads = 8, kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(6000, static_cast<char>('a' + t));
      auto entry = c.log->WithField("thread", t);
      for (int i = 0; i < kEntries; ++i) entry->Write(orvex::Level::Info, body, {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = c.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEntries});
  // The back-reference requires msg to be one letter repeated 6000 times, so bytes from another
  // thread inside a line fail the match. The letter must then agree with the thread field.
  const std::regex form(R"(time="[^"]+" level=info msg=([a-h])\1{5999} thread=([0-7]) i=\d+)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l.substr(0, 120);
    EXPECT_EQ(m[1].str()[0] - 'a', std::stoi(m[2].str()));
  }
}

// Batched: many threads, each entry whole, each thread's entries in the order it logged
// them, all of them written once Flush returns; entries made with WithFields share it.
TEST(TextLogger, BatchedWriterKeepsEntriesWholeAndInOrder) {
  // Batched mode queues entries. Odd threads write 3000-byte bodies and even threads 20-byte ones,
  // so short and long entries mix in the queue.
  Captured c(orvex::Level::Info, /*batched=*/true);
  constexpr int kThreads = 6, kEntries = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(t % 2 ? 3000 : 20, static_cast<char>('a' + t));
      auto entry = c.log->WithField("thread", t);
      for (int i = 0; i < kEntries; ++i) entry->Write(orvex::Level::Info, body, {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Flush is called after every writer has finished, so all 12000 lines must be in the file once
  // it returns.
  c.log->Flush();
  const auto lines = c.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEntries});
  const std::regex form(R"(time="[^"]+" level=info msg=([a-f])\1* thread=([0-5]) i=(\d+))");
  // next holds each thread's expected next index, which checks per-thread order while lines from
  // different threads may interleave.
  int next[kThreads] = {};
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l.substr(0, 120);
    const int t = std::stoi(m[2].str());
    EXPECT_EQ(m[1].str()[0] - 'a', t);
    EXPECT_EQ(std::stoi(m[3].str()), next[t]++) << "thread " << t;
  }
}

// What is still queued when the last logger goes is written, not lost.
TEST(TextLogger, BatchedLoggerWritesTheRestWhenItEnds) {
  // Dropping both the entry and the logger handle ends the logger with up to 500 entries still
  // queued. All of them must reach the file, the last one with its field.
  Captured c(orvex::Level::Info, /*batched=*/true);
  auto entry = c.log->WithField("k", "v");
  for (int i = 0; i < 500; ++i) entry->Info("e");
  entry.reset();
  c.log.reset();
  EXPECT_EQ(c.Lines().size(), 500u);
  EXPECT_EQ(c.Lines().back(), std::string(kTime) + "level=info msg=e k=v");
}

// In batched mode, Fatal first writes the entries queued before it, then exits with status 1. The
// threadsafe death-test style runs the child in a freshly started process.
TEST(TextLoggerDeathTest, BatchedFatalWritesWhatCameBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  orvex::TextLoggerOptions o;
  o.batched = true;  // standard error
  orvex::TextLogger log(o);
  EXPECT_EXIT(
      {
        log.Info("first");
        log.Info("second");
        log.Fatal("last");
      },
      testing::ExitedWithCode(1), "msg=first\n.*msg=second\n.*level=fatal msg=last\n");
}

// Both Fatalf and a Write at Panic level write their line, fields included, and then exit with
// status 1 instead of returning.
TEST(TextLoggerDeathTest, FatalWritesThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  orvex::TextLogger log;  // standard error
  EXPECT_EXIT(log.Fatalf("failed to start, need %s", "LISTEN"), testing::ExitedWithCode(1),
              "level=fatal msg=\"failed to start, need LISTEN\"");
  EXPECT_EXIT(log.WithField("k", "v")->Write(orvex::Level::Panic, "p"), testing::ExitedWithCode(1),
              "level=panic msg=p k=v");
}

}  // namespace
