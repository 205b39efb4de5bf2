#include "orvex/lib/text_logger.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>
#include <variant>

namespace orvex {

struct TextLogger::Sink {
  Sink(int f, Level l, std::function<std::chrono::system_clock::time_point()> n, bool batch);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes (or queues) one finished entry; a fatal one ends the process.
  void Put(std::string_view line, bool fatal);
  void Flush();

  int fd;
  Level level;
  std::function<std::chrono::system_clock::time_point()> now;
  const bool batched;
  std::mutex mu;  // unbatched: held around the write of one line; batched: guards the queue

  // Batched only.
  void WriterLoop();
  std::condition_variable work;      // the writer waits here for entries
  std::condition_variable progress;  // Flush, and loggers facing a full queue, wait here
  std::string pending;               // whole lines in the order they were logged
  uint64_t queued = 0;               // bytes ever queued
  uint64_t done = 0;                 // bytes ever written (or given up on)
  int flushes = 0;                   // Flush calls waiting: no pause before the next write
  bool idle = false;                 // the writer waits for entries, not for a batch to gather
  bool writing = false;              // a batch is being written outside the lock
  bool stop = false;                 // the last logger is going: write the rest and end
  bool ended = false;                // a fatal entry took over the output
  std::thread writer;
};

namespace {

// How long a batch may gather after its first entry, how much makes it go at once, and
// how much may wait before loggers wait for the writer.
constexpr auto kBatchDelay = std::chrono::milliseconds(5);
constexpr size_t kBatchBytes = 64u << 10;
constexpr size_t kMaxQueued = 4u << 20;

}  // namespace

namespace {

// How a byte of a value is written: bare, quoted as it is (printable ASCII), or quoted
// with the help of Go's escaping rules (anything else). A table: every byte of every
// value of every entry goes through it.
enum ByteClass : unsigned char { kBare, kPlain, kEscaped };
constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    t[c] = bare ? kBare : (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? kPlain : kEscaped;
  }
  return t;
}();

void AppendValue(std::string& out, const FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendLogValue(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else {
          char buf[32];
          const auto r = std::to_chars(buf, buf + sizeof buf, x);
          AppendLogValue(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        }
      },
      v.get());
}

// RFC 3339 time of `t`, in local time, cached per thread for the current second: the
// time zone lookup is the costly part of a log line.
std::string_view TimeText(std::chrono::system_clock::time_point t) {
  thread_local time_t cached_sec = -1;
  thread_local char cached[40];
  thread_local size_t cached_len = 0;
  const time_t sec = std::chrono::system_clock::to_time_t(t);
  if (sec != cached_sec) {
    struct tm tm {};
    localtime_r(&sec, &tm);
    size_t n = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    if (off == 0) {
      cached[n++] = 'Z';
    } else {
      const long a = off < 0 ? -off : off;
      n += static_cast<size_t>(std::snprintf(cached + n, sizeof cached - n, "%c%02ld:%02ld",
                                             off < 0 ? '-' : '+', a / 3600, (a / 60) % 60));
    }
    cached_len = n;
    cached_sec = sec;
  }
  return std::string_view(cached, cached_len);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

TextLogger::Sink::Sink(int f, Level l, std::function<std::chrono::system_clock::time_point()> n, bool batch)
    : fd(f), level(l), now(std::move(n)), batched(batch) {
  if (batched) writer = std::thread([this] { WriterLoop(); });
}

TextLogger::Sink::~Sink() {
  if (!batched) return;
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  work.notify_one();
  writer.join();
}

void TextLogger::Sink::Put(std::string_view line, bool fatal) {
  if (!batched) {
    std::lock_guard lock(mu);
    WriteAll(fd, line.data(), line.size());
    return;
  }
  std::unique_lock lock(mu);
  if (fatal) {
    // Everything logged before goes out first, then this entry; the writer stands down.
    progress.wait(lock, [&] { return !writing; });
    ended = true;
    std::string out;
    out.swap(pending);
    out.append(line);
    lock.unlock();
    WriteAll(fd, out.data(), out.size());
    return;
  }
  progress.wait(lock, [&] { return pending.size() < kMaxQueued || ended; });
  if (ended) return;  // the process is ending with a fatal entry
  const size_t before = pending.size();
  pending.append(line);
  queued += line.size();
  if (idle || (before < kBatchBytes && pending.size() >= kBatchBytes)) work.notify_one();
}

void TextLogger::Sink::Flush() {
  if (!batched) return;
  std::unique_lock lock(mu);
  const uint64_t target = queued;
  if (done >= target || ended) return;
  ++flushes;
  work.notify_one();
  progress.wait(lock, [&] { return done >= target || ended; });
  --flushes;
}

void TextLogger::Sink::WriterLoop() {
  std::string out;
  std::unique_lock lock(mu);
  // After a fatal entry the process ends in a moment: the writer just stays out of the way.
  const auto stand_down = [&] { work.wait(lock, [&] { return stop; }); };
  while (true) {
    if (ended) return stand_down();
    if (pending.empty()) {
      if (stop) return;
      idle = true;
      work.wait(lock, [&] { return stop || ended || !pending.empty(); });
      idle = false;
      continue;
    }
    // Let a batch gather: loggers add to it without waking anybody.
    if (!stop && flushes == 0 && pending.size() < kBatchBytes) {
      work.wait_for(lock, kBatchDelay, [&] { return stop || ended || flushes > 0 || pending.size() >= kBatchBytes; });
      if (ended) return stand_down();
    }
    out.swap(pending);
    writing = true;
    lock.unlock();
    WriteAll(fd, out.data(), out.size());
    lock.lock();
    writing = false;
    done += out.size();
    out.clear();
    if (out.capacity() > kBatchBytes * 4) std::string().swap(out);  // after a burst
    progress.notify_all();
  }
}

void AppendLogValue(std::string& out, std::string_view value) {
  ByteClass worst = value.empty() ? kPlain : kBare;
  for (unsigned char c : value) {
    const ByteClass k = kByteClass[c];
    if (k > worst) worst = k;
    if (worst == kEscaped) break;
  }
  switch (worst) {
    case kBare:
      out.append(value);
      break;
    case kPlain:  // what Go's quoting gives for printable ASCII without quotes and backslashes
      out.push_back('"');
      out.append(value);
      out.push_back('"');
      break;
    case kEscaped:
      out.append(base::Quote(value));
      break;
  }
}

TextLogger::TextLogger(TextLoggerOptions opts)
    : sink_(std::make_shared<Sink>(opts.fd, opts.level, std::move(opts.now), opts.batched)) {}

TextLogger::TextLogger(std::shared_ptr<Sink> sink, std::vector<std::pair<std::string, std::string>> fields)
    : sink_(std::move(sink)), fields_(std::move(fields)) {
  for (const auto& [k, v] : fields_) {
    rendered_.push_back(' ');
    rendered_.append(k);
    rendered_.push_back('=');
    rendered_.append(v);
  }
}

bool TextLogger::IsEnabled(Level level) const { return level <= sink_->level; }

void TextLogger::Write(Level level, std::string_view msg, std::span<const Field> fields) {
  if (!IsEnabled(level)) return;
  thread_local std::string buf;
  buf.clear();
  const auto now = sink_->now ? sink_->now() : std::chrono::system_clock::now();
  buf.append("time=\"");
  buf.append(TimeText(now));
  buf.append("\" level=");
  buf.append(LevelName(level));
  buf.append(" msg=");
  AppendLogValue(buf, msg);
  buf.append(rendered_);
  for (const Field& f : fields) {
    buf.push_back(' ');
    buf.append(f.key);
    buf.push_back('=');
    AppendValue(buf, f.value);
  }
  buf.push_back('\n');
  sink_->Put(buf, level <= Level::Fatal);
  if (level <= Level::Fatal) _exit(1);
  // A rare huge entry should not pin its buffer for the life of the thread.
  if (buf.capacity() > (64u << 10)) std::string().swap(buf);
}

void TextLogger::Flush() { sink_->Flush(); }

std::shared_ptr<Logger> TextLogger::WithFields(std::span<const Field> fields) const {
  auto own = fields_;
  for (const Field& f : fields) {
    std::string text;
    AppendValue(text, f.value);
    bool replaced = false;
    for (auto& [k, v] : own) {
      if (k == f.key) {
        v = std::move(text);
        replaced = true;
        break;
      }
    }
    if (!replaced) own.emplace_back(std::string(f.key), std::move(text));
  }
  return std::shared_ptr<TextLogger>(new TextLogger(sink_, std::move(own)));
}

LineWriter::LineWriter(std::shared_ptr<Logger> log, Level level) : log_(std::move(log)), level_(level) {}

LineWriter::~LineWriter() {
  if (!partial_.empty()) log_->Write(level_, partial_);
}

void LineWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(data);
      return;
    }
    if (partial_.empty()) {
      log_->Write(level_, data.substr(0, nl));
    } else {
      partial_.append(data.substr(0, nl));
      log_->Write(level_, partial_);
      partial_.clear();
    }
    data.remove_prefix(nl + 1);
  }
}

}  // namespace orvex
