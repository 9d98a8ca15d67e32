#include "camera/camera_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace qv::camera::testing {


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
  test::MakeSelfSignedCertificate(dir_ / "cert.pem", dir_ / "key.pem");
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = test::FreePort();
    tls_port_ = test::FreePort();
    test::WriteFile(dir_ / "lighttpd.conf",
                    "server.document-root = \"" + dir_ / "www" + "\"\n"
                    "server.port = " + std::to_string(port) + "\n"
                    "server.bind = \"127.0.0.1\"\n"
                    "server.errorlog = \"" + dir_ / "error.log" + "\"\n"
                    "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_openssl\")\n"
                    "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(tls_port_) + "\" {\n"
                    "  ssl.engine = \"enable\"\n"
                    "  ssl.pemfile = \"" + dir_ / "cert.pem" + "\"\n"
                    "  ssl.privkey = \"" + dir_ / "key.pem" + "\"\n"
                    "}\n"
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
      if (test::Listening(port)) {
        port_ = port;
        break;
      }
      if (::waitpid(c.value.pid, nullptr, WNOHANG) == c.value.pid) break;  // port taken: again
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child_ = c.value;
    if (port_ == 0) test::Stop(child_);
  }
  if (port_ == 0) throw std::runtime_error("lighttpd did not start: " + test::ReadFile(dir_ / "error.log"));
}

Lighttpd::~Lighttpd() {
  test::Stop(child_);
}

std::string Lighttpd::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Lighttpd::TlsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}

}  // namespace qv::camera::testing
