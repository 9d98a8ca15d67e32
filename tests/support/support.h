// Shared helpers for the tests: temporary folders, files, and running the
// built host with framed input.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "tools/proc.h"

namespace qv::test {

// A fresh folder removed again with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);

// The unprivileged user the tests run the host as, where it matters (its uid
// is 65534 on Linux and -2, that is 4294967294, on macOS).
extern const uid_t kNobody;

struct HostRun {
  std::vector<std::string> args{};        // after the program name
  std::string input{};                    // bytes for standard input
  std::string cwd{};                      // where the log file lands
  std::vector<std::string> env_set{};
  std::vector<std::string> env_unset{};
  std::optional<uid_t> uid{};
  std::optional<std::uint64_t> stack_limit{};
  std::string bin = QV_HOST_BIN;
  std::chrono::milliseconds limit{15000};
};

proc::Outcome RunHost(const HostRun& r);

// The built host started in `cwd` with standard input left open; `input` is
// written to it at once. It starts with SIGINT and SIGTERM blocked, as the
// exchange keeps them, so an interrupt sent at any time waits for the
// exchange's watcher.
proc::Child StartHost(const std::string& cwd, const std::string& input = "",
                      const std::vector<std::string>& args = {});
// Reads from a started program's standard output until `enough` says it has
// enough or `limit` passes; returns what it read.
std::string ReadUntil(proc::Child& child, const std::function<bool(const std::string&)>& enough,
                      std::chrono::milliseconds limit);
// Sends `sig` to a started host and collects how it ended (bounded).
proc::Outcome Interrupt(proc::Child& child, int sig = SIGINT);

// The ways an exchange is cut short: by the user (SIGINT), by a request to
// end (SIGTERM), and by the browser letting go: nobody reads standard output
// any more, with standard input left open (the host must not need its end)
// or closed too, as Chrome does.
enum class CutShortWay { kInterrupt, kTerminate, kReaderGone, kBrowserLetsGo };
struct CutShortCase {
  CutShortWay way;
  const char* name;
  const char* cause;  // the cause a command cut short this way reports
};
extern const std::vector<CutShortCase> kCutShortWays;
// Cuts the exchange of a started host short in `way` and collects how the
// host ended; one that goes on is killed after a generous limit.
proc::Outcome CutShort(proc::Child& child, CutShortWay way);

// The lines of a log file.
std::vector<std::string> LogLines(const std::string& dir);
// A log line without its time stamp ("level=... msg=...").
std::string WithoutTime(const std::string& line);

}  // namespace qv::test

namespace qv::test {
// A copy of the built host inside `dir`, usable by any user; returns its path.
std::string CopyHost(const std::string& dir, const std::string& name = "quorvane");
}  // namespace qv::test

namespace qv::test {

// The scale simulator running for the length of a test.
class ScaleSim {
 public:
  // `args` as on scale-sim's command line, --pty or --tcp included.
  explicit ScaleSim(std::vector<std::string> args);
  ~ScaleSim();
  ScaleSim(const ScaleSim&) = delete;
  ScaleSim& operator=(const ScaleSim&) = delete;

  const std::string& path() const { return path_; }  // the pseudo-terminal
  int port() const { return port_; }                 // the TCP port

 private:
  proc::Child child_;
  std::string path_;
  int port_ = 0;
};

}  // namespace qv::test

namespace qv::test {
// The file's content once it ends with `tail`, or whatever it holds after 5 s.
std::string AwaitFileEnding(const std::string& path, const std::string& tail);
}  // namespace qv::test

namespace qv::test {
// A pseudo-terminal whose far end the test holds and does not read unless it
// chooses to: `master` is that end, `path` names the device side.
struct PseudoTerminal {
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int master = -1;
  std::string path;
};
}  // namespace qv::test

namespace qv::test {
// A TCP port on 127.0.0.1 that nobody listens on now (there is a small
// window before a caller uses it).
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool Listening(int port);
// A listener on 127.0.0.1 at a port browsers refuse (IRC's, which need no
// privilege), taking no connection: Contacted() tells whether anyone tried.
class BadPortListener {
 public:
  BadPortListener();
  ~BadPortListener();
  BadPortListener(const BadPortListener&) = delete;
  BadPortListener& operator=(const BadPortListener&) = delete;
  int port() const { return port_; }  // 0 when every such port was taken
  bool Contacted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};
// Kills a started program, waits for it and closes its pipes (once).
void Stop(proc::Child& child);
// A self-signed certificate for localhost and 127.0.0.1, and its key, made
// with openssl; throws when that fails.
void MakeSelfSignedCertificate(const std::string& cert, const std::string& key);
}  // namespace qv::test
