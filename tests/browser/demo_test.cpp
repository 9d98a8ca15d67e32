// The demo page as a web developer would use the host: served from loopback,
// talking to the companion extension, which relays to the registered host.
// Headless Chromium drives each control and saves a screenshot. Runs in the
// browser suite's network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "browser/chromium.h"
#include "camera/camera_fixture.h"
#include "printer/cups_fixture.h"
#include "printer/printer_fixture.h"
#include "support/support.h"
#include "tools/fake_responder.h"
#include "tools/veth_linux.h"

namespace qv {
namespace {

using browser::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The companion extension built with the test key has this id, which the
// test build of the host allows.
constexpr char kExtensionId[] = "ndkfkkebdloopehnjcibbcpkdkpcnpng";

// A label printer on loopback: takes one connection and keeps what it
// reads until the page's side ends it.
class LabelPrinter {
 public:
  LabelPrinter() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("label printer: cannot listen");
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LabelPrinter() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // What it read, once the connection is over (bounded wait; "" if never).
  std::string Got() {
    for (int i = 0; i < 1000 && !over_; ++i) std::this_thread::sleep_for(10ms);
    return over_ ? got_ : "";
  }

 private:
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Readable(listener_)) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    char buf[4096];
    while (fd >= 0 && Readable(fd)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    over_ = true;
  }
  int listener_ = -1, port_ = 0;
  std::string got_;
  std::atomic<bool> stop_{false}, over_{false};
  std::thread thread_;
};

class Demo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(browser::kChromium, X_OK) != 0) return;
    s_ = new Peers;
    s_->Start();
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (s_ == nullptr) GTEST_SKIP() << "Chromium is not installed";
  }
  void TearDown() override {
    if (HasFailure() && s_) {
      std::fprintf(stderr, "---- browser stderr ----\n%s\n---- host log ----\n%s\n",
                   test::ReadFile(s_->home / "browser-stderr.txt").c_str(),
                   test::ReadFile(s_->bin_dir / "kestrane-scale-log.txt").c_str());
    }
  }

  struct Peers {
    test::TempDir home, bin_dir, web;
    pid_t chromium = -1;
    browser::Cdp cdp;
    std::unique_ptr<test::ScaleSim> scale;
    std::unique_ptr<camera::testing::Lighttpd> camera;
    std::unique_ptr<printer::testing::IppPrinter> printer;
    std::unique_ptr<printer::testing::FakeResponder> responder;
    // The computer's print service, with one raw queue to a TCP sink.
    std::unique_ptr<printer::testing::Sink> counter;
    std::unique_ptr<printer::testing::PrintService> cups;
    proc::Child site;
    int site_port = 0;

    void Start() {
      const std::string host = test::CopyHost(bin_dir.path());
      test::HostRun reg{.args = {"-i"}, .cwd = bin_dir.path(), .env_set = {"HOME=" + home.path()},
                        .uid = test::kNobody, .bin = host};
      if (auto r = test::RunHost(reg); r.status != 0) throw std::runtime_error("-i failed: " + r.err);

      scale = std::make_unique<test::ScaleSim>(
          std::vector<std::string>{"--tcp", "0", "--profile", "csv", "--weights", "1234"});
      camera = std::make_unique<camera::testing::Lighttpd>(std::map<std::string, camera::testing::Bytes>{
          {"snap.jpg", camera::testing::MakeJpeg({.width = 640, .height = 480})}});
      printer = std::make_unique<printer::testing::IppPrinter>();
      // Multicast needs a link: a veth pair with both ends here, a scripted
      // responder on one end announcing the printer.
      if (Error e = proc::VethPairHere("qvc", "qvd", "10.96.0")) throw std::runtime_error(e.message());
      responder = std::make_unique<printer::testing::FakeResponder>("qvd");
      responder->OnQuestion({{printer::testing::Announcement("Office Printer", "localhost", printer->port(),
                                                             {"rp=ipp/print"}, "127.0.0.1")}});

      // The hosts Chromium starts find the print service as any program
      // does: through CUPS_SERVER, inherited from here.
      counter = std::make_unique<printer::testing::Sink>();
      cups = std::make_unique<printer::testing::PrintService>();
      cups->Admin({"lpadmin", "-p", "Counter", "-E", "-v", "socket://127.0.0.1:" + std::to_string(counter->port()),
                   "-m", "raw", "-D", "Counter printer"});
      ::setenv("CUPS_SERVER", cups->socket().c_str(), 1);

      // The site: the demo page and the client module, from loopback; and
      // the example page as the README serves it (the repository's root:
      // /examples/ and /extension/client/), with the settings scripts/peers
      // writes beside it.
      site_port = test::FreePort();
      test::WriteFile(web / "site.conf",
                      "server.document-root = \"" + std::string(QV_DEMO_DIR) + "\"\n"
                      "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(site_port) + "\n"
                      "server.modules = (\"mod_alias\")\n"
                      "alias.url = (\"/client/\" => \"" + std::string(QV_CLIENT_DIR) + "/\", "
                      "\"/examples/first-page/peers.json\" => \"" + web / "peers.json" + "\", "
                      "\"/examples/\" => \"" + std::string(QV_EXAMPLES_DIR) + "/\", "
                      "\"/extension/client/\" => \"" + std::string(QV_CLIENT_DIR) + "/\")\n"
                      "index-file.names = (\"index.html\")\n"
                      "mimetype.assign = (\".html\" => \"text/html\", \".js\" => \"text/javascript\", "
                      "\".css\" => \"text/css\")\n");
      auto l = proc::Spawn({.argv = {"/usr/sbin/lighttpd", "-D", "-f", web / "site.conf"}});
      if (!l.ok()) throw std::runtime_error("lighttpd: " + l.error.message());
      site = l.value;
      for (int i = 0; i < 200 && !test::Listening(site_port); ++i) std::this_thread::sleep_for(10ms);

      chromium = browser::LaunchChromium(
          {"--load-extension=" + std::string(QV_COMPANION_DIR), "--disable-extensions-except=" + std::string(QV_COMPANION_DIR)},
          home / ".config/google-chrome", home / "browser-stderr.txt", cdp);
    }

    // Opens a page and returns its session.
    std::string Open(const std::string& url) {
      const Json target = cdp.Call("Target.createTarget", {{"url", url}});
      const Json attached = cdp.Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
      return attached["sessionId"];
    }

    // Waits until `expr` is true in the page (bounded).
    bool Await(const std::string& session, const std::string& expr, std::chrono::seconds limit = 20s) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        try {
          if (browser::Evaluate(cdp, session, "Boolean(" + expr + ")") == true) return true;
        } catch (const std::exception&) {
          // not loaded yet
        }
        std::this_thread::sleep_for(100ms);
      }
      return false;
    }

    std::string Text(const std::string& session, const std::string& id) {
      return browser::Evaluate(cdp, session, "document.getElementById('" + id + "').textContent");
    }

    // The page's address; `scale_query` in place of the default scale's.
    std::string Url(const std::string& origin, const std::string& scale_query = "") const {
      return origin + ":" + std::to_string(site_port) + "/index.html?extension=" + kExtensionId +
             (scale_query.empty() ? "&scale=" + std::to_string(scale->port()) : scale_query) + "&camera=" + camera->Url("/strong/snap.jpg") +
             "&user=" + camera::testing::kUser + "&password=" + camera::testing::kPassword +
             "&printer=127.0.0.1:" + std::to_string(printer->port()) + "&search=2";
    }

    ~Peers() {
      if (chromium > 0) {
        ::kill(-chromium, SIGKILL);
        ::kill(chromium, SIGKILL);
        ::waitpid(chromium, nullptr, 0);
      }
      test::Stop(site);
    }
  };

  static Peers* s_;
};

Demo::Peers* Demo::s_ = nullptr;

// Every control of the page, as a person would use them; then a screenshot.
TEST_F(Demo, WeighCaptureFindAndPrint) {
  const std::string page = s_->Open(s_->Url("http://127.0.0.1"));
  ASSERT_TRUE(s_->Await(page, "document.getElementById('host').textContent.startsWith('host: com.kestrane.quorvane')"))
      << s_->Text(page, "host") << "\n" << s_->Text(page, "log");

  browser::Evaluate(s_->cdp, page, "document.getElementById('weigh').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('weight').textContent === '1234 kg'")) << s_->Text(page, "log");
  EXPECT_EQ(s_->Text(page, "weight-state"), "stable");

  // Live: readings from one running host until the second press.
  browser::Evaluate(s_->cdp, page, "document.getElementById('weight').textContent = '–'");
  browser::Evaluate(s_->cdp, page, "document.getElementById('live').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('weight').textContent === '1234 kg'")) << s_->Text(page, "log");
  EXPECT_EQ(s_->Text(page, "live"), "Stop");
  EXPECT_TRUE(s_->Await(page, "document.getElementById('weight-state').textContent === 'stable'"));
  browser::Evaluate(s_->cdp, page, "document.getElementById('live').click()");
  EXPECT_EQ(s_->Text(page, "live"), "Live");
  EXPECT_NE(s_->Text(page, "log").find("WatchWeight (reading)"), std::string::npos);

  browser::Evaluate(s_->cdp, page, "document.getElementById('snapshot').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('image').naturalWidth === 640")) << s_->Text(page, "log");
  EXPECT_NE(s_->Text(page, "image-size").find(" KB"), std::string::npos);

  // Each printer found shows its state, model and loaded paper.
  browser::Evaluate(s_->cdp, page, "document.getElementById('find').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('printers').textContent.includes('Office Printer')"))
      << s_->Text(page, "log");
  ASSERT_TRUE(s_->Await(page, "document.querySelector('.printer-status').textContent !== 'asking…'"))
      << s_->Text(page, "log");
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.querySelector('.printer-status').textContent"),
            "idle · Example Printer · paper: letter 8.5x11in, number-10 4.125x9.5in")
      << s_->Text(page, "log");

  // The user picks the test page and prints it.
  const Json doc = s_->cdp.Call("DOM.getDocument", {}, page);
  const Json input = s_->cdp.Call("DOM.querySelector", {{"nodeId", doc["root"]["nodeId"]}, {"selector", "#pdf"}}, page);
  s_->cdp.Call("DOM.setFileInputFiles", {{"files", {QV_TEST_PAGE}}, {"nodeId", input["nodeId"]}}, page);
  browser::Evaluate(s_->cdp, page, "document.getElementById('print').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('print-state').textContent.startsWith('printed')"))
      << s_->Text(page, "print-state") << "\n" << s_->Text(page, "log");
  // Followed to its end: the job's id and final state.
  EXPECT_TRUE(s_->Text(page, "print-state").find(": job ") != std::string::npos &&
              s_->Text(page, "print-state").ends_with(" completed (job-completed-successfully)"))
      << s_->Text(page, "print-state");
  EXPECT_EQ(s_->printer->Received(), std::vector<std::string>{test::ReadFile(QV_TEST_PAGE)});

  // The label box: its text reaches a raw printer byte for byte.
  LabelPrinter labels;
  browser::Evaluate(s_->cdp, page, "document.getElementById('label-uri').value = '127.0.0.1'; "
                                   "document.getElementById('label-port').value = '" + std::to_string(labels.port()) + "'");
  browser::Evaluate(s_->cdp, page, "document.getElementById('label').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('label-state').textContent.startsWith('label sent')"))
      << s_->Text(page, "label-state") << "\n" << s_->Text(page, "log");
  EXPECT_EQ(labels.Got(), browser::Evaluate(s_->cdp, page, "document.getElementById('zpl').value").get<std::string>());

  ASSERT_TRUE(s_->Await(page, "!document.getElementById('find').disabled"));  // the search is over
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.querySelectorAll('.error').length"), 0)
      << s_->Text(page, "log");
  // Passwords never reach the exchange log.
  EXPECT_EQ(s_->Text(page, "log").find(camera::testing::kPassword), std::string::npos);

  s_->cdp.Call("Emulation.setDeviceMetricsOverride",
               {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}, page);
  const Json shot = s_->cdp.Call("Page.captureScreenshot", {{"format", "png"}}, page);
  auto png = base64::Decode(shot["data"].get<std::string>());
  ASSERT_TRUE(png.ok());
  test::WriteFile(QV_SCREENSHOT, std::string(png.value.begin(), png.value.end()));
}

// The example page (examples/first-page) with the devices scripts/peers
// starts, as the README walks it: the settings it prints, live weight with
// zero and tare, a snapshot, the printer found through our own announcement
// (no avahi here) with its state, a tracked two-copy print and a label.
TEST_F(Demo, ExamplePageWithPeers) {
  // The announcement goes out on a link of its own, inside this namespace.
  if (Error e = proc::VethPairHere("qve", "qvf", "10.95.0")) FAIL() << e.message();
  const std::string settings = s_->web / "peers.json";
  fs::remove(settings);
  auto started = proc::Spawn({.argv = {"/bin/bash", QV_PEERS_SCRIPT, "--bin", QV_BIN_DIR, "--interface", "qvf",
                                       "--json", settings}});
  ASSERT_TRUE(started.ok()) << started.error.message();
  proc::Child peers = started.value;
  // Stopped like Ctrl-C would (it stops its devices); what it said, for a failure.
  std::string said;
  auto stop = [&] {
    if (peers.pid <= 0) return;
    ::kill(peers.pid, SIGTERM);
    said = proc::Communicate(peers, "", true, 30s).err;
    peers.pid = -1;
  };
  struct Stopper {
    std::function<void()> fn;
    ~Stopper() { fn(); }
  } stopper{stop};
  for (int i = 0; i < 600 && !test::Exists(settings); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::Exists(settings)) << (stop(), said);
  const Json json = Json::parse(test::ReadFile(settings));
  EXPECT_EQ(json["scale"]["protocol"], "mt-sics");
  EXPECT_EQ(json["printer"]["type"], "IPP");
  EXPECT_EQ(json["label"]["type"], "RAW");

  const std::string page = s_->Open("http://127.0.0.1:" + std::to_string(s_->site_port) +
                                    "/examples/first-page/?extension=" + kExtensionId);
  auto text = [&](const std::string& id) { return s_->Text(page, id); };
  ASSERT_TRUE(s_->Await(page, "document.getElementById('host').textContent === 'host com.kestrane.quorvane is there'"))
      << text("host");
  ASSERT_TRUE(s_->Await(page, "/^1\\.2[0-9]{2} kg$/.test(document.getElementById('weight').textContent)"))
      << text("weight") << " " << text("weight-state") << " " << text("settings-state");
  EXPECT_TRUE(s_->Await(page, "document.getElementById('weight-state').textContent === 'stable'"))
      << text("weight-state");

  // Zero and tare while the watch goes on; the watch keeps reading.
  for (const auto& [button, done] : {std::pair{"zero", "zeroed"}, std::pair{"tare", "tared"}}) {
    browser::Evaluate(s_->cdp, page, std::string("document.getElementById('") + button + "').click()");
    EXPECT_TRUE(s_->Await(page, "document.getElementById('action').textContent !== '…'"));
    EXPECT_EQ(text("action"), done);
  }
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.getElementById('weight-state').className"), "ok")
      << text("weight-state");

  browser::Evaluate(s_->cdp, page, "document.getElementById('snapshot').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('image').naturalWidth === 1280")) << text("camera-state");
  EXPECT_TRUE(text("camera-state").starts_with("desk: ")) << text("camera-state");

  // The search finds the printer our responder announces, asks its state;
  // picked, it prints two copies, followed to the end.
  browser::Evaluate(s_->cdp, page, "document.getElementById('find').click()");
  const std::string address = json["printer"]["uri"];
  // (The demo's own responder may announce its printer here too.)
  const std::string ours = "[...document.querySelectorAll('#printers li')].find((li) => li.textContent === "
                           "'Quorvane Peers Printer (" + address + "): idle')";
  ASSERT_TRUE(s_->Await(page, ours, 30s)) << text("printers") << " " << text("find-state");
  browser::Evaluate(s_->cdp, page, ours + ".click()");
  browser::Evaluate(s_->cdp, page, "document.getElementById('print').click()");
  ASSERT_TRUE(s_->Await(page, "/^job [0-9]+ completed$/.test(document.getElementById('print-state').textContent)", 40s))
      << text("print-state");
  EXPECT_TRUE(s_->Await(page, "document.getElementById('find-state').textContent.endsWith(' found; pick one')"))
      << text("find-state");

  browser::Evaluate(s_->cdp, page, "document.getElementById('label').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('label-state').textContent === 'label sent (44 bytes)'"))
      << text("label-state");
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.querySelectorAll('.error').length"), 0);
  s_->cdp.Call("Target.closeTarget", {{"targetId", s_->cdp.Call("Target.getTargetInfo", {}, page)["targetInfo"]["targetId"]}});

  // Stopped, the devices are gone.
  stop();
  EXPECT_NE(said.find("label printer: raw TCP at 127.0.0.1:"), std::string::npos) << said;
  EXPECT_FALSE(test::Listening(json["scale"]["portNo"].get<int>()));
  (void)proc::Ip({"link", "delete", "qve"});
}

// "This computer's printers": the page lists the print service's queues
// (each with its state) and prints the picked PDF to one, which reaches the
// device behind the queue unchanged.
TEST_F(Demo, PrintsToThisComputersPrinter) {
  const std::string page = s_->Open(s_->Url("http://127.0.0.1"));
  ASSERT_TRUE(s_->Await(page, "document.getElementById('host').textContent.startsWith('host: com.kestrane.quorvane')"))
      << s_->Text(page, "log");
  browser::Evaluate(s_->cdp, page, "document.getElementById('find-direct').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('computer-printers').textContent.includes('Counter printer')"))
      << s_->Text(page, "log");
  ASSERT_TRUE(s_->Await(page, "document.querySelector('#computer-printers .printer-status').textContent !== 'asking…'"))
      << s_->Text(page, "log");
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.querySelector('#computer-printers .printer-status').textContent"),
            "idle · Local Raw Printer · paper: not reported");
  browser::Evaluate(s_->cdp, page, "document.querySelector('#computer-printers li').click()");
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.getElementById('printer-type').value"), "DIRECT");
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "document.getElementById('printer-uri').value"), "Counter");

  const Json doc = s_->cdp.Call("DOM.getDocument", {}, page);
  const Json input = s_->cdp.Call("DOM.querySelector", {{"nodeId", doc["root"]["nodeId"]}, {"selector", "#pdf"}}, page);
  s_->cdp.Call("DOM.setFileInputFiles", {{"files", {QV_TEST_PAGE}}, {"nodeId", input["nodeId"]}}, page);
  browser::Evaluate(s_->cdp, page, "document.getElementById('print').click()");
  ASSERT_TRUE(s_->Await(page, "document.getElementById('print-state').textContent.startsWith('printed')", 90s))
      << s_->Text(page, "print-state") << "\n" << s_->Text(page, "log");
  // Followed to its end (the service's reasons vary with its timing).
  EXPECT_NE(s_->Text(page, "print-state").find(": job 1 completed"), std::string::npos) << s_->Text(page, "print-state");
  EXPECT_EQ(s_->counter->AwaitReceived(1, 30s), std::vector<std::string>{test::ReadFile(QV_TEST_PAGE)});
}

// Zero and Tare with a protocol's commands: the scale's acknowledgement, or
// its refusal as the host words it. The CSV lines have no such command.
TEST_F(Demo, ZeroAndTareShowTheScalesAnswer) {
  test::ScaleSim taking({"--tcp", "0", "--profile", "mt-sics", "--weights", "0"});
  test::ScaleSim refusing({"--tcp", "0", "--profile", "mt-sics", "--weights", "R0"});
  const struct {
    std::string scale_query, zero, tare;
  } cases[] = {
      {"&protocol=mt-sics&scale=" + std::to_string(taking.port()), "set to zero", "tared"},
      {"&protocol=mt-sics&scale=" + std::to_string(refusing.port()),
       "reply: scale refused to zero: above the zero range (Z +)",
       "reply: scale refused to tare: above the taring range (T +)"},
      {"", "reply: no command to zero this scale: set zeroString",
       "reply: no command to tare this scale: set tareString"},
  };
  for (const auto& c : cases) {
    const std::string page = s_->Open(s_->Url("http://127.0.0.1", c.scale_query));
    ASSERT_TRUE(s_->Await(page, "document.getElementById('host').textContent.startsWith('host: com.kestrane.quorvane')"));
    for (const auto& [button, shown] : {std::pair{"zero", c.zero}, std::pair{"tare", c.tare}}) {
      browser::Evaluate(s_->cdp, page, std::string("document.getElementById('") + button + "').click()");
      EXPECT_TRUE(s_->Await(page, "!document.getElementById('action-state').textContent.endsWith('…')"));
      EXPECT_EQ(s_->Text(page, "action-state"), shown) << c.scale_query << "\n" << s_->Text(page, "log");
    }
    s_->cdp.Call("Target.closeTarget", {{"targetId", s_->cdp.Call("Target.getTargetInfo", {}, page)["targetInfo"]["targetId"]}});
  }
}

// What the browser reports about the host reaches the page as an error
// value: no host registered, a host that does not allow the extension.
TEST_F(Demo, HostProblemsReachThePage) {
  const std::string manifest = s_->home / ".config/google-chrome/NativeMessagingHosts/com.kestrane.quorvane.json";
  const std::string original = test::ReadFile(manifest);
  std::string other = original;
  other.replace(other.find(kExtensionId), std::string(kExtensionId).size(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const struct {
    std::string content, shown;
  } cases[] = {
      {"", "host-not-found: Specified native messaging host not found. The native host com.kestrane.quorvane is not "
           "registered for this browser, or its manifest names a program that is not there (this extension, id " +
               std::string(kExtensionId) + ", is installed)"},
      {other, "host-forbidden: Access to the specified native messaging host is forbidden. The native host "
              "com.kestrane.quorvane does not allow this extension, id " + std::string(kExtensionId) +
                  " (chrome-extension://" + kExtensionId + "/). The ids it allows are the allowed_origins of its manifest"},
  };
  for (const auto& c : cases) {
    if (c.content.empty()) {
      fs::remove(manifest);
    } else {
      test::WriteFile(manifest, c.content);
    }
    const std::string page = s_->Open(s_->Url("http://127.0.0.1"));
    EXPECT_TRUE(s_->Await(page, "document.getElementById('host').classList.contains('error')"));
    EXPECT_EQ(s_->Text(page, "host").substr(0, c.shown.size()), c.shown);
    s_->cdp.Call("Target.closeTarget", {{"targetId", s_->cdp.Call("Target.getTargetInfo", {}, page)["targetInfo"]["targetId"]}});
  }
  test::WriteFile(manifest, original);
}

// A wrong extension id on an origin some extension accepts: Chrome's text,
// with the id and the origin, told apart from a host that is not there.
TEST_F(Demo, WrongIdIsToldApart) {
  std::string url = s_->Url("http://127.0.0.1");
  url.replace(url.find(kExtensionId), std::string(kExtensionId).size(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string page = s_->Open(url);
  ASSERT_TRUE(s_->Await(page, "document.getElementById('host').classList.contains('error')"));
  EXPECT_EQ(s_->Text(page, "host"),
            "unreachable: no extension with the id aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa answers http://127.0.0.1:" +
                std::to_string(s_->site_port) +
                " (Could not establish connection. Receiving end does not exist.): the id is wrong, or that "
                "extension is disabled or does not list http://127.0.0.1:" + std::to_string(s_->site_port) +
                " under externally_connectable. chrome://extensions shows the id of the installed Quorvane "
                "extension (an unpacked build and the store's copy have different ids)");
  s_->cdp.Call("Target.closeTarget", {{"targetId", s_->cdp.Call("Target.getTargetInfo", {}, page)["targetInfo"]["targetId"]}});
}

// The same page from an origin the extension does not list gets nothing.
TEST_F(Demo, OtherOriginIsRefused) {
  const std::string page = s_->Open(s_->Url("http://localhost"));
  ASSERT_TRUE(s_->Await(page, "document.getElementById('host').classList.contains('error')"));
  // The message names the page's origin and both causes.
  const std::string origin = "http://localhost:" + std::to_string(s_->site_port);
  EXPECT_EQ(s_->Text(page, "host"),
            "unreachable: the Quorvane extension is not reachable from this page: no extension in this browser accepts " +
                origin + ". Either the extension is not installed and enabled in this profile (see chrome://extensions), or " +
                origin + " is not among the web origins it allows (externally_connectable in its manifest.json, set when it "
                "is built by QUORVANE_WEB_ORIGINS)");
  EXPECT_EQ(browser::Evaluate(s_->cdp, page, "typeof chrome === 'undefined' || !chrome.runtime || !chrome.runtime.sendMessage"),
            true);
}

}  // namespace
}  // namespace qv
