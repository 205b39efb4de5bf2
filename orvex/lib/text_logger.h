// The structured text logger: one line per entry, written with a single write call,
//
//   time="2026-12-15T03:46:19Z" level=info msg=accepted id=5f0c... to=/grafana uid=7
//
// time (RFC 3339, local time, seconds), level, message, then the fields in the order
// given as key=value. A value is written bare when it holds only letters, digits and
// "-._/@^+", otherwise double-quoted with Go's escapes, so an entry is always one line.
//
// Safe for any number of threads: each entry is formatted into a buffer of the calling
// thread, then written under a lock that covers only the write. Entries below the
// minimum level cost one comparison. A fatal (or panic) entry ends the process with
// status 1 once it is written.
//
// Batched (TextLoggerOptions::batched): entries are queued whole and in order, and a
// writer thread of the logger writes what has gathered with one write call, a few
// milliseconds after the first of them was logged (at once when much has gathered).
// Logging threads then never wait for the output, only for a full queue. A fatal entry
// writes everything queued before it first; Flush waits until everything logged so far
// is written; the last logger sharing the output writes what is left when it goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvex/lib/logger.h"

namespace orvex {

struct TextLoggerOptions {
  int fd = 2;                  // where lines go: standard error by default
  Level level = Level::Info;   // entries less severe than this are dropped
  // Clock of the time field; empty means the system clock (tests pin it).
  std::function<std::chrono::system_clock::time_point()> now;
  // Queue entries for a writer thread instead of writing each at once (see above).
  bool batched = false;
};

class TextLogger final : public Logger {
 public:
  explicit TextLogger(TextLoggerOptions opts = {});

  bool IsEnabled(Level level) const override;
  void Write(Level level, std::string_view msg, std::span<const Field> fields) override;
  std::shared_ptr<Logger> WithFields(std::span<const Field> fields) const override;
  using Logger::WithFields;
  using Logger::Write;

  // Returns once every entry logged before the call has been written (at once when not
  // batched). Entries made with WithFields share the output, and what Flush covers.
  void Flush();

 private:
  struct Sink;
  TextLogger(std::shared_ptr<Sink> sink, std::vector<std::pair<std::string, std::string>> fields);

  std::shared_ptr<Sink> sink_;
  // This entry's own fields: key and value already in text form.
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string rendered_;  // " key=value" for each own field, ready to append
};

// Turns a byte stream into entries: each complete line written to it becomes one entry
// of `level` on `log` whose message is the line (without its line feed). A partial last
// line waits for the rest; the destructor writes it out. Safe for concurrent writers.
class LineWriter {
 public:
  explicit LineWriter(std::shared_ptr<Logger> log, Level level = Level::Info);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view data);

 private:
  std::shared_ptr<Logger> log_;
  Level level_;
  std::mutex mu_;
  std::string partial_;
};

// Appends `value` as the logger writes it: bare, or quoted when it needs to be.
void AppendLogValue(std::string& out, std::string_view value);

}  // namespace orvex
