#include "printer/printer_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace qv::printer::testing {

proc::Child StartPrivateBus(const std::string& dir) {
  test::WriteFile(dir + "/bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>unix:path=" + dir + "/bus.sock" +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n");
  auto bus = proc::Spawn({.argv = {"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork",
                                   "--nopidfile"}});
  if (!bus.ok()) throw std::runtime_error("dbus-daemon: " + bus.error.message());
  for (int i = 0; i < 200 && !test::Exists(dir + "/bus.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return bus.value;
}

IppPrinter::IppPrinter(bool tls) : IppPrinter(tls, {}, "exit 0\n") {}

IppPrinter::IppPrinter(std::vector<std::string> options, std::string hook)
    : IppPrinter(false, std::move(options), std::move(hook)) {}

IppPrinter::IppPrinter(bool tls, std::vector<std::string> options, std::string hook) {
  std::filesystem::create_directories(dir_ / "spool");
  test::WriteFile(dir_ / "hook.sh", "#!/bin/sh\n" + hook);
  std::filesystem::permissions(dir_ / "hook.sh", std::filesystem::perms(0755));
  bus_ = StartPrivateBus(dir_.path());
  if (tls) {
    std::filesystem::create_directories(dir_ / "keys");
    test::MakeSelfSignedCertificate(dir_ / "keys/localhost.crt", dir_ / "keys/localhost.key");
  }
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const int port = test::FreePort();
    proc::Options o;
    o.argv = {"/usr/sbin/ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(port), "-f",
              "application/pdf", "-k", "-d", spool(), "-c", dir_ / "hook.sh"};
    if (tls) {
      o.argv.push_back("-K");
      o.argv.push_back(dir_ / "keys");
    }
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.argv.push_back("Test Printer");
    o.env_set = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ / "bus.sock"};
    auto p = proc::Spawn(o);
    if (!p.ok()) throw std::runtime_error("ippeveprinter: " + p.error.message());
    printer_ = p.value;
    for (int i = 0; i < 200; ++i) {
      if (test::Listening(port)) {
        port_ = port;
        break;
      }
      if (::waitpid(printer_.pid, nullptr, WNOHANG) == printer_.pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) test::Stop(printer_);
  }
  if (port_ == 0) {
    test::Stop(bus_);
    throw std::runtime_error("ippeveprinter did not start");
  }
}

IppPrinter::~IppPrinter() {
  test::Stop(printer_);
  test::Stop(bus_);
}

std::vector<std::string> IppPrinter::Received() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(spool())) {
    if (e.path().extension() == ".pdf") names.push_back(e.path().filename().string());
  }
  // Job numbers first: "1-name.pdf", "2-name.pdf", ...
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  std::vector<std::string> docs;
  for (const auto& n : names) docs.push_back(test::ReadFile(spool() + "/" + n));
  return docs;
}

}  // namespace qv::printer::testing

namespace qv::printer::testing {

void IppPrinter::Pause() const { ::kill(printer_.pid, SIGSTOP); }
void IppPrinter::Resume() const { ::kill(printer_.pid, SIGCONT); }

std::vector<IppPrinter::Job> IppPrinter::Jobs() const {
  const std::string file = dir_ / "get-jobs.test";
  if (!test::Exists(file)) {
    test::WriteFile(file,
                    "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
                    " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                    " ATTR uri printer-uri $uri\n ATTR keyword which-jobs all\n"
                    " ATTR keyword requested-attributes job-name,job-state\n}\n");
  }
  const auto r = proc::Run({.argv = {"/usr/bin/ipptool", "-tv",
                                     "ipp://localhost:" + std::to_string(port_) + "/ipp/print", file}},
                           "", std::chrono::seconds(10));
  // Each job's attributes come as lines "name (type) = value", in order.
  std::vector<Job> jobs;
  auto value = [&](std::size_t at, std::size_t markSize) {
    const std::size_t from = at + markSize;
    return r.out.substr(from, r.out.find('\n', from) - from);
  };
  const std::string name = "job-name (nameWithoutLanguage) = ", state = "job-state (enum) = ";
  for (std::size_t at = r.out.find(name); at != std::string::npos; at = r.out.find(name, at + 1)) {
    jobs.push_back({value(at, name.size()), ""});
    const std::size_t s = r.out.find(state, at);
    const std::size_t next = r.out.find(name, at + 1);
    if (s != std::string::npos && (next == std::string::npos || s < next)) jobs.back().state = value(s, state.size());
  }
  return jobs;
}

}  // namespace qv::printer::testing
