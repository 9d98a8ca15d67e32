// Discovery against a real responder: Debian's avahi-daemon on the device
// side of a veth pair, announcing printers from service files and at run time.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "printer/netns_linux.h"
#include "printer/printer_fixture.h"
#include "printer/printer.h"
#include "support/support.h"

namespace qv::printer {
namespace {

using testing::NetnsPair;

// Builds a service file for avahi that announces an _ipp._tcp printer. Each TXT entry becomes its
// own txt-record element, and an empty list adds none.
std::string Service(const std::string& name, int port, const std::vector<std::string>& txt) {
  std::string out =
      "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
      "<service-group><name>" + name + "</name><service><type>_ipp._tcp</type><port>" +
      std::to_string(port) + "</port>";
  for (const auto& t : txt) out += "<txt-record>" + t + "</txt-record>";
  return out + "</service></service-group>\n";
}

class Avahi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    if (!test::Exists("/usr/sbin/avahi-daemon")) GTEST_SKIP() << "avahi-daemon is not installed";
    std::filesystem::create_directories(dir_ / "services");
    test::WriteFile(dir_ / "services/office.service",
                    Service("Office Printer", 631, {"rp=ipp/print", "note=Front &quot;desk&quot;"}));
    test::WriteFile(dir_ / "services/back.service", Service("Back Room", 8631, {}));
    // The daemon listens only on the allow-interfaces interface, and wide-area discovery is turned
    // off, so only the local announcements are seen.
    test::WriteFile(dir_ / "avahi.conf",
                    "[server]\nhost-name=qvprinter\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
                    "allow-interfaces=qvb\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                    "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    // enable-dbus=yes needs a bus; a private one is started, and both the daemon and avahi-publish
    // reach it through Bus().
    bus_ = testing::StartPrivateBus(dir_.path());
    // Its own /run (pid file) and services folder, in a mount namespace of its own.
    auto daemon = proc::Spawn(
        {.argv = {"/usr/bin/ip", "netns", "exec", net_.device(), "unshare", "-m", "sh", "-c",
                  "mount -t tmpfs tmpfs /run && mount --bind \"$1\" /etc/avahi/services && "
                  "exec avahi-daemon -f \"$2\" --no-drop-root --no-chroot --no-rlimits",
                  "avahi", dir_ / "services", dir_ / "avahi.conf"},
         .env_set = {Bus()}});
    ASSERT_TRUE(daemon.ok()) << daemon.error.message();
    daemon_ = daemon.value;
  }
  // The daemon is stopped before the bus it is attached to.
  void TearDown() override {
    test::Stop(daemon_);
    test::Stop(bus_);
  }
  std::string Bus() const { return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ / "bus.sock"; }
  // Announces a printer at run time through the daemon over the private bus; the service is
  // withdrawn when the process ends.
  proc::Child Publish(const std::string& name) {
    auto p = proc::Spawn({.argv = {"/usr/bin/avahi-publish", "-s", name, "_ipp._tcp", "9100", "rp=ipp/print"},
                          .env_set = {Bus()}});
    EXPECT_TRUE(p.ok()) << p.error.message();
    return p.value;
  }

  NetnsPair net_;
  test::TempDir dir_;
  proc::Child bus_, daemon_;
};

// Through the built host: each printer the daemon announces arrives as its own
// message before the final reply.
TEST_F(Avahi, GetPrintersThroughTheHost) {
  test::TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"IPP","timeout":6}})"),
                          .cwd = work.path()});
  EXPECT_EQ(r.status, 0);
  auto frames = proc::SplitFrames(r.out);
  // Two announced printers plus the final reply that carries null responseData.
  ASSERT_EQ(frames.size(), 3u) << r.out;
  EXPECT_EQ(frames.back(), R"({"command":"GetPrinters","responseData":null})");
  frames.pop_back();
  // The printers can arrive in either order, so they are sorted before comparison; Back Room has
  // no TXT records and so no additionalInfo.
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"command":"GetPrinters","responseData":{"type":"IPP","uri":"qvprinter.local.","name":"Back Room","port":8631}})",
                        R"({"command":"GetPrinters","responseData":{"type":"IPP","uri":"qvprinter.local.","name":"Office Printer","port":631,"additionalInfo":["rp=ipp/print","note=Front \\\"desk\\\""]}})"}));
}

// A printer that says goodbye is forgotten, and reported again when it comes back.
TEST_F(Avahi, GoodbyeThenBackAgain) {
  std::mutex mu;
  std::vector<std::string> found;
  std::thread search([&] {
    // Searches for 12 seconds on its own thread; the callback appends names under mu, which count
    // also takes.
    Error e = GetPrinters({"IPP", 12}, Context::Background(), [&](Info i) {
      std::lock_guard lock(mu);
      found.push_back(i.PrinterName);
    });
    EXPECT_TRUE(e.ok()) << e.message();
  });
  const auto count = [&](const std::string& name) {
    std::lock_guard lock(mu);
    return std::count(found.begin(), found.end(), name);
  };
  const auto await = [&](const std::string& name, long n) {
    // Polls every 10 ms, at most 600 times (about 6 seconds), and returns the count it reached.
    for (int i = 0; i < 600 && count(name) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(name);
  };
  // The daemon is up once its own services answer.
  ASSERT_EQ(await("Office Printer", 1), 1);
  proc::Child pop = Publish("Pop Up");
  EXPECT_EQ(await("Pop Up", 1), 1);
  ::kill(pop.pid, SIGTERM);  // it withdraws the service on the way out
  (void)proc::Communicate(pop, "", true, std::chrono::seconds(5));
  // Leaves time for the withdrawal to be seen before the same name is announced again.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  proc::Child again = Publish("Pop Up");
  // A count of 2 shows the name was forgotten and then reported again on its return.
  EXPECT_EQ(await("Pop Up", 2), 2);
  test::Stop(again);
  // The join lasts until the 12-second search ends.
  search.join();
  // The unchanged Office Printer is reported once, never again while it stays announced.
  EXPECT_EQ(count("Office Printer"), 1);
}

}  // namespace
}  // namespace qv::printer
