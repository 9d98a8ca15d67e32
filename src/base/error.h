// Errors as values: a message text, an optional wrapped cause and a kind for
// the few outcomes that callers must tell apart. A default-constructed Error
// means success. Errors are immutable and cheap to copy; safe to share
// between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

enum class ErrorKind {
  kOther,
  kEndOfInput,  // the input ended cleanly before anything was read
  kTimeout,     // a read ran into its deadline
  kHelpShown,   // a terminal command showed a help, version or usage text
  kTooLarge,    // a message larger than the browser accepts was not sent
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // "prefix: inner", with inner kept as the cause and its kind carried over.
  static Error Wrap(std::string_view prefix, const Error& inner);
  // An error from errno: "op path: reason" (path left out when empty).
  static Error FromErrno(std::string_view op, std::string_view path, int err);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed
  const std::string& message() const;
  ErrorKind kind() const;
  bool Is(ErrorKind k) const { return rep_ && kind() == k; }
  // The wrapped inner error, or success when there is none.
  Error cause() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// A value together with an error. Some operations return both at once (a
// partial result next to the failure that ended it).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error;
  bool ok() const { return error.ok(); }
};

// The text of the system's error for errno, lower-case as the rest of our texts.
std::string ErrnoText(int err);

}  // namespace qv
