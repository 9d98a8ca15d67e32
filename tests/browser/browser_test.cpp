// The host as Chrome uses it: headless Chromium with our test extension,
// the host registered by its own -i, commands sent from the extension page
// over the DevTools protocol. Run inside a loopback-only network namespace
// (see CMakeLists.txt); the scale simulator runs there too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "browser/chromium.h"
#include "camera/camera_fixture.h"
#include "printer/printer_fixture.h"
#include "tools/fake_onvif.h"
#include "tools/fake_responder.h"
#include "tools/veth_linux.h"
#include "support/support.h"

namespace qv {
namespace {

using browser::Cdp;
using browser::Evaluate;
using browser::kChromium;
using browser::LaunchChromium;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kHostName[] = "com.kestrane.quorvane";

// The id Chromium gives an extension: SHA-256 of its public key, first 32 hex
// digits mapped to a-p. Ours are fixed by the keys in the manifests.
constexpr char kAllowedId[] = "ndkfkkebdloopehnjcibbcpkdkpcnpng";
constexpr char kOtherId[] = "mogmjhmeiememhlmhdbigomaholgdabm";

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kChromium, X_OK) != 0) return;
    s_ = new Suite;
    s_->Start();
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (s_ == nullptr) GTEST_SKIP() << "Chromium is not installed (" << kChromium << ")";
  }
  void TearDown() override {
    if (HasFailure() && s_ != nullptr) s_->Dump();
  }

  struct Suite {
    test::TempDir home, bin_dir, other_ext;
    std::string host;  // the registered host binary
    std::string stderr_file = home / "browser-stderr.txt";
    pid_t pid = -1;
    Cdp cdp;
    std::string page;   // session of the allowed extension's page
    std::string other;  // session of the other extension's page
    std::unique_ptr<test::ScaleSim> serial, tcp, slow_tcp;
    camera::testing::Bytes small_image, large_image;
    std::unique_ptr<camera::testing::Lighttpd> cameras;
    std::unique_ptr<printer::testing::IppPrinter> printer;
    std::unique_ptr<printer::testing::FakeResponder> responder;
    std::unique_ptr<camera::testing::FakeOnvif> onvif;

    std::string UserDataDir() const { return home / ".config/google-chrome"; }

    proc::Outcome Register(const std::string& word) {
      test::HostRun r;
      r.bin = host;
      r.args = {word};
      r.cwd = bin_dir.path();
      r.env_set = {"HOME=" + home.path()};
      r.uid = test::kNobody;  // an ordinary user gets the per-user location
      return test::RunHost(r);
    }

    void Start() {
      host = test::CopyHost(bin_dir.path());
      auto r = Register("-i");
      if (r.status != 0) throw std::runtime_error("quorvane -i failed: " + r.err);

      // The second extension: the same pages under another key, so another id.
      fs::copy(QV_EXTENSION_DIR, other_ext.path(), fs::copy_options::recursive);
      Json manifest = Json::parse(test::ReadFile(other_ext / "manifest.json"));
      std::string key = test::ReadFile(QV_OTHER_KEY_FILE);
      while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
      manifest["key"] = key;
      test::WriteFile(other_ext / "manifest.json", manifest.dump(2));

      serial = std::make_unique<test::ScaleSim>(
          std::vector<std::string>{"--pty", "--profile", "demand", "--weights", "1234"});
      tcp = std::make_unique<test::ScaleSim>(
          std::vector<std::string>{"--tcp", "0", "--profile", "csv", "--weights", "1234"});
      slow_tcp = std::make_unique<test::ScaleSim>(std::vector<std::string>{
          "--tcp", "0", "--profile", "csv", "--weights", "-120", "--interval", "5000"});
      small_image = camera::testing::MakeJpeg({.width = 320, .height = 240});
      large_image = camera::testing::MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60});
      printer = std::make_unique<printer::testing::IppPrinter>();
      // A veth pair with both ends here gives multicast a link to run on
      // (loopback has none); a scripted responder answers on one end.
      if (Error e = proc::VethPairHere("qva", "qvb", "10.98.0")) throw std::runtime_error(e.message());
      responder = std::make_unique<printer::testing::FakeResponder>("qvb");
      responder->OnQuestion(
          {{printer::testing::Announcement("Office Printer", "office.local", 631, {"rp=ipp/print"}, "10.98.0.2")},
           {printer::testing::Announcement("Back Room", "back.local", 8631, {}, "10.98.0.2")}});
      // An ONVIF camera on the same link, answering the discovery probe.
      camera::testing::OnvifConfig onvifConfig;
      onvifConfig.host = "10.98.0.2";
      onvifConfig.interface = "qvb";
      onvifConfig.profiles = {{"main", "MainStream", "JPEG", 320, 240}};
      onvifConfig.snapshot = small_image;
      onvif = std::make_unique<camera::testing::FakeOnvif>(onvifConfig);
      cameras = std::make_unique<camera::testing::Lighttpd>(
          std::map<std::string, camera::testing::Bytes>{{"small.jpg", small_image}, {"large.jpg", large_image}});

      Launch();
      page = OpenPage(kAllowedId);
      other = OpenPage(kOtherId);
    }

    void Launch() {
      const std::string exts = std::string(QV_EXTENSION_DIR) + "," + other_ext.path();
      pid = LaunchChromium({"--load-extension=" + exts, "--disable-extensions-except=" + exts}, UserDataDir(),
                           stderr_file, cdp);
    }

    // Opens an extension's page and waits until its helpers are defined.
    std::string OpenPage(const std::string& id) {
      const Json target =
          cdp.Call("Target.createTarget", {{"url", "chrome-extension://" + id + "/page.html"}});
      const Json attached = cdp.Call("Target.attachToTarget",
                                     {{"targetId", target["targetId"]}, {"flatten", true}});
      const std::string session = attached["sessionId"];
      for (int i = 0; i < 200; ++i) {
        if (Eval(session, "typeof window.sendNative") == "function") return session;
        std::this_thread::sleep_for(50ms);
      }
      throw std::runtime_error("the page of extension " + id + " did not load");
    }

    Json Eval(const std::string& session, const std::string& expr) { return Evaluate(cdp, session, expr); }

    void Dump() {
      std::fprintf(stderr, "---- browser stderr ----\n%s\n---- host log ----\n%s\n",
                   test::ReadFile(stderr_file).c_str(),
                   test::ReadFile(bin_dir / "kestrane-scale-log.txt").c_str());
    }

    ~Suite() {
      if (pid > 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  };

  // What the extension page receives for one message sent with sendNativeMessage.
  static Json Send(const std::string& session, const Json& message) {
    return s_->Eval(session, "sendNative(" + message.dump() + ")");
  }

  static Suite* s_;
};

Browser::Suite* Browser::s_ = nullptr;

Json Reply(const std::string& json_text) { return Json{{"reply", Json::parse(json_text)}}; }

TEST_F(Browser, CommandsFromTheExtensionPage) {
  const std::string serial = s_->serial->path();
  const std::string tcp_port = std::to_string(s_->tcp->port());
  const std::string slow_port = std::to_string(s_->slow_tcp->port());
  const std::string host_path = fs::canonical(s_->host).string();
  const std::string weight_1234 =
      R"({"weight":1234,"assumedDecimal":2,"motionDetected":false,"toleranceFailed":false,)"
      R"("grossModeViolation":false,"weightError":null})";
  // One row per command: the message the page sends, and what it receives.
  const struct {
    std::string request;
    Json expected;
  } rows[] = {
      {R"({"command":"ping"})", Reply(R"({"command":"ping","responseData":"pong"})")},
      {R"({"command":"Version"})",
       Reply(R"({"command":"Version","responseData":{"name":"com.kestrane.quorvane",)"
             R"("description":"com.kestrane.quorvane","path":")" + host_path +
             R"(","type":"stdio","allowed_origins":)" +
             Json(std::vector<std::string>{QV_ALLOWED_ORIGINS}).dump() + "}}")},
      {R"({"command":"GetPrinterTypes"})",
       Reply(R"({"command":"GetPrinterTypes","responseData":{"types":["IPP","RAW","DIRECT"]}})")},
      {R"({"command":"GetPorts","requestData":{"type":"IP"}})",
       Reply(R"({"command":"GetPorts","responseData":{"ports":[]}})")},
      {R"({"command":"GetWeight","requestData":{"type":"SERIAL","portName":")" + serial +
           R"(","demandString":"W","packetStartChar":2,"weightLength":6,"motionChar":"?",)"
           R"("assumedDecimal":2,"processTimeout":5000}})",
       Reply(R"({"command":"GetWeight","responseData":)" + weight_1234 + "}")},
      {R"({"command":"GetWeight","requestData":{"type":"IP","hostname":"127.0.0.1","portNo":)" +
           tcp_port + R"(,"weightPosition":6,"weightLength":7,"motionChar":"US",)"
           R"("grossModeString":"GS","assumedDecimal":2,"processTimeout":5000}})",
       Reply(R"({"command":"GetWeight","responseData":)" + weight_1234 + "}")},
      {R"({"command":"GetDebugData","requestData":{"type":"IP","hostname":"127.0.0.1","portNo":)" +
           slow_port + R"(,"weightPosition":6,"weightLength":7,"processTimeout":3000}})",
       Reply(R"({"command":"GetDebugData","responseData":{"fullBuffer":"ST,GS,-000120kg\r\n",)"
             R"("packet":"-000120","weightString":"-120","weightError":null}})")},
      {R"({"command":"GetWeight"})",
       Reply(R"({"command":"GetWeight","error":"unexpected end of JSON input","responseData":null})")},
      {R"({"command":"CaptureImage","requestData":{"url":")" + s_->cameras->Url("/sha256/small.jpg") +
           R"(","name":"door","authType":2,"username":")" + camera::testing::kUser +
           R"(","password":")" + camera::testing::kPassword + R"(","timeout":10}})",
       Reply(R"({"command":"CaptureImage","responseData":{"cameraName":"door","imageData":")" +
             base64::Encode(s_->small_image.data(), s_->small_image.size()) + R"("}})")},
      {R"({"command":"NoSuchCommand"})",
       Reply(R"({"command":"NoSuchCommand","error":"Unknown Command","responseData":null})")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Send(s_->page, Json::parse(row.request)), row.expected) << row.request;
  }

  // The serial port list is whatever this machine has: the same as the host
  // gives when started by hand.
  auto direct = test::RunHost({.input = proc::Frame(R"({"command":"GetPorts","requestData":{"type":"SERIAL"}})"),
                               .cwd = s_->bin_dir.path()});
  ASSERT_EQ(proc::SplitFrames(direct.out).size(), 1u);
  EXPECT_EQ(Send(s_->page, Json::parse(R"({"command":"GetPorts","requestData":{"type":"SERIAL"}})")),
            Json({{"reply", Json::parse(proc::SplitFrames(direct.out)[0])}}));
}

// Six cameras of nearly 200 KB each: the reply still reaches the page whole.
TEST_F(Browser, ManyLargeImagesArriveWhole) {
  Json cameras = Json::array();
  for (int i = 0; i < 6; ++i) {
    cameras.push_back({{"url", s_->cameras->Url("/strong/large.jpg")}, {"name", "cam" + std::to_string(i)},
                       {"authType", 2}, {"username", camera::testing::kUser},
                       {"password", camera::testing::kPassword}});
  }
  const Json got = Send(s_->page, {{"command", "CaptureImages"}, {"requestData", {{"cameras", cameras}}}});
  ASSERT_TRUE(got.contains("reply")) << got.dump().substr(0, 500);
  const Json& list = got["reply"]["responseData"];
  ASSERT_EQ(list.size(), 6u);
  for (const auto& e : list) {
    EXPECT_EQ(e["hasError"], false);
    EXPECT_GT(e["imageData"].get<std::string>().size(), 100000u);
  }
}

// A document from the page reaches the real printer program as it was sent.
TEST_F(Browser, PrintDocumentReachesThePrinter) {
  const std::string pdf = "%PDF-1.4\n% sent from the page\n%%EOF\n";
  const Json got = Send(s_->page, {{"command", "PrintDocument"},
                                   {"requestData",
                                    {{"config", {{"type", "IPP"}, {"uri", "localhost"}, {"port", s_->printer->port()}}},
                                     {"content", base64::Encode(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size())},
                                     {"name", "ticket"},
                                     {"mimeType", "application/pdf"}}}});
  EXPECT_EQ(got, Reply(R"({"command":"PrintDocument","responseData":{}})"));
  EXPECT_EQ(s_->printer->Received(), std::vector<std::string>{pdf});
}

// A print followed to its end, then the printer's state, from the page: the
// printer program completes the job, and reports itself idle afterwards.
TEST_F(Browser, FollowedPrintAndPrinterStatus) {
  const Json config = {{"type", "IPP"}, {"uri", "localhost"}, {"port", s_->printer->port()}};
  const std::string pdf = "%PDF-1.4\n% followed from the page\n%%EOF\n";
  const std::size_t before = s_->printer->Received().size();
  const Json printed = Send(s_->page, {{"command", "PrintDocument"},
                                       {"requestData",
                                        {{"config", config},
                                         {"content", base64::Encode(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size())},
                                         {"name", "followed"},
                                         {"mimeType", "application/pdf"},
                                         {"options", {{"copies", 2}}},
                                         {"waitSeconds", 30}}}});
  ASSERT_TRUE(printed.contains("reply")) << printed.dump();
  const Json& job = printed["reply"];
  EXPECT_EQ(job["command"], "PrintDocument");
  EXPECT_FALSE(job.contains("error")) << job.dump();
  ASSERT_TRUE(job["responseData"].is_object()) << job.dump();
  EXPECT_TRUE(job["responseData"]["jobId"].is_number_integer() && job["responseData"]["jobId"].get<int>() > 0)
      << job.dump();
  EXPECT_EQ(job["responseData"]["state"], "completed") << job.dump();
  EXPECT_EQ(job["responseData"]["stateReasons"], Json::array({"job-completed-successfully"})) << job.dump();
  const auto received = s_->printer->Received();
  ASSERT_EQ(received.size(), before + 1);
  EXPECT_EQ(received.back(), pdf);

  // The printer may say "processing" a moment after the job's end (bounded).
  Json info;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    info = Send(s_->page, {{"command", "GetPrinterInfo"}, {"requestData", {{"config", config}}}});
    if (info.value("reply", Json()).value("responseData", Json()).value("state", Json()) != "processing") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(info.contains("reply")) << info.dump();
  EXPECT_EQ(info["reply"]["command"], "GetPrinterInfo");
  EXPECT_FALSE(info["reply"].contains("error")) << info.dump();
  const Json& status = info["reply"]["responseData"];
  EXPECT_EQ(status["state"], "idle") << info.dump();
  EXPECT_EQ(status["stateReasons"], Json::array()) << info.dump();
  EXPECT_EQ(status["makeAndModel"], "Example Printer") << info.dump();
  EXPECT_EQ(status["acceptingJobs"], true) << info.dump();
  EXPECT_EQ(status["queuedJobs"], 0) << info.dump();
  EXPECT_EQ(status["mediaReady"], Json::parse(R"(["na_letter_8.5x11in","na_number-10_4.125x9.5in"])")) << info.dump();
}

// A search over a port: every printer as its own message, then the final
// reply, then the host ends.
TEST_F(Browser, GetPrintersOverAPort) {
  const Json got = s_->Eval(s_->page, R"(connectNative({command: "GetPrinters", requestData: {type: "IPP", timeout: 2}}))");
  EXPECT_EQ(got["replies"], Json::parse(R"([
    {"command":"GetPrinters","responseData":{"type":"IPP","uri":"office.local.","name":"Office Printer","port":631,"additionalInfo":["rp=ipp/print"]}},
    {"command":"GetPrinters","responseData":{"type":"IPP","uri":"back.local.","name":"Back Room","port":8631}},
    {"command":"GetPrinters","responseData":null}])"));
  EXPECT_EQ(got["error"], "Native host has exited.");
}

// A page finds a camera, takes a snapshot from the address found and shows it.
TEST_F(Browser, FindsACameraAndShowsItsSnapshot) {
  const Json got = s_->Eval(s_->page, R"(connectNative({command: "GetCameras", requestData: {timeout: 2}}))");
  ASSERT_EQ(got["replies"].size(), 2u) << got.dump();
  const Json camera = got["replies"][0]["responseData"];
  EXPECT_EQ(camera["model"], "Cam 1");
  EXPECT_EQ(got["replies"][1], Json::parse(R"({"command":"GetCameras","responseData":null})"));
  const std::string url = camera["profiles"][0]["snapshotUrl"];
  EXPECT_EQ(url.rfind("http://10.98.0.2:", 0), 0u) << url;
  const Json shown = s_->Eval(s_->page, R"((async () => {
    const r = await sendNative({command: "CaptureImage", requestData: {url: )" + Json(url).dump() + R"(, name: "found"}});
    const img = document.createElement("img");
    document.body.append(img);
    await new Promise((ok, fail) => { img.onload = ok; img.onerror = fail; img.src = "data:image/jpeg;base64," + r.reply.responseData.imageData; });
    return img.naturalWidth + "x" + img.naturalHeight;
  })())");
  EXPECT_EQ(shown, "320x240");
}

TEST_F(Browser, PortReceivesEveryReply) {
  const Json got = s_->Eval(s_->page, R"(connectNative({command: "ping"}))");
  EXPECT_EQ(got["replies"], Json::parse(R"([{"command":"ping","responseData":"pong"}])"));
  EXPECT_EQ(got["error"], "Native host has exited.");
}

// A watch over a port: a reading whenever the scale's weight changes, for as
// long as the page keeps the port; closing it lets the host go, so the
// serial port (opened for exclusive use) is free again at once.
TEST_F(Browser, WatchWeightUntilThePageLetsGo) {
  test::ScaleSim scale({"--pty", "--profile", "cas", "--weights", "1000,1000,1000,2000,2000,2000", "--then",
                        "repeat", "--interval", "100"});
  const Json config = {{"type", "SERIAL"}, {"portName", scale.path()}, {"protocol", "cas"}};
  ASSERT_EQ(s_->Eval(s_->page, "startWatch('w', " + Json{{"command", "WatchWeight"}, {"requestData", config}}.dump() + ")"),
            true);
  // Every reply so far, once both weights have come (bounded).
  Json replies;
  const auto has = [&](int weight) {
    return std::any_of(replies.begin(), replies.end(),
                       [&](const Json& m) { return m.value("responseData", Json()).value("weight", Json()) == weight; });
  };
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    replies = s_->Eval(s_->page, "watches.w.replies");
    if (has(1000) && has(2000)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(has(1000) && has(2000)) << replies.dump();
  EXPECT_EQ(s_->Eval(s_->page, "watches.w.error === undefined"), true) << "the watch ended by itself";
  // The first packet, then the second that agrees with it.
  ASSERT_GE(replies.size(), 3u) << replies.dump();
  EXPECT_EQ(replies[0]["responseData"], Json::parse(R"({"weight":1000,"assumedDecimal":0,"motionDetected":false,)"
                                                    R"("stable":false,"unit":"kg"})"));
  EXPECT_EQ(replies[1]["responseData"], Json::parse(R"({"weight":1000,"assumedDecimal":0,"motionDetected":false,)"
                                                    R"("stable":true,"unit":"kg"})"));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i]["command"], "WatchWeight") << replies.dump();
    ASSERT_FALSE(replies[i].contains("error")) << replies.dump();
    // A reading only when it changes (the scale repeats each weight three times).
    if (i > 0) {
      EXPECT_NE(replies[i]["responseData"], replies[i - 1]["responseData"]) << replies.dump();
    }
  }

  // While the watch holds the port, nobody else gets it; once the page lets
  // go, the host closes it and ends.
  const Json weigh = {{"command", "GetWeight"},
                      {"requestData", {{"type", "SERIAL"}, {"portName", scale.path()}, {"protocol", "cas"},
                                       {"processTimeout", 2000}}}};
  Json got = Send(s_->page, weigh);
  EXPECT_TRUE(got["reply"].contains("error")) << got.dump();
  ASSERT_EQ(s_->Eval(s_->page, "stopWatch('w')"), true);
  const auto stopped = std::chrono::steady_clock::now();
  for (auto until = stopped + 5s; std::chrono::steady_clock::now() < until;) {
    got = Send(s_->page, weigh);
    if (got.contains("reply") && !got["reply"].contains("error") && got["reply"]["responseData"]["weight"].is_number()) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(got["reply"]["responseData"]["weight"].is_number()) << got.dump();
  EXPECT_EQ(got["reply"]["responseData"]["unit"], "kg") << got.dump();
  std::fprintf(stderr, "the port was free again %lld ms after the page let go\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - stopped).count()));
}

TEST_F(Browser, OtherExtensionIsForbidden) {
  EXPECT_EQ(Send(s_->other, Json{{"command", "ping"}}),
            Json({{"error", "Access to the specified native messaging host is forbidden."}}));
}

// Last: takes the registration away.
TEST_F(Browser, UninstalledHostIsNotFound) {
  const std::string manifest = s_->UserDataDir() + "/NativeMessagingHosts/" + kHostName + ".json";
  ASSERT_TRUE(test::Exists(manifest));
  EXPECT_EQ(s_->Register("-u").status, 0);
  EXPECT_FALSE(test::Exists(manifest));
  EXPECT_EQ(Send(s_->page, Json{{"command", "ping"}}),
            Json({{"error", "Specified native messaging host not found."}}));
}

}  // namespace
}  // namespace qv
