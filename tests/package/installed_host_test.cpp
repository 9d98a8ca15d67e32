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
#include <nlohmann/json.hpp>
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

}  // namespace
}  // namespace qv
