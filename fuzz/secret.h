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
// A second password (a camera's own setting), held by no address either.
inline constexpr std::string_view kOwnSecret = "Secret9";

// `s` with both passwords taken out, however often taking them out brings
// their letters together again.
inline std::string WithoutSecrets(std::string s) {
  for (bool again = true; again;) {
    again = false;
    for (const std::string_view secret : {kUrlSecret, kOwnSecret}) {
      for (auto at = s.find(secret); at != std::string::npos; at = s.find(secret)) {
        s.erase(at, secret.size());
        again = true;
      }
    }
  }
  return s;
}

// Fields of `text` separated by line feeds, each with both passwords taken out.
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
  for (auto& f : out) f = WithoutSecrets(std::move(f));
  return out;
}

// "scheme://user:Hunter2...@rest" from the input's first four fields (a
// fifth and later ones are not used): the
// scheme keeps only scheme characters, the user no ":@/?#", the rest of the
// password no "@/?#"; the rest (host, port, path...) is free.
inline std::string AddressWithSecret(std::string_view text) {
  auto f = SecretFreeFields(text, 5);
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
  // Filtering can bring a password's letters together again: out once more.
  return WithoutSecrets(scheme) + "://" + WithoutSecrets(keep(f[1], notIn(":@/?#"))) + ":" +
         std::string(kUrlSecret) + WithoutSecrets(keep(f[2], notIn("@/?#"))) + "@" + f[3];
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
