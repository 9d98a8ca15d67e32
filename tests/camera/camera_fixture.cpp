#include "camera/camera_fixture.h"

#include <arpa/inet.h>
#include <csetjmp>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <jpeglib.h>

namespace qv::camera::testing {

namespace {

struct Trap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void Jump(j_common_ptr c) { std::longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }

// A small deterministic generator for texture.
struct Lcg {
  std::uint32_t s;
  int next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<int>((s >> 24) & 0xFF);
  }
};

void MemDest(j_compress_ptr c, unsigned char** buf, unsigned long* size) { jpeg_mem_dest(c, buf, size); }

}  // namespace

Bytes MakeJpeg(const JpegSpec& spec) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.components);
  Lcg rng{spec.seed};
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const double fx = static_cast<double>(x) / spec.width, fy = static_cast<double>(y) / spec.height;
      // Sky-to-ground gradient, a few soft shapes, and texture.
      const bool disc = std::hypot(fx - 0.6, fy - 0.4) < 0.2;
      const bool box = fx > 0.1 && fx < 0.35 && fy > 0.55 && fy < 0.9;
      for (int c = 0; c < spec.components; ++c) {
        double v = 60 + 140 * fy + 30 * std::sin(fx * 9 + c) + (disc ? 50 : 0) - (box ? 70 : 0);
        v += (rng.next() - 128) * spec.detail / 255.0;
        pixels[(static_cast<std::size_t>(y) * spec.width + x) * spec.components + c] =
            static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  jpeg_compress_struct c;
  Trap trap;
  c.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = Jump;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    throw std::runtime_error("cannot make a JPEG");
  }
  jpeg_create_compress(&c);
  MemDest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(spec.width);
  c.image_height = static_cast<JDIMENSION>(spec.height);
  c.input_components = spec.components;
  c.in_color_space = spec.components == 1 ? JCS_GRAYSCALE : spec.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = static_cast<std::size_t>(spec.width) * spec.components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = pixels.data() + stride * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

JpegInfo Inspect(const Bytes& jpeg) {
  JpegInfo info;
  jpeg_decompress_struct d;
  Trap trap;
  d.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = Jump;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&d);
    return JpegInfo{};
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  info.ok = true;
  info.width = static_cast<int>(d.image_width);
  info.height = static_cast<int>(d.image_height);
  info.components = d.num_components;
  info.progressive = d.progressive_mode;
  if (const JQUANT_TBL* q = d.quant_tbl_ptrs[0]) {
    // The quality whose scaled standard luminance table this is.
    static const unsigned kStd[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,
                                      58, 60, 55, 14, 13, 16, 24,  40,  57,  69, 56, 14, 17,
                                      22, 29, 51, 87, 80, 62, 18,  22,  37,  56, 68, 109, 103,
                                      77, 24, 35, 55, 64, 81, 104, 113, 92,  49, 64, 78, 87,
                                      103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    for (int quality = 1; quality <= 100 && info.quality == 0; ++quality) {
      const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
      bool same = true;
      for (int k = 0; k < 64 && same; ++k) {
        long v = (kStd[k] * scale + 50) / 100;
        v = std::clamp(v, 1L, 255L);
        same = static_cast<long>(q->quantval[k]) == v;
      }
      if (same) info.quality = quality;
    }
  }
  jpeg_destroy_decompress(&d);
  return info;
}

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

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

bool WriteAll(int fd, const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// ---- lighttpd ----

Lighttpd::Lighttpd(const std::map<std::string, Bytes>& files) {
  const char* folders[] = {"open", "basic", "md5", "sha256", "sha512-256", "strong"};
  for (const char* f : folders) {
    std::filesystem::create_directories(dir_ / ("www/" + std::string(f)));
    for (const auto& [name, data] : files) test::WriteFile(dir_ / ("www/" + std::string(f) + "/" + name), AsText(data));
  }
  test::WriteFile(dir_ / "users", std::string(kUser) + ":" + kPassword + "\n");
  auto digest = [](const char* path, const char* algorithm) {
    return "  \"/" + std::string(path) + "/\" => (\"method\" => \"digest\", \"realm\" => \"camera\", "
           "\"algorithm\" => \"" + algorithm + "\", \"require\" => \"valid-user\"),\n";
  };
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = FreePort();
    test::WriteFile(dir_ / "lighttpd.conf",
                    "server.document-root = \"" + dir_ / "www" + "\"\n"
                    "server.port = " + std::to_string(port) + "\n"
                    "server.bind = \"127.0.0.1\"\n"
                    "server.errorlog = \"" + dir_ / "error.log" + "\"\n"
                    "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                    "mimetype.assign = (\".jpg\" => \"image/jpeg\", \".txt\" => \"text/plain\")\n"
                    "auth.backend = \"plain\"\n"
                    "auth.backend.plain.userfile = \"" + dir_ / "users" + "\"\n"
                    "auth.require = (\n"
                    "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"camera\", \"require\" => \"valid-user\"),\n" +
                    digest("md5", "MD5") + digest("sha256", "SHA-256") +
                    digest("sha512-256", "SHA-512-256") + digest("strong", "SHA-512-256|SHA-256|MD5") + ")\n");
    proc::Options o;
    o.argv = {"/usr/sbin/lighttpd", "-D", "-f", dir_ / "lighttpd.conf"};
    auto c = proc::Spawn(o);
    if (!c.ok()) throw std::runtime_error("lighttpd: " + c.error.message());
    // Ready once it accepts connections (bounded).
    for (int i = 0; i < 100; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) {
        port_ = port;
        break;
      }
      if (::waitpid(c.value.pid, nullptr, WNOHANG) == c.value.pid) break;  // port taken: again
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child_ = c.value;
    if (port_ == 0) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
      for (int* fd : {&child_.in, &child_.out, &child_.err}) ::close(*fd);
    }
  }
  if (port_ == 0) throw std::runtime_error("lighttpd did not start: " + test::ReadFile(dir_ / "error.log"));
}

Lighttpd::~Lighttpd() {
  ::kill(child_.pid, SIGKILL);
  ::waitpid(child_.pid, nullptr, 0);
  for (int fd : {child_.in, child_.out, child_.err}) ::close(fd);
}

std::string Lighttpd::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- the scripted server ----

FakeCamera::FakeCamera() {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0) {
    throw std::runtime_error("fake camera cannot listen");
  }
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, 1000) <= 0) continue;
      if (p[1].revents) return;
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  });
}

FakeCamera::~FakeCamera() {
  stopping_ = true;
  (void)::write(stop_[1], "x", 1);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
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
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> FakeCamera::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeCamera::Serve(int fd) {
  std::string raw;
  char buf[4096];
  while (raw.find("\r\n\r\n") == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0 || p[1].revents) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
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
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (auto it = routes_.find(path); it != routes_.end()) h = it->second;
    open_.push_back(fd);
  }
  if (h) {
    h(req, fd);
  } else {
    Reply(404, "Content-Type: text/plain\r\n", "no route")(req, fd);
  }
  ::shutdown(fd, SHUT_WR);
}

FakeCamera::Handler FakeCamera::Reply(int status, const std::string& headers, const std::string& body) {
  return [=](const Request&, int fd) {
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
