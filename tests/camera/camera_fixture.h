// Peers and images for the camera tests: JPEG images made here (see
// tools/jpeg_sample.h), Debian's lighttpd as a real camera server (none,
// Basic and Digest authentication), and a small scripted HTTP server of our
// own (tools/fake_camera.h) for what lighttpd will not do on demand.
// Everything listens on 127.0.0.1.
#pragma once

#include <map>
#include <string>

#include "support/support.h"
#include "tools/fake_camera.h"
#include "tools/jpeg_sample.h"

namespace qv::camera::testing {

// lighttpd serving `www` with the files given, under these paths:
//   /open/…      no authentication
//   /basic/…     Basic, realm "camera"
//   /md5/…, /sha256/…, /sha512-256/…   Digest with that algorithm
//   /strong/…    Digest offering SHA-512-256, SHA-256 and MD5, strongest first
// The only user is kUser with kPassword. TlsUrl() reaches the same files over
// HTTPS with a self-signed certificate for 127.0.0.1, which no system root
// vouches for.
inline const char kUser[] = "cam";
inline const char kPassword[] = "s3cret-pass";
class Lighttpd {
 public:
  // files: name -> content; each is served under every folder above.
  explicit Lighttpd(const std::map<std::string, Bytes>& files);
  ~Lighttpd();
  std::string Url(const std::string& path) const;
  std::string TlsUrl(const std::string& path) const;
  int port() const { return port_; }

 private:
  test::TempDir dir_;
  proc::Child child_;
  int port_ = 0, tls_port_ = 0;
};

}  // namespace qv::camera::testing
