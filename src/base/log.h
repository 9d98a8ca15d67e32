// The process-wide structured text logger. Each record is one line of
// key=value pairs: time (local, milliseconds, zone), level, msg, then the
// record's attributes. Records below INFO are dropped. Each line is formatted
// whole and written with one call under a lock, so lines from concurrent
// threads never mix. The logger is never torn down: threads that outlive the
// main flow may still log while the process exits.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  std::string_view key;
  std::string_view value;
};

// Makes `fd` the destination of every later record (standard error until then).
void Init(int fd);
// Closes the destination set by Init; later records are dropped, so a task
// still logging while the process ends never writes into a descriptor that
// has been closed (and perhaps reused).
void Close();
// Does ahead of time what stamping the first record would do first (loading
// the local time zone, reading the clock): a thread with nothing to do yet
// takes that work off the others' way. Any thread may call it.
void Prepare();

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg) { Write(Level::kDebug, msg); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg) { Write(Level::kWarn, msg); }
inline void Error(std::string_view msg) { Write(Level::kError, msg); }

// The line for one record, with its final line feed.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs = {});
// A key or value as it stands in a line: bare, or quoted with escapes.
std::string FormatToken(std::string_view s);
// Local time in RFC 3339 form with exactly three fractional digits.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace qv::log
