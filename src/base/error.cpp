/*
 * Gives Error its shared, immutable representation. New and Wrap allocate a Rep holding the
 * message, kind and cause, while a null rep means success, so the accessors fall back to kOther,
 * success and an empty message. FromErrno builds "op path: reason" from ErrnoText, which
 * lower-cases the first letter of strerror's text unless the text opens with two capitals.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace qv {

struct Error::Rep {
  std::string message;
  ErrorKind kind;
  Error cause;
};

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

Error Error::New(std::string message, ErrorKind kind) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), kind, Error()});
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& inner) {
  std::string msg(prefix);
  msg += ": ";
  msg += inner.message();
  Error e;
  // The outer error keeps the inner kind, so Is() still matches: a wrapped kTimeout is still
  // kTimeout.
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(msg), inner.kind(), inner});
  return e;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  return New(std::move(msg));
}

const std::string& Error::message() const {
  // The static empty string lets message() return a reference even for success.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

std::string ErrnoText(int err) {
  // strerror returns fixed texts for the known codes on the systems we run on.
  std::string text = std::strerror(err);
  // "Permission denied" becomes "permission denied", while a text starting with two capitals, such
  // as an acronym, is left as it is.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace qv
