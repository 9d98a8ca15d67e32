#include "printer/cups_fixture.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qv::printer::testing {

Sink::Sink() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("sink: cannot listen");
  }
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;  // the listener was shut down
      std::string got;
      char buf[65536];
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;  // bounded: a writer that stalls is cut off
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(std::move(got));
    }
  });
}

Sink::~Sink() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> Sink::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<std::string> Sink::AwaitReceived(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && Received().size() < n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Received();
}

PrintService::PrintService() {
  const std::string d = dir_.path();
  socket_ = d + "/cups.sock";
  // Backends run as lp: the folder must let them through.
  std::filesystem::permissions(d, std::filesystem::perms(0755));
  for (const char* sub : {"etc", "etc/ppd", "log"})
    std::filesystem::create_directories(d + "/" + sub);
  test::WriteFile(d + "/etc/cupsd.conf",
                  "Listen " + socket_ +
                      "\nWebInterface No\nBrowsing Off\nLogLevel debug\nMaxLogSize 0\n"
                      "<Location />\nOrder allow,deny\nAllow all\n</Location>\n"
                      "<Location /admin>\nOrder allow,deny\nAllow all\n</Location>\n");
  test::WriteFile(d + "/etc/cups-files.conf",
                  "ServerRoot " + d + "/etc\nRequestRoot " + d + "/spool\nTempDir " + d +
                      "/spool/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nErrorLog " +
                      d + "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d +
                      "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n");
  const group* lp = ::getgrnam("lp");
  if (!lp) throw std::runtime_error("no group lp: is cups installed?");
  for (const char* sub : {"spool", "spool/tmp", "cache", "state"}) {
    const std::string p = d + "/" + sub;
    std::filesystem::create_directories(p);
    if (::chown(p.c_str(), 0, lp->gr_gid) != 0) throw std::runtime_error("chown " + p);
    std::filesystem::permissions(p, std::filesystem::perms(0770));
  }
  auto cupsd = proc::Spawn({.argv = {"/usr/sbin/cupsd", "-f", "-c", d + "/etc/cupsd.conf", "-s",
                                     d + "/etc/cups-files.conf"}});
  if (!cupsd.ok()) throw std::runtime_error("cupsd: " + cupsd.error.message());
  cupsd_ = cupsd.value;
  for (int i = 0; i < 1000 && !test::Exists(socket_); ++i) {
    if (::waitpid(cupsd_.pid, nullptr, WNOHANG) == cupsd_.pid) {
      cupsd_.pid = -1;
      throw std::runtime_error("cupsd ended at start: " + test::ReadFile(d + "/log/error_log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!test::Exists(socket_)) {
    test::Stop(cupsd_);
    throw std::runtime_error("cupsd did not start");
  }
}

PrintService::~PrintService() {
  if (cupsd_.pid <= 0) return;
  // Asked to end first, so that it stops the backends it started.
  ::kill(cupsd_.pid, SIGCONT);
  ::kill(cupsd_.pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(cupsd_.pid, nullptr, WNOHANG) == cupsd_.pid) {
      cupsd_.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  test::Stop(cupsd_);
}

std::vector<std::string> PrintService::Env() const {
  return {"CUPS_SERVER=" + socket_, "CUPS_SERVERROOT=" + dir_.path() + "/etc"};
}

std::string PrintService::Admin(const std::vector<std::string>& argv) const {
  proc::Options o;
  o.argv = argv;
  if (o.argv[0].find('/') == std::string::npos) {
    o.argv[0] = (o.argv[0] == "lpadmin" || o.argv[0] == "cupsaccept" || o.argv[0] == "cupsreject" ||
                         o.argv[0] == "cupsdisable" || o.argv[0] == "cupsenable"
                     ? "/usr/sbin/"
                     : "/usr/bin/") +
                o.argv[0];
  }
  o.env_set = Env();
  auto r = proc::Run(o, "", std::chrono::seconds(30));
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err + r.out);
  return r.out;
}

}  // namespace qv::printer::testing
