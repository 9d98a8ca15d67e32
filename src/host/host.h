// The native-messaging host identity and the 4-byte-length framing of JSON
// messages. One static identity describes this program; Init completes it on
// the main flow at start, after which it is only read (no lock needed).
// Posting keeps every frame whole even when several threads post at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::host {

// The largest message body the browser accepts from a host; a larger one
// closes the channel.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;

enum class ByteOrder { kUnset, kLittleEndian, kBigEndian };

struct Host {
  std::string AppName;
  std::string AppDesc;
  std::string ExecName;
  std::string AppType;
  std::vector<std::string> AllowedExts;
  ByteOrder Order = ByteOrder::kUnset;  // never written as JSON
  std::string Version;                  // never written as JSON

  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Host::AppName), json::F("description", &Host::AppDesc),
                      json::F("path", &Host::ExecName), json::F("type", &Host::AppType),
                      json::F("allowed_origins", &Host::AllowedExts)};
  }

  // Fills the executable path and the defaults; returns the record itself.
  Host& Init();

  // Reads one frame from `fd` and decodes its body into `target`. A clean end
  // of input before the first byte returns an error of kind kEndOfInput.
  template <class T>
  Error OnMessage(int fd, T& target) const;

  // Writes `value` as one frame.
  template <class T>
  Error PostMessage(int fd, const T& value) const {
    return PostFrame(fd, json::Encode(value));
  }

  Result<std::uint32_t> readHeader(int fd) const;
  // Writes one frame. A body over kMaxMessageSize is not written: the error
  // (kind kTooLarge) says how large it was.
  Error PostFrame(int fd, std::string_view body) const;

  // Manifest registration. The system-wide manifest (`forceAll`, or run as
  // root) makes every user's browser start the executable: it is written
  // only for an executable that nobody but root can change.
  std::string getTargetName(bool forceAll) const;
  Error Install(bool forceAll) const;
  void Uninstall(bool forceAll) const;
};

// The static identity of this program.
Host& AppRef();

// Ends the process with `status` at once, without tearing anything down, but
// only after a frame that another thread is writing is complete; frames
// posted later are never started.
[[noreturn]] void ExitProcess(int status);

// File-system operations used for registration; replaceable as a whole.
struct FsHooks {
  std::function<Error(const std::string& dir, mode_t perm)> mkdirAll;
  std::function<Error(const std::string& path, std::string_view data, mode_t perm)> writeFile;
  std::function<Error(const std::string& path)> removeFile;
  // An error unless nobody but root can change the file at `path` (an
  // absolute path without links): the file, and every folder above it.
  std::function<Error(const std::string& path)> onlyRootCanChange;
};
FsHooks& Hooks();
FsHooks DefaultHooks();

// Lexical clean-up of a path: repeated slashes, "." and ".." removed.
std::string CleanPath(std::string_view path);

// The input of a file descriptor up to `limit` bytes, then its end; reads
// what has arrived. A read error ends the input and is kept.
class LimitedFdSource : public json::Source {
 public:
  LimitedFdSource(int fd, std::uint64_t limit) : fd_(fd), left_(limit) {}
  const Error& error() const { return error_; }
  std::size_t ReadSome(char* buf, std::size_t n) override;

 private:
  int fd_;
  std::uint64_t left_;
  Error error_;
};

template <class T>
Error Host::OnMessage(int fd, T& target) const {
  auto header = readHeader(fd);
  if (!header.ok()) return header.error;
  if (header.value == 0) return Error();
  LimitedFdSource in(fd, header.value);
  json::Value v;
  Error e = json::ParseFrom(in, v, header.value, json::KeptAsBytesOf<T>());
  if (!in.error().ok()) return in.error();
  if (e) return e;
  return json::FillTaking(v, target);
}

}  // namespace qv::host
