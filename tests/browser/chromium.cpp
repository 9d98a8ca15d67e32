/*
 * Drives headless Chromium over the DevTools pipe protocol. LaunchChromium forks the browser with
 * a command pipe on its fd 3 and an event pipe on its fd 4, then stores the parent's ends in the
 * caller's Cdp. Call writes one NUL-terminated JSON command, then reads and parses NUL-separated
 * messages until the one with its id arrives or the time limit passes. Evaluate wraps Call with
 * Runtime.evaluate and turns a page exception into a thrown error.
 */
#include "browser/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::browser {

Json Cdp::Call(const std::string& method, Json params, const std::string& session,
               std::chrono::milliseconds limit) {
  // Each call takes a fresh id, so a reply is matched to its command by id alone.
  const int id = next_id_++;
  Json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump();
  // The pipe protocol separates messages with a NUL byte, so the terminator is sent too.
  text.push_back('\0');
  if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the browser");
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Complete messages already in buf_ are handled before any new read. Events and replies with
    // other ids are discarded.
    for (auto nul = buf_.find('\0'); nul != std::string::npos; nul = buf_.find('\0')) {
      Json m = Json::parse(buf_.substr(0, nul));
      buf_.erase(0, nul + 1);
      if (m.contains("id") && m["id"] == id) {
        if (m.contains("error")) throw std::runtime_error(method + ": " + m["error"].dump());
        return m["result"];
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(method + ": no answer from the browser");
    pollfd p{in_, POLLIN, 0};
    // On a timeout or a poll error the loop goes round again, and the deadline check then throws
    // once no time is left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error(method + ": the browser went away");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

pid_t LaunchChromium(const std::vector<std::string>& extra, const std::string& user_data_dir,
                     const std::string& stderr_file, Cdp& cdp, bool extension_updates) {
  int cmd[2], evt[2];
  if (::pipe(cmd) != 0 || ::pipe(evt) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {
      kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-default-apps",
      "--password-store=basic", "--disable-features=NetworkTimeServiceQuerying",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
      "--user-data-dir=" + user_data_dir, "--remote-debugging-pipe"};
  if (extension_updates) std::erase(args, std::string("--disable-background-networking"));
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int err_fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = ::fork();
  // The child leads its own process group, so the whole browser tree can be killed at once through
  // the negated pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Out of the way of 3 and 4 first, then onto them.
    const int r = ::fcntl(cmd[0], F_DUPFD, 10), w = ::fcntl(evt[1], F_DUPFD, 10);
    ::dup2(r, 3);
    ::dup2(w, 4);
    ::dup2(err_fd, 1);
    ::dup2(err_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    // Every other inherited descriptor is closed, so the browser keeps only fds 0 to 4.
    for (int fd = 5; fd < 1024; ++fd) ::close(fd);
    ::execv(kChromium, argv.data());
    ::_exit(127);
  }
  ::close(err_fd);
  ::close(cmd[0]);
  ::close(evt[1]);
  // The parent keeps the write end of the command pipe and the read end of the event pipe.
  cdp = Cdp(cmd[1], evt[0]);
  return pid;
}

Json Evaluate(Cdp& cdp, const std::string& session, const std::string& expr) {
  const Json r = cdp.Call("Runtime.evaluate",
                          {{"expression", expr}, {"awaitPromise", true}, {"returnByValue", true}}, session);
  if (r.contains("exceptionDetails")) {
    throw std::runtime_error("evaluation failed: " + r["exceptionDetails"].dump());
  }
  // A result without a value, such as undefined, comes back as a null Json.
  return r["result"].value("value", Json());
}

}  // namespace qv::browser
