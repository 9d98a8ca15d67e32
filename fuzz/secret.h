// Shared by the fuzz targets that check that passwords stay hidden: an
// address made from the input with a known password in its user
// information, and the log lines a call writes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

// The password the addresses carry; no other part of an address holds it.
inline constexpr std::string_view kUrlSecret = "Hunter2";

// Fields of `text` separated by line feeds, each with kUrlSecret taken out.
inline std::vector<std::string> SecretFreeFields(std::string_view text, std::size_t count) {
  std::vector<std::string> out(count);
  std::size_t field = 0;
  for (char c : text) {
    if (c == '\n' && field + 1 < count) {
      ++field;
    } else {
      out[field] += c;
    }
  }
  for (auto& f : out) {
    for (auto at = f.find(kUrlSecret); at != std::string::npos; at = f.find(kUrlSecret)) f.erase(at, kUrlSecret.size());
  }
  return out;
}

// "scheme://user:Hunter2...@rest" from the input's first four fields: the
// scheme keeps only scheme characters, the user no ":@/?#", the rest of the
// password no "@/?#"; the rest (host, port, path...) is free.
inline std::string AddressWithSecret(std::string_view text) {
  auto f = SecretFreeFields(text, 4);
  auto keep = [](const std::string& s, auto allowed) {
    std::string out;
    for (char c : s) {
      if (allowed(c)) out += c;
    }
    return out;
  };
  const std::string scheme = keep(f[0], [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  auto notIn = [](const char* set) { return [set](char c) { return std::string_view(set).find(c) == std::string_view::npos; }; };
  return scheme + "://" + keep(f[1], notIn(":@/?#")) + ":" + std::string(kUrlSecret) + keep(f[2], notIn("@/?#")) +
         "@" + f[3];
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    if (::pipe(fds_) == 0) {
      ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
      ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
      qv::log::Init(fds_[1]);
    }
  }
  ~LogCapture() {
    qv::log::Init(2);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string Take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};
