/*
 * Runs a small HTTP server for tests. The constructor binds a TCP socket and starts an acceptor
 * thread that gives each connection its own worker thread. Serve reads and parses the request,
 * records it, and passes the socket to the handler routed for its path; handlers write the raw
 * response themselves. A byte written to the stop pipe in the destructor wakes the acceptor and
 * every waiting Serve, and mu_ guards the routes, the requests, the open sockets and the workers.
 */
#include "tools/fake_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace qv::camera::testing {

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// send may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL makes a write to a
// closed peer fail with a return value instead of raising SIGPIPE, which ends the loop.
bool WriteAll(int fd, const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

FakeCamera::FakeCamera(const std::string& host) : host_(host) {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port makes the kernel choose a free one, which getsockname reads back into port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0) {
    throw std::runtime_error("fake camera cannot listen");
  }
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] {
    for (;;) {
      // The one-second timeout only polls again. The thread ends when the stop pipe turns
      // readable; its byte is never read, so it stays readable for every other poller too.
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      if (p[1].revents) return;
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // Finished workers are joined and dropped here, under mu_, so long runs do not pile up
      // threads. done lives in a shared_ptr because a Worker may move when the vector grows.
      std::erase_if(threads_, [](Worker& w) {
        if (!*w.done) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, c, done] {
                            Serve(c);
                            *done = true;
                          }),
                          done});
    }
  });
}

FakeCamera::~FakeCamera() {
  (void)::write(stop_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down the sockets that handlers kept open wakes any handler still blocked in recv,
    // such as Silent, so the joins below can finish.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : threads_) w.thread.join();
  for (int fd : open_) ::close(fd);
  ::close(listen_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void FakeCamera::Route(const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(h);
}

std::string FakeCamera::Url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<Request> FakeCamera::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeCamera::Serve(int fd) {
  std::string raw;
  char buf[4096];
  // Reads until the blank line that ends the headers, or gives up after 5 s without data, on
  // close, or on stop. Bytes past the blank line start the body.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || p[1].revents) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  if (const auto end = raw.find("\r\n\r\n"); end != std::string::npos) req.early = raw.substr(end + 4);
  std::size_t at = raw.find("\r\n");
  const std::string line = raw.substr(0, at);
  req.method = line.substr(0, line.find(' '));
  const auto t0 = line.find(' ') + 1;
  req.target = line.substr(t0, line.find(' ', t0) - t0);
  while (at != std::string::npos && at + 2 < raw.size()) {
    const auto next = raw.find("\r\n", at + 2);
    const std::string h = raw.substr(at + 2, next - at - 2);
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  // A body of announced length is read whole (1 MB at most, 5 s at most).
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    const std::size_t want = std::min<std::size_t>(std::strtoul(it->second.c_str(), nullptr, 10), 1 << 20);
    while (req.early.size() < want) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 5000) <= 0 || p[1].revents) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.early.append(buf, static_cast<std::size_t>(n));
    }
  }
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The query string is not part of the route: "/x?a=1" looks up "/x".
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (auto it = routes_.find(path); it != routes_.end()) h = it->second;
    // The socket is listed before the handler runs, so the destructor can shut it down while the
    // handler is blocked.
    open_.push_back(fd);
  }
  if (h) {
    h(req, fd);
  } else {
    Reply(404, "Content-Type: text/plain\r\n", "no route")(req, fd);
  }
  ::shutdown(fd, SHUT_WR);
  if (!keep_) {
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }
}

FakeCamera::Handler FakeCamera::Reply(int status, const std::string& headers, const std::string& body) {
  return [=](const Request&, int fd) {
    // The reason phrase is always "Status", whatever the code.
    WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     body);
  };
}

FakeCamera::Handler FakeCamera::Silent() {
  return [](const Request&, int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  };
}

FakeCamera::Handler FakeCamera::Endless() {
  return [](const Request&, int fd) {
    // The announced length far exceeds what is sent: 500 bytes at 20 ms each, about 10 s, before
    // the handler returns.
    if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 100000000\r\n\r\n")) return;
    for (int i = 0; i < 500 && WriteAll(fd, "x"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
}

FakeCamera::Handler FakeCamera::Jpeg(const Bytes& image) {
  return Reply(200, "Content-Type: image/jpeg\r\n", AsText(image));
}

}  // namespace qv::camera::testing
