#include "orvex/lib/text_logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <variant>

namespace orvex {

struct TextLogger::Sink {
  Sink(int f, Level l, std::function<std::chrono::system_clock::time_point()> n)
      : fd(f), level(l), now(std::move(n)) {}
  int fd;
  Level level;
  std::function<std::chrono::system_clock::time_point()> now;
  std::mutex mu;  // held only around the write of one finished line
};

namespace {

bool BareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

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

void AppendLogValue(std::string& out, std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) {
    if (!BareByte(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out.append(value);
  } else {
    out.append(base::Quote(value));
  }
}

TextLogger::TextLogger(TextLoggerOptions opts)
    : sink_(std::make_shared<Sink>(opts.fd, opts.level, std::move(opts.now))) {}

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
  {
    std::lock_guard lock(sink_->mu);
    WriteAll(sink_->fd, buf.data(), buf.size());
  }
  if (level <= Level::Fatal) _exit(1);
  // A rare huge entry should not pin its buffer for the life of the thread.
  if (buf.capacity() > (64u << 10)) std::string().swap(buf);
}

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
