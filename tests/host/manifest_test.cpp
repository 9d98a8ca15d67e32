/*
 * Tests registering the host with the browser, both through swapped-in filesystem hooks and by
 * running the built program. The ManifestHooks fixture replaces mkdirAll, writeFile, removeFile
 * and onlyRootCanChange with recorders that append to calls_, so Install and Uninstall are judged
 * by the order of their calls, the bytes written and the errors passed back. TearDown restores the
 * saved hooks. The Registration fixture runs a copy of the host as an unprivileged user, with its
 * own HOME and working folder, and reads back the manifest file and the log that the host writes
 * in that folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"
#include "host/host.h"
#include "host/platform.h"
#include "support/support.h"

namespace qv::host {
namespace {

using test::TempDir;

// The manifest as the build's list of allowed origins makes it (every one of
// them, in order; the test build allows the test extension and the
// companion extension built with the development key).
std::string ManifestFor(const std::string& path) {
  // Builds the text Install is expected to write. Origins are joined as quoted strings, each on
  // its own line indented four spaces, with commas between them; origins a and b give "\n
  // \"a\",\n    \"b\"" and a closing "\n  ]\n}", while an empty list closes as "[]".
  std::string origins;
  for (const std::string& o : std::vector<std::string>{QV_ALLOWED_ORIGINS}) {
    origins += (origins.empty() ? "\n    \"" : ",\n    \"") + o + "\"";
  }
  return "{\n  \"name\": \"com.kestrane.quorvane\",\n  \"description\": \"com.kestrane.quorvane\",\n"
         "  \"path\": \"" + path + "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [" + origins +
         (origins.empty() ? "]\n}" : "\n  ]\n}");
}

class ManifestHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole hook set is saved before any hook is replaced, because the recorders capture this;
    // leaving them installed would point later tests at a destroyed fixture.
    saved_ = Hooks();
    Hooks().mkdirAll = [this](const std::string& d, mode_t m) {
      calls_.push_back("mkdir " + d + " " + std::to_string(m));
      return mkdir_err_;
    };
    Hooks().writeFile = [this](const std::string& p, std::string_view data, mode_t m) {
      calls_.push_back("write " + p + " " + std::to_string(m));
      written_ = data;
      // A default-constructed Error is success here, since InstallWritesIndentedIdentity asserts
      // that Install returns ok.
      return Error();
    };
    Hooks().removeFile = [this](const std::string& p) {
      calls_.push_back("remove " + p);
      // Removal always fails, so the uninstall tests see the failure path while the outcome is
      // still logged.
      return Error::New("remove " + p + ": no such file or directory");
    };
    Hooks().onlyRootCanChange = [this](const std::string& p) {
      calls_.push_back("check " + p);
      return check_err_;
    };
  }
  void TearDown() override { Hooks() = saved_; }

  FsHooks saved_;
  std::vector<std::string> calls_;
  std::string written_;
  Error mkdir_err_;
  Error check_err_;
};

TEST_F(ManifestHooks, InstallWritesIndentedIdentity) {
  Host h = AppRef();
  h.Init();
  // Root gets the system-wide folder; any other user gets HOME followed by the per-user subfolder.
  const std::string dir = ::getuid() == 0 ? SystemManifestDir()
                                          : std::string(getenv("HOME")) + UserManifestSubdir();
  ASSERT_TRUE(h.Install(false).ok());
  // std::to_string prints modes in decimal, so the octal folder mode 0755 appears as 493 and the
  // file mode 0644 as 420.
  std::vector<std::string> expected{"mkdir " + dir + " 493", "write " + dir + "/com.kestrane.quorvane.json 420"};
  // Root registers for every user: only an executable root alone can change.
  if (::getuid() == 0) expected.insert(expected.begin(), "check " + h.ExecName);
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(written_, ManifestFor(h.ExecName));
  // getTargetName(true) names the system-wide file whatever uid runs the test.
  EXPECT_EQ(h.getTargetName(true), SystemManifestDir() + "/com.kestrane.quorvane.json");
}

TEST_F(ManifestHooks, InstallStopsAtTheFirstFailure) {
  mkdir_err_ = Error::New("mkdir /system: permission denied");
  Host h = AppRef();
  h.Init();
  EXPECT_EQ(h.Install(true).message(), "mkdir /system: permission denied");
  // Install(true) records the ownership check and then the failing mkdir; writeFile is never
  // reached, which gives two calls.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(ManifestHooks, SystemWideOnlyForAnExecutableOnlyRootCanChange) {
  check_err_ = Error::New("/home/u can be changed by user u, its owner");
  Host h = AppRef();
  h.Init();
  const Error e = h.Install(true);
  EXPECT_EQ(e.message(), "refusing to register " + h.ExecName +
                             " for every user: /home/u can be changed by user u, its owner; install it in a "
                             "folder only root can change (such as /usr/local/lib/quorvane) and register it "
                             "from there");
  // The check fails before any folder is made or file written.
  EXPECT_EQ(calls_, std::vector<std::string>{"check " + h.ExecName});  // nothing made, nothing written
  calls_.clear();
  h.Uninstall(true);  // removing a registration needs no such check
  // The only call is the removal, with no ownership check before it.
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ManifestHooks, UninstallLogsFailureThenOutcome) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Log lines go into the pipe; logging is pointed back at fd 2 before the write end is closed,
  // because ReadAll returns only at end of file.
  log::Init(fds[1]);
  Host h = AppRef();
  h.Init();
  h.Uninstall(true);
  log::Init(2);
  ::close(fds[1]);
  const std::string out = io::ReadAll(fds[0]).value;
  ::close(fds[0]);
  const std::string path = SystemManifestDir() + "/com.kestrane.quorvane.json";
  EXPECT_NE(out.find("level=ERROR msg=\"remove " + path + ": no such file or directory\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=INFO msg=\"Uninstalled: " + path + "\"\n"), std::string::npos) << out;
  // The removal error is logged first, and "Uninstalled" follows even though the removal failed.
  EXPECT_LT(out.find("ERROR"), out.find("Uninstalled"));
}

// The rest runs the real program as an unprivileged user, who gets the
// per-user location.
class Registration : public ::testing::Test {
 protected:
  proc::Outcome Host(std::vector<std::string> args, std::vector<std::string> env_unset = {}) {
    test::HostRun r;
    r.bin = bin_;
    r.args = std::move(args);
    r.cwd = work_.path();
    // HOME is set only when no variables are unset, so a test that unsets HOME runs with no HOME
    // at all.
    if (env_unset.empty()) r.env_set = {"HOME=" + home_.path()};
    r.env_unset = std::move(env_unset);
    r.uid = test::kNobody;
    return test::RunHost(r);
  }
  std::string Manifest() const {
    return home_.path() + UserManifestSubdir() + "/com.kestrane.quorvane.json";
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    // Timestamps are stripped so that log lines can be compared exactly.
    for (const auto& l : test::LogLines(work_.path())) out.push_back(test::WithoutTime(l));
    return out;
  }

  TempDir home_, work_, bin_dir_;
  // bin_dir_ is declared before bin_, so the folder already exists when the host is copied into
  // it.
  std::string bin_ = test::CopyHost(bin_dir_.path());
};

TEST_F(Registration, InstallUninstallPerUser) {
  for (const char* word : {"-i", "install"}) {
    // The argument is matched case-sensitively: "ALL" still installs in the per-user place.
    auto r = Host({word, "ALL"});  // only "all" selects the system-wide place
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFile(Manifest()), ManifestFor(bin_));
  }
  EXPECT_EQ(Log().back(), "level=INFO msg=\"Installed: " + Manifest() + "\"");
  auto r = Host({"-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(test::Exists(Manifest()));
  EXPECT_EQ(Log().back(), "level=INFO msg=\"Uninstalled: " + Manifest() + "\"");
  r = Host({"uninstall"});  // nothing to remove: logged, still success
  EXPECT_EQ(r.status, 0);
  const auto log = Log();
  ASSERT_GE(log.size(), 2u);
  // The error from the missing file comes just before the final "Uninstalled" line.
  EXPECT_EQ(log[log.size() - 2],
            "level=ERROR msg=\"remove " + Manifest() + ": no such file or directory\"");
  EXPECT_EQ(r.out, "");
}

TEST_F(Registration, ReinstallAfterMoveUpdatesPathAndLinksResolve) {
  ASSERT_EQ(Host({"-i"}).status, 0);
  const std::string moved = bin_dir_ / "moved-quorvane";
  std::filesystem::rename(bin_, moved);
  const std::string link = work_ / "link-to-host";
  std::filesystem::create_symlink(moved, link);
  bin_ = link;
  ASSERT_EQ(Host({"-i"}).status, 0);
  // The manifest records the resolved target, the moved file, and not the symlink it was run
  // through.
  EXPECT_EQ(test::ReadFile(Manifest()), ManifestFor(moved));
}

TEST_F(Registration, SystemWideFailsForOrdinaryUser) {
  // A folder only root can change: the registration gets as far as writing.
  std::filesystem::permissions(bin_dir_.path(), std::filesystem::perms(0755));
  auto r = Host({"-i", "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(test::Exists(Manifest()));
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("level=ERROR msg=\"", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(SystemManifestDir().substr(0, 8)), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("permission denied"), std::string::npos) << log[0];
}

TEST_F(Registration, HomeUnsetCountsFromTheRoot) {
  auto r = Host({"-i"}, {"HOME"});
  EXPECT_EQ(r.status, 1);
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // Matches the first component of the per-user subfolder preceded by a space, which shows that
  // the path in the message starts at the root and not under a home folder.
  EXPECT_NE(log[0].find(" " + UserManifestSubdir().substr(0, UserManifestSubdir().find('/', 1))),
            std::string::npos)
      << log[0];
}

}  // namespace
}  // namespace qv::host
