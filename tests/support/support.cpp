/*
 * Implements the test helpers declared in support.h: temporary folders, file access, the built
 * host and the scale simulator as child processes, deadline-bounded reading of their output, and
 * pseudo-terminals and loopback sockets. A host is started with StartHost, read with ReadUntil,
 * then ended by Communicate, Interrupt, CutShort or Stop. Stop sets the child's pid to -1 and each
 * closed pipe to -1, so a later Stop, such as one from a destructor, does nothing. TempDir and
 * ScaleSim tie a folder and a simulator to a scope, and their destructors remove or kill them.
 */
#include "support/support.h"

#include "tools/scale_sim_start.h"

#include <cstdlib>
#include <pwd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace qv::test {

// Runs once at static initialisation; 65534 is used when the user database has no "nobody" entry.
const uid_t kNobody = [] {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : static_cast<uid_t>(65534);
}();

TempDir::TempDir() {
  // mkdtemp rewrites the six X's in place, so it needs the writable buffer that
  // std::string::data() gives.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the folder with mode 0700; without widening it, a host run as kNobody could
  // not write its log there.
  std::filesystem::permissions(path_, std::filesystem::perms::all);  // usable by nobody too
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, which AwaitFileEnding treats as a file still
// waiting for its tail.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// argv[0] is r.bin, followed by r.args; proc::Run writes r.input and gives up after r.limit.
proc::Outcome RunHost(const HostRun& r) {
  proc::Options o;
  o.argv = {r.bin};
  o.argv.insert(o.argv.end(), r.args.begin(), r.args.end());
  o.cwd = r.cwd;
  o.env_set = r.env_set;
  o.env_unset = r.env_unset;
  o.uid = r.uid;
  o.stack_limit = r.stack_limit;
  return proc::Run(o, r.input, r.limit);
}

proc::Child StartHost(const std::string& cwd, const std::string& input,
                      const std::vector<std::string>& args) {
  proc::Options o;
  o.argv = {QV_HOST_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd;
  o.block_interrupt = true;
  auto child = proc::Spawn(o);
  if (!child.ok()) throw std::runtime_error("cannot start the host: " + child.error.message());
  // The input goes out in a single write, and a short write throws rather than leaving the host
  // with a partial frame.
  if (!input.empty() &&
      ::write(child.value.in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("cannot write to the host");
  }
  return child.value;
}

std::string ReadUntil(proc::Child& child, const std::function<bool(const std::string&)>& enough,
                      std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // `enough` is checked before every wait, so a call that already has enough returns at once; the
  // 20 ms poll lets the deadline be checked even when the host is silent.
  while (!enough(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{child.out, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    // A read of 0 means the host closed standard output, and the loop returns what it has rather
    // than spinning until the limit.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

proc::Outcome Interrupt(proc::Child& child, int sig) {
  ::kill(child.pid, sig);
  // The remaining output and the exit status are collected within 10 s.
  return proc::Communicate(child, "", false, std::chrono::seconds(10));
}

// Both pipe-closing ways expect the same cause, because in each of them the host finds standard
// output closed.
const std::vector<CutShortCase> kCutShortWays = {
    {CutShortWay::kInterrupt, "SIGINT", "cancelled by user interrupt"},
    {CutShortWay::kTerminate, "SIGTERM", "cancelled by termination signal"},
    {CutShortWay::kReaderGone, "standard output closed", "cancelled: standard output closed"},
    {CutShortWay::kBrowserLetsGo, "both pipes closed", "cancelled: standard output closed"},
};

proc::Outcome CutShort(proc::Child& child, CutShortWay way) {
  switch (way) {
    case CutShortWay::kInterrupt: return Interrupt(child, SIGINT);
    case CutShortWay::kTerminate: return Interrupt(child, SIGTERM);
    case CutShortWay::kReaderGone:
    case CutShortWay::kBrowserLetsGo:
      ::close(child.out);
      // The -1 keeps Communicate and Stop from closing this descriptor a second time; only
      // kBrowserLetsGo passes true, as Host::LetGo does when it closes standard input.
      child.out = -1;
      return proc::Communicate(child, "", way == CutShortWay::kBrowserLetsGo, std::chrono::seconds(10));
  }
  // Reached only for a value outside the enum, and returns a default Outcome.
  return {};
}

std::vector<std::string> LogLines(const std::string& dir) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir + "/kestrane-scale-log.txt"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string WithoutTime(const std::string& line) {
  const auto sp = line.find(' ');
  // Cuts at the first space, so "T level=info msg=x" gives "level=info msg=x", and a line with no
  // space is returned whole.
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

}  // namespace qv::test

namespace qv::test {
std::string CopyHost(const std::string& dir, const std::string& name) {
  const std::string to = dir + "/" + name;
  // overwrite_existing lets a second call with the same name replace the earlier copy, and 0755
  // lets any user run it.
  std::filesystem::copy_file(QV_HOST_BIN, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to;
}
}  // namespace qv::test

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

ScaleSim::ScaleSim(std::vector<std::string> args) {
  // The appended limit ends the simulator on its own after 120 s, even when its destructor is
  // never reached.
  args.insert(args.end(), {"--lifetime", "120"});
  auto sim = proc::StartScaleSim(QV_SIM_BIN, args);
  if (!sim.ok()) throw std::runtime_error(sim.error.message());
  child_ = sim.value.child;
  path_ = sim.value.path;
  port_ = sim.value.port;
}

ScaleSim::~ScaleSim() { Stop(child_); }

}  // namespace qv::test

#include <thread>

namespace qv::test {
std::string AwaitFileEnding(const std::string& path, const std::string& tail) {
  std::string s;
  // 500 rounds of 10 ms give about 5 s; an empty tail matches on the first round.
  for (int i = 0; i < 500; ++i) {
    s = ReadFile(path);
    if (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}
}  // namespace qv::test

#include <fcntl.h>
#include <stdlib.h>

namespace qv::test {
PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal.
  master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  path = ::ptsname(master);
}
PseudoTerminal::~PseudoTerminal() { ::close(master); }
}  // namespace qv::test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qv::test {
int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}
}  // namespace qv::test

namespace qv::test {
BadPortListener::BadPortListener() {
  // The ports are tried in order and the first one that both binds and listens is kept; if none
  // does, fd_ is -1 and port_ stays 0.
  for (const int port : {6665, 6666, 6667, 6668, 6669, 6679, 6697}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections are never accepted, so they stay queued, and that queue is what Contacted polls.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0) {
      port_ = port;
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
}

BadPortListener::~BadPortListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool BadPortListener::Contacted() const {
  // A connection made, even one closed since, waits in the queue.
  pollfd p{fd_, POLLIN, 0};
  // The zero timeout makes poll return at once, and a readable listener means a connection is
  // waiting; poll ignores a negative fd_, so a listener that never opened reports false.
  return ::poll(&p, 1, 0) == 1;
}

bool Listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return up;
}
}  // namespace qv::test

namespace qv::test {
void Stop(proc::Child& child) {
  // The early return makes a repeated Stop harmless, and Host::LetGo sets pid to -1 so that its
  // destructor skips the kill.
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  for (int* fd : {&child.in, &child.out, &child.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  child.pid = -1;
}

void MakeSelfSignedCertificate(const std::string& cert, const std::string& key) {
  const auto r = proc::Run({.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                     "subjectAltName=DNS:localhost,IP:127.0.0.1"}},
                           "", std::chrono::seconds(30));
  // A nonzero exit from openssl throws, carrying its standard error.
  if (r.status != 0) throw std::runtime_error("openssl req: " + r.err);
}
}  // namespace qv::test
