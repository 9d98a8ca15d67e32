#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/io.h"
#include "base/utf8.h"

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

constexpr char kHex[] = "0123456789abcdef";

// Characters outside ASCII that are not printable: C1 controls, spaces and
// separators, format characters, surrogates, private use and noncharacters.
bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp <= 0xA0 || cp == 0xAD) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F) return false;
  if (cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000) return false;
  return true;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    const auto r = utf8::Decode(s);
    if (r.cp == utf8::kInvalid || !IsPrintable(r.cp)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const auto r = utf8::Decode(s);
    if (r.cp == utf8::kInvalid) {
      AppendHexByte(out, c);
    } else if (IsPrintable(r.cp)) {
      out.append(s.substr(0, r.size));
    } else {
      const bool wide = r.cp > 0xFFFF;
      out += wide ? "\\U" : "\\u";
      for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(r.cp >> shift) & 15];
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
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

std::string FormatToken(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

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
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%03ld", frac);
  out += tail;
  const long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(tail, sizeof tail, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 60, a % 60);
    out += tail;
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
  (void)io::WriteAll(sink.fd, line);
}

}  // namespace qv::log
