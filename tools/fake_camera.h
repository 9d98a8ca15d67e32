// A scripted HTTP server on 127.0.0.1 for camera tests and benchmarks: each
// path has a handler that writes whatever it likes to the connection (or
// nothing at all), and every request is kept for inspection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/jpeg_sample.h"

namespace qv::camera::testing {

std::string AsText(const Bytes& b);
Bytes AsBytes(const std::string& s);
// Writes all of `data`; false once the peer has gone.
bool WriteAll(int fd, const std::string& data);

// One request as the scripted server read it.
struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string early;  // the body: as far as Content-Length says, else what came with the headers
};

class FakeCamera {
 public:
  using Handler = std::function<void(const Request&, int fd)>;
  // Listens on `host` (an IPv4 address), 127.0.0.1 unless told.
  explicit FakeCamera(const std::string& host = "127.0.0.1");
  ~FakeCamera();
  void Route(const std::string& path, Handler h);
  // Whether a connection stays open once its handler has returned, as
  // printers and cameras often keep it (the default), or is closed then (for
  // long runs with many connections).
  void KeepConnections(bool keep) { keep_ = keep; }
  std::string Url(const std::string& path) const;
  int port() const { return port_; }
  // Every request so far, in order.
  std::vector<Request> Requests();

  // Handlers for the usual cases.
  static Handler Reply(int status, const std::string& headers, const std::string& body);
  static Handler Jpeg(const Bytes& image);
  // Reads the request and never answers, until the client goes.
  static Handler Silent();
  // A 200 image/jpeg whose body comes one byte every 20 ms (for 10 s at most).
  static Handler Endless();

 private:
  void Serve(int fd);
  int listen_ = -1;
  int port_ = 0;
  std::string host_;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::vector<int> open_;  // connections left open by their handler
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;  // finished ones are joined as new ones start
  std::atomic<bool> keep_{true};
  std::thread acceptor_;
};


}  // namespace qv::camera::testing
