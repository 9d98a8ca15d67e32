// Peers and images for the camera tests: JPEG images made here, Debian's
// lighttpd as a real camera server (none, Basic and Digest authentication),
// and a small scripted HTTP server of our own for what lighttpd will not do
// on demand (odd statuses and types, cut and endless bodies, redirects,
// unusual Digest challenges). Everything listens on 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace qv::camera::testing {

using Bytes = std::vector<std::uint8_t>;

struct JpegSpec {
  int width = 640, height = 480;
  int components = 3;  // 1 greyscale, 3 colour, 4 CMYK
  int quality = 90;
  bool progressive = false;
  int detail = 40;  // amount of fine, photo-like texture (0 smooth, 255 noise)
  unsigned seed = 1;
};
// A JPEG of a photo-like scene: gradients, shapes and texture.
Bytes MakeJpeg(const JpegSpec& spec);

// What a decoder sees in an image: size, colour components, whether it is
// progressive, and the quality its first quantisation table was made with
// (0 when it matches none of 1 to 100).
struct JpegInfo {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  bool progressive = false;
  int quality = 0;
};
JpegInfo Inspect(const Bytes& jpeg);

std::string AsText(const Bytes& b);
Bytes AsBytes(const std::string& s);

// A free TCP port on 127.0.0.1 (there is a small window before it is used).
int FreePort();

// lighttpd serving `www` with the files given, under these paths:
//   /open/…      no authentication
//   /basic/…     Basic, realm "camera"
//   /md5/…, /sha256/…, /sha512-256/…   Digest with that algorithm
//   /strong/…    Digest offering SHA-512-256, SHA-256 and MD5, strongest first
// The only user is kUser with kPassword.
inline const char kUser[] = "cam";
inline const char kPassword[] = "s3cret-pass";
class Lighttpd {
 public:
  // files: name -> content; each is served under every folder above.
  explicit Lighttpd(const std::map<std::string, Bytes>& files);
  ~Lighttpd();
  std::string Url(const std::string& path) const;
  int port() const { return port_; }

 private:
  test::TempDir dir_;
  proc::Child child_;
  int port_ = 0;
};

// One request as the scripted server read it.
struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The scripted server: each path has a handler that writes whatever it
// likes to the connection (or nothing at all).
class FakeCamera {
 public:
  using Handler = std::function<void(const Request&, int fd)>;
  FakeCamera();
  ~FakeCamera();
  void Route(const std::string& path, Handler h);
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
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::vector<int> open_;  // connections left open by their handler
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
};

// Writes all of `data`; false once the peer has gone.
bool WriteAll(int fd, const std::string& data);

}  // namespace qv::camera::testing
