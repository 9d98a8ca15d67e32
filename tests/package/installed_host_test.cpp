// The installed Debian package as a browser uses it: headless Chromium with
// the test extension, a fresh profile holding no manifest of its own, finds
// the host through the package's system-wide manifest and reaches the
// installed binary, whose log lines land in the log folder of the user that
// runs the browser (here root, with XDG_STATE_HOME set by the package test).
// Runs only when QV_INSTALLED_HOST names the installed host (set by
// tests/package/package_test.sh, which installs the package first); inside
// a loopback-only network namespace like the browser suite.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "browser/chromium.h"
#include "support/support.h"

namespace qv {
namespace {

using browser::Cdp;
using browser::Evaluate;
using browser::kChromium;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kTestOrigin[] = "chrome-extension://ndkfkkebdloopehnjcibbcpkdkpcnpng/";
constexpr char kChromiumManifest[] = "/etc/chromium/native-messaging-hosts/com.kestrane.quorvane.json";

TEST(InstalledHost, ChromiumReachesItThroughTheSystemWideManifest) {
  const char* installed = std::getenv("QV_INSTALLED_HOST");
  if (installed == nullptr) GTEST_SKIP() << "QV_INSTALLED_HOST is not set (tests/package/package_test.sh sets it)";
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is needed";
  const std::string host = installed;
  const char* state = std::getenv("XDG_STATE_HOME");
  ASSERT_NE(state, nullptr) << "XDG_STATE_HOME is not set (tests/package/package_test.sh sets it)";
  const std::string log = std::string(state) + "/quorvane/kestrane-scale-log.txt";
  const std::size_t log_before = test::ReadFile(log).size();

  test::TempDir profile;
  ASSERT_FALSE(fs::exists(profile / "NativeMessagingHosts"));
  Cdp cdp;
  const std::string ext = std::string("--load-extension=") + QV_EXTENSION_DIR;
  const std::string only = std::string("--disable-extensions-except=") + QV_EXTENSION_DIR;
  const pid_t pid = browser::LaunchChromium({ext, only}, profile.path(), profile / "stderr.txt", cdp);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  const Json target = cdp.Call("Target.createTarget",
                               {{"url", std::string(kTestOrigin) + "page.html"}});
  const std::string session =
      cdp.Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
  bool loaded = false;
  for (int i = 0; i < 200 && !loaded; ++i) {
    loaded = Evaluate(cdp, session, "typeof window.sendNative") == "function";
    if (!loaded) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(loaded) << "the test extension's page did not load:\n" << test::ReadFile(profile / "stderr.txt");

  EXPECT_EQ(Evaluate(cdp, session, R"(sendNative({command: "ping"}))"),
            Json::parse(R"({"reply":{"command":"ping","responseData":"pong"}})"))
      << test::ReadFile(profile / "stderr.txt");
  // The Version reply is the installed host's identity: the manifest the
  // package registered, naming the installed path and allowing the test
  // extension.
  const Json version = Evaluate(cdp, session, R"(sendNative({command: "Version"}))");
  ASSERT_TRUE(version.contains("reply")) << version.dump();
  const Json identity = version["reply"]["responseData"];
  EXPECT_EQ(identity["path"], host);
  EXPECT_EQ(identity["type"], "stdio");
  EXPECT_NE(std::find(identity["allowed_origins"].begin(), identity["allowed_origins"].end(), kTestOrigin),
            identity["allowed_origins"].end());
  EXPECT_EQ(identity, Json::parse(test::ReadFile(kChromiumManifest)));

  // Both launches logged in the user's own folder, none in the host's.
  EXPECT_FALSE(fs::exists(fs::path(host).parent_path() / "kestrane-scale-log.txt"));
  const std::string appended = test::ReadFile(log).substr(log_before);
  EXPECT_NE(appended.find("msg=\"Parsing Command\" command=ping"), std::string::npos) << appended;
  EXPECT_NE(appended.find("msg=\"Parsing Command\" command=Version"), std::string::npos) << appended;
}

// Managed like a desk in a company: no extension flag, nothing but the
// policy in /etc/chromium/policies/managed/ (a private mount namespace's,
// set up by tests/package/package_test.sh) naming the signed CRX on a
// loopback web server. The browser installs the extension by itself, a page
// on an origin it lists reaches the installed host through the client;
// a policy that blocks every host is reported as such at once; a newer CRX
// served is installed at the next start.
//
// QV_FLEET_WWW: the web server's folder, quorvane/ holding the CRX and
// update.xml; QV_FLEET_NEXT: a newer CRX and its update.xml; QV_FLEET_POLICY:
// the policy scripts/package-fleet wrote; QV_POLICY_DIR: where Chromium reads
// managed policies; QV_FLEET_VERSION: the host's version.
class Desk {
 public:
  explicit Desk(std::string profile) : profile_(std::move(profile)) {}
  ~Desk() { Kill(); }

  void Start() {
    cdp_ = std::make_unique<Cdp>();
    pid_ = browser::LaunchChromium({}, profile_, profile_ + "/stderr-" + std::to_string(++starts_) + ".txt", *cdp_,
                                   /*extension_updates=*/true);
  }
  // Closes the browser as a person would, so that it keeps what it installed.
  void Stop() {
    try {
      cdp_->Call("Browser.close", Json::object(), "", 5s);
    } catch (const std::exception&) {
      // it may go before it answers
    }
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      else std::this_thread::sleep_for(50ms);
    }
    Kill();
  }
  Cdp& cdp() { return *cdp_; }
  std::string Stderr() const { return test::ReadFile(profile_ + "/stderr-" + std::to_string(starts_) + ".txt"); }

  // Waits (bounded) until the extension `id` runs its service worker.
  bool AwaitExtension(const std::string& id, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const Json targets = cdp_->Call("Target.getTargets");
      for (const Json& t : targets["targetInfos"]) {
        if (t.value("type", "") == "service_worker" &&
            t.value("url", "").starts_with("chrome-extension://" + id + "/")) {
          return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // What the profile records of the extension `id` (its settings in the
  // Preferences file: "manifest", "path", "location"); null before it is
  // recorded. The browser lets no debugger into a force-installed
  // extension's pages, so this is where its version is read.
  Json Installed(const std::string& id) const {
    try {
      const Json prefs = Json::parse(test::ReadFile(profile_ + "/Default/Preferences"));
      return prefs.at("extensions").at("settings").at(id);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // Waits (bounded) until the profile records version `version` of `id`.
  bool AwaitInstalled(const std::string& id, const std::string& version, std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const Json record = Installed(id);
      if (record.is_object() && record.contains("manifest") && record["manifest"].value("version", "") == version) {
        return true;
      }
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  std::string Open(const std::string& url) {
    const Json target = cdp_->Call("Target.createTarget", {{"url", url}});
    return cdp_->Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}})["sessionId"];
  }
  void Close(const std::string& session) {
    cdp_->Call("Target.closeTarget",
               {{"targetId", cdp_->Call("Target.getTargetInfo", {}, session)["targetInfo"]["targetId"]}});
  }

 private:
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string profile_;
  std::unique_ptr<Cdp> cdp_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

TEST(InstalledHost, ManagedBrowserInstallsTheExtensionAndReachesTheHost) {
  const char* www_env = std::getenv("QV_FLEET_WWW");
  if (www_env == nullptr) GTEST_SKIP() << "QV_FLEET_WWW is not set (tests/package/package_test.sh sets it)";
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is needed";
  const fs::path www = www_env;
  const fs::path next = std::getenv("QV_FLEET_NEXT");
  const fs::path policy_dir = std::getenv("QV_POLICY_DIR");
  const std::string host_version = std::getenv("QV_FLEET_VERSION");
  const std::string host = std::getenv("QV_INSTALLED_HOST");
  const Json policy = Json::parse(test::ReadFile(std::getenv("QV_FLEET_POLICY")));

  // The id and the server from the policy itself: "<id>;http://127.0.0.1:<port>/…/update.xml".
  const std::string forced = policy["ExtensionInstallForcelist"][0];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(forced, m, std::regex(R"(([a-p]{32});http://127\.0\.0\.1:(\d+)/.*update\.xml)")))
      << forced;
  const std::string id = m[1], port = m[2];
  // The version an update.xml offers.
  auto offered = [](const fs::path& dir) {
    const std::string xml = test::ReadFile(dir / "update.xml");
    std::smatch v;
    return std::regex_search(xml, v, std::regex(R"re(<updatecheck [^>]*version="([^"]+)")re")) ? v[1].str() : "";
  };
  const std::string first_version = offered(www / "quorvane");
  ASSERT_FALSE(first_version.empty());

  // The site: a page that loads the client, beside the extension's files.
  fs::create_directories(www / "site");
  fs::create_directories(www / "client");
  fs::copy_file(std::string(QV_CLIENT_DIR) + "/quorvane.js", www / "client/quorvane.js",
                fs::copy_options::overwrite_existing);
  test::WriteFile(www / "site/index.html",
                  "<!doctype html><title>station</title><script type=\"module\">"
                  "import { Quorvane } from \"/client/quorvane.js\"; window.Quorvane = Quorvane;</script>\n");
  test::TempDir conf;
  test::WriteFile(conf / "site.conf",
                  "server.document-root = \"" + www.string() + "\"\nserver.bind = \"127.0.0.1\"\n"
                  "server.port = " + port + "\nserver.errorlog = \"" + (conf / "error.log") + "\"\n"
                  "mimetype.assign = (\".html\" => \"text/html\", \".js\" => \"text/javascript\", "
                  "\".xml\" => \"text/xml\", \".crx\" => \"application/x-chrome-extension\")\n");
  auto site = proc::Spawn({.argv = {"/usr/sbin/lighttpd", "-D", "-f", conf / "site.conf"}});
  ASSERT_TRUE(site.ok()) << site.error.message();
  struct StopSite {
    proc::Child& child;
    ~StopSite() { test::Stop(child); }
  } stop_site{site.value};
  for (int i = 0; i < 200 && !test::Listening(std::stoi(port)); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(test::Listening(std::stoi(port))) << test::ReadFile(conf / "error.log");

  test::ScaleSim scale({"--tcp", "0", "--profile", "csv", "--weights", "1234"});
  const std::string page_url = "http://127.0.0.1:" + port + "/site/index.html";
  auto open_page = [&](Desk& desk) {
    const std::string session = desk.Open(page_url);
    bool loaded = false;
    for (int i = 0; i < 200 && !loaded; ++i) {
      try {
        loaded = Evaluate(desk.cdp(), session, "typeof window.Quorvane") == "function";
      } catch (const std::exception&) {
      }
      if (!loaded) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(loaded) << "the page did not load the client";
    return session;
  };
  const std::string scale_config = "{type: 'IP', hostname: '127.0.0.1', portNo: " + std::to_string(scale.port()) +
                                   ", processTimeout: 5000, packetStartChar: 10, packetEndChar: 13, "
                                   "weightPosition: 6, weightLength: 7, motionChar: 'US'}";
  // ping, Version, HostVersion (required at least the host's own) and a
  // weight, through the client; or the first error as {kind, error}.
  const std::string station =
      "(async () => { const q = new Quorvane('" + id + "', {timeoutMs: 20000, minHostVersion: '" + host_version +
      "'}); return {ping: await q.ping(), version: await q.version(), hostVersion: await q.hostVersion(), "
      "weight: await q.getWeight(" + scale_config + ")}; })().catch((e) => ({kind: e.kind, error: e.message}))";

  test::TempDir profile;
  const fs::path profile_extensions = fs::path(profile.path()) / "Default/Extensions";
  Desk desk(profile.path());
  const fs::path placed = policy_dir / "quorvane.json";
  test::WriteFile(placed, policy.dump());

  // 1. A fresh profile, the policy alone: installed, and the host answers.
  desk.Start();
  ASSERT_TRUE(desk.AwaitExtension(id)) << "the policy did not install the extension:\n" << desk.Stderr();
  ASSERT_TRUE(desk.AwaitInstalled(id, first_version)) << desk.Installed(id).dump();
  // Installed as a policy's download (the browser's location 7,
  // EXTERNAL_POLICY_DOWNLOAD), from the folder the record names.
  EXPECT_EQ(desk.Installed(id)["location"], 7) << desk.Installed(id).dump();
  EXPECT_TRUE(fs::exists(profile_extensions / desk.Installed(id).value("path", "?")));
  {
    const std::string page = open_page(desk);
    const Json got = Evaluate(desk.cdp(), page, station);
    ASSERT_FALSE(got.contains("error")) << got.dump() << "\n" << desk.Stderr();
    EXPECT_EQ(got["ping"], "pong");
    EXPECT_EQ(got["version"]["path"], host);
    const Json& origins = got["version"]["allowed_origins"];
    EXPECT_TRUE(std::find(origins.begin(), origins.end(), "chrome-extension://" + id + "/") != origins.end())
        << "the host does not allow the CRX's id: " << got.dump();
    EXPECT_EQ(got["hostVersion"], host_version);
    EXPECT_EQ(got["weight"]["weight"], 1234) << got.dump();
  }
  desk.Stop();

  // 2. Every host blocked and ours not allowed: the page is told so, as its
  // own kind (not "timeout": the browser refuses at once).
  Json blocking = policy;
  blocking.erase("NativeMessagingAllowlist");
  blocking["NativeMessagingBlocklist"] = Json::array({"*"});
  test::WriteFile(placed, blocking.dump());
  desk.Start();
  ASSERT_TRUE(desk.AwaitExtension(id)) << desk.Stderr();
  {
    const std::string page = open_page(desk);
    const Json got = Evaluate(desk.cdp(), page,
                              "new Quorvane('" + id + "', {timeoutMs: 60000}).ping().then((r) => ({reply: r}), "
                              "(e) => ({kind: e.kind, error: e.message}))");
    // Chrome's text first, then what the administrator changes.
    EXPECT_EQ(got.value("kind", ""), "host-blocked") << got.dump();
    EXPECT_TRUE(got.value("error", "").starts_with(
        "Access to the native messaging host was disabled by the system administrator. "))
        << got.dump();
    EXPECT_NE(got.value("error", "").find("NativeMessagingAllowlist"), std::string::npos) << got.dump();
  }
  desk.Stop();

  // 3. A newer CRX on the server: the next start installs it, and the page
  // still reaches the host.
  test::WriteFile(placed, policy.dump());
  for (const auto& entry : fs::directory_iterator(next)) {
    fs::copy_file(entry.path(), www / "quorvane" / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  const std::string next_version = offered(next);
  ASSERT_NE(next_version, first_version);
  desk.Start();
  ASSERT_TRUE(desk.AwaitExtension(id)) << desk.Stderr();
  EXPECT_TRUE(desk.AwaitInstalled(id, next_version))
      << "the newer CRX was not installed at the start: " << desk.Installed(id).dump() << "\n" << desk.Stderr();
  EXPECT_TRUE(fs::exists(profile_extensions / desk.Installed(id).value("path", "?")));
  ASSERT_TRUE(desk.AwaitExtension(id)) << desk.Stderr();
  {
    const std::string page = open_page(desk);
    const Json got = Evaluate(desk.cdp(), page, station);
    EXPECT_EQ(got.value("ping", ""), "pong") << got.dump();
  }
  desk.Stop();
}

}  // namespace
}  // namespace qv
