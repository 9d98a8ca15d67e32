#include "base/quote.h"

#include <algorithm>
#include <cctype>

#include "base/utf8.h"

namespace qv {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}
}  // namespace

// Outside ASCII, not printable: C1 controls, spaces and separators, format
// characters, surrogates, private use and noncharacters. (Unassigned code
// points are treated as printable.)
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


std::string CutText(std::string_view s, std::size_t limit) { return CutText(s, limit, s.size()); }

std::string CutText(std::string_view s, std::size_t limit, std::size_t whole) {
  if (whole <= limit && s.size() == whole) return std::string(s);
  if (s.size() <= limit) return std::string(s) + "...(" + std::to_string(whole) + " bytes)";
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // Step back to the start of a UTF-8 sequence that the cut would split.
  std::size_t keep = limit;
  while (keep > 0 && limit - keep < 3 && continuation(keep)) --keep;
  if (continuation(keep)) keep = limit;  // no UTF-8 here: cut where asked
  std::string out(s.substr(0, keep));
  out += "...(" + std::to_string(whole) + " bytes)";
  return out;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    // The search goes on after each replacement, so a secret such as "***" ends too.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

std::pair<std::size_t, std::size_t> UrlPasswordSpan(std::string_view url) {
  constexpr auto npos = std::string_view::npos;
  const auto start = url.find("://");
  if (start == npos) return {npos, npos};
  const std::size_t from = start + 3;
  // The user information ends at the last "@" before any query or fragment:
  // a password holding "/" or "@" is still hidden whole (a path with "@" in
  // it may lose some text from view, never a password).
  const auto end = std::min(url.find_first_of("?#", from), url.size());
  const auto at = url.substr(0, end).rfind('@');
  if (at == npos || at < from) return {npos, npos};
  const auto colon = url.substr(0, at).find(':', from);
  if (colon == npos) return {npos, npos};
  return {colon + 1, at};
}

bool IsSecretParameter(std::string_view name) {
  // The name as written, with its %XX escapes decoded and in lower case.
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto hex = [&](std::size_t k) { return k < name.size() && std::isxdigit(static_cast<unsigned char>(name[k])); };
    char c = name[i];
    if (c == '%' && hex(i + 1) && hex(i + 2)) {
      auto value = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
      c = static_cast<char>(value(name[i + 1]) * 16 + value(name[i + 2]));
      i += 2;
    }
    plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static constexpr std::string_view kNames[] = {"password", "pwd", "pass", "passwd", "apikey", "api_key", "key",
                                                "token",    "auth", "sig", "signature", "secret"};
  return std::find(std::begin(kNames), std::end(kNames), plain) != std::end(kNames);
}

std::vector<std::pair<std::size_t, std::size_t>> UrlQuerySecretSpans(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // By the text's shape alone: the query runs from the first "?" to any "#",
  // its parameters are split at "&" and ";".
  const auto query = url.find('?');
  if (query == std::string_view::npos) return spans;
  const auto end = std::min(url.find('#', query), url.size());
  for (std::size_t from = query + 1; from <= end;) {
    const auto stop = std::min(url.find_first_of("&;#", from), end);
    const std::string_view param = url.substr(from, stop - from);
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && IsSecretParameter(param.substr(0, eq))) {
      spans.emplace_back(from + eq + 1, stop);
    }
    from = stop + 1;
  }
  return spans;
}

std::vector<std::pair<std::size_t, std::size_t>> UrlSecretSpans(std::string_view url,
                                                                 const std::vector<std::string>& secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> spans = UrlQuerySecretSpans(url);
  if (const auto span = UrlPasswordSpan(url); span.first != std::string_view::npos) spans.push_back(span);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = url.find(secret); at != std::string_view::npos; at = url.find(secret, at + 1)) {
      spans.emplace_back(at, at + secret.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> joined;
  for (const auto& s : spans) {
    if (!joined.empty() && s.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, s.second);
    } else {
      joined.push_back(s);
    }
  }
  return joined;
}

std::string RedactUrlPassword(std::string url, std::string_view mask, const std::vector<std::string>& secrets) {
  const auto spans = UrlSecretSpans(url, secrets);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) url.replace(it->first, it->second - it->first, mask);
  return url;
}

}  // namespace qv
