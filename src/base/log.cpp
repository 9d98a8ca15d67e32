#include "base/log.h"

#include <ctime>
#include <mutex>
#include <unistd.h>

#include "base/io.h"
#include "base/quote.h"

namespace qv::log {

namespace {

struct Sink {
  std::mutex mu;
  int fd = 2;
};

// Never destroyed: threads may log while the process ends.
Sink& TheSink() {
  static Sink* sink = new Sink;
  return *sink;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void Init(int fd) {
  auto& sink = TheSink();
  std::lock_guard lock(sink.mu);
  sink.fd = fd;
}

void Close() {
  auto& sink = TheSink();
  std::lock_guard lock(sink.mu);
  if (sink.fd >= 0 && sink.fd != STDERR_FILENO) ::close(sink.fd);
  sink.fd = -1;
}

void Prepare() { (void)FormatTime(std::chrono::system_clock::now()); }

std::string FormatToken(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

namespace {
// Appends `v` (not negative) in decimal with at least `width` digits.
void AppendDigits(std::string& out, long v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}
}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Written digit by digit: the C library's formatting is heavier than this
  // line needs, and a launch pays for its first use.
  std::string out;
  out.reserve(32);
  // A time point holds the years 1677 to 2262 only: four digits, no sign.
  AppendDigits(out, tm.tm_year + 1900, 4);
  const int fields[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  const char seps[] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    out += seps[i];
    AppendDigits(out, fields[i], 2);
  }
  out += '.';
  AppendDigits(out, frac, 3);
  const long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    AppendDigits(out, a / 60, 2);
    out += ':';
    AppendDigits(out, a % 60, 2);
  }
  return out;
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  line += FormatTime(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += FormatToken(msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += FormatToken(a.key);
    line += '=';
    line += FormatToken(a.value);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  const std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  auto& sink = TheSink();
  std::lock_guard lock(sink.mu);
  if (sink.fd >= 0) (void)io::WriteAll(sink.fd, line);
}

}  // namespace qv::log
