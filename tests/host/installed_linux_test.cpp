// The host as an installer puts it, and the system-wide registration, each
// in a mount namespace of its own so that nothing outside changes: there a
// fresh tmpfs holds the installed folder (/usr/local/lib/quorvane) or takes
// the place of /etc/opt, where the system-wide manifest goes. Root only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "host/platform.h"
#include "support/support.h"

namespace qv {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kDaemon = 1;

bool CanRun() { return ::geteuid() == 0 && ::access(kUnshare, X_OK) == 0 && ::access(kSetpriv, X_OK) == 0; }

// Runs `script` with /bin/sh in a mount namespace of its own; $1... are `args`.
proc::Outcome InOwnMounts(const std::string& script, const std::vector<std::string>& args,
                          const std::string& input = "") {
  proc::Options o;
  o.argv = {kUnshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return proc::Run(o, input, std::chrono::seconds(30));
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
uid_t OwnerOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class InstalledHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRun()) GTEST_SKIP() << "needs root, unshare and setpriv";
    ASSERT_NE(std::find(host::InstalledHostDirs().begin(), host::InstalledHostDirs().end(),
                        "/usr/local/lib/quorvane"),
              host::InstalledHostDirs().end());
  }

  struct Launch {
    proc::Outcome outcome;
    std::string left;  // what is in the host's folder afterwards
  };
  // A ping to the host installed in /usr/local/lib/quorvane and started
  // there, as a browser starts it: as `uid` (root when absent), with `env`
  // in place of HOME and XDG_STATE_HOME.
  Launch Ping(std::optional<uid_t> uid, const std::vector<std::string>& env) {
    const std::string script = R"(set -e
mount -t tmpfs -o mode=0755 quorvane-test /usr/local/lib
mkdir -m 0755 /usr/local/lib/quorvane
cp "$1" /usr/local/lib/quorvane/quorvane
cd /usr/local/lib/quorvane
listing="$2"
shift 2
set +e
"$@"
status=$?
ls -A /usr/local/lib/quorvane >"$listing"
exit $status)";
    std::vector<std::string> args{QV_HOST_BIN, listing_};
    if (uid) {
      args.insert(args.end(), {kSetpriv, "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                               "--clear-groups", "--"});
    }
    args.insert(args.end(), {"/usr/bin/env", "-u", "HOME", "-u", "XDG_STATE_HOME"});
    args.insert(args.end(), env.begin(), env.end());
    args.push_back("./quorvane");
    Launch l{InOwnMounts(script, args, proc::Frame(R"({"command":"ping"})")), ""};
    l.left = test::ReadFile(listing_);
    return l;
  }
  // A home folder of `uid`'s.
  std::string Home(const std::string& name, uid_t uid, mode_t mode = 0755) {
    const std::string home = base_ / name;
    fs::create_directory(home);
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(home.c_str(), mode), 0);
    return home;
  }

  TempDir base_;
  std::string listing_ = base_ / "listing";
  const std::vector<std::string> kPong{R"({"command":"ping","responseData":"pong"})"};
};

// Two users, one with XDG_STATE_HOME set: each one's lines go to a folder
// of that user's alone, made by the host; nothing lands in the host's folder.
TEST_F(InstalledHost, LogsInEachUsersOwnFolder) {
  const std::string nobody_home = Home("nobody", test::kNobody);
  const std::string daemon_home = Home("daemon", kDaemon);
  fs::create_directory(daemon_home + "/state");
  ASSERT_EQ(::chown((daemon_home + "/state").c_str(), kDaemon, kDaemon), 0);
  const struct {
    uid_t uid;
    std::vector<std::string> env;
    std::string folder;
  } users[] = {
      {test::kNobody, {"HOME=" + nobody_home}, nobody_home + "/.local/state/quorvane"},
      {kDaemon, {"HOME=" + daemon_home, "XDG_STATE_HOME=" + daemon_home + "/state"}, daemon_home + "/state/quorvane"},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(u.folder);
    for (int launch = 0; launch < 2; ++launch) {
      auto l = Ping(u.uid, u.env);
      EXPECT_EQ(l.outcome.status, 0) << l.outcome.err;
      EXPECT_EQ(proc::SplitFrames(l.outcome.out), kPong);
      EXPECT_EQ(l.outcome.err, "");
      EXPECT_EQ(l.left, "quorvane\n");
    }
    EXPECT_EQ(ModeOf(u.folder), 0700u);
    EXPECT_EQ(OwnerOf(u.folder), u.uid);
    const std::string log = u.folder + "/kestrane-scale-log.txt";
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_EQ(OwnerOf(log), u.uid);
    const auto lines = test::LogLines(u.folder);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_EQ(test::WithoutTime(line), "level=INFO msg=\"Parsing Command\" command=ping");
    }
  }
  // The Linux default makes ~/.local and ~/.local/state private too.
  EXPECT_EQ(ModeOf(nobody_home + "/.local"), 0700u);
  EXPECT_EQ(ModeOf(nobody_home + "/.local/state"), 0700u);
}

// Without a home it can use, the host still answers, and logs to standard
// error after saying why; it makes nothing in a home that is not the user's.
TEST_F(InstalledHost, WithoutAUsableHomeStillAnswers) {
  const std::string roots = Home("root-owned", 0);
  const std::string read_only = Home("read-only", test::kNobody, 0555);
  const std::string theirs = Home("nobodys", test::kNobody);
  const struct {
    const char* name;
    std::optional<uid_t> uid;
    std::vector<std::string> env;
    std::string why;
  } cases[] = {
      {"no HOME", test::kNobody, {}, "no home folder: HOME is not set"},
      {"a home of root's", test::kNobody, {"HOME=" + roots},
       "open " + roots + ": belongs to user 0, not to user " + std::to_string(test::kNobody)},
      {"a home the user cannot write", test::kNobody, {"HOME=" + read_only},
       "mkdir " + read_only + "/.local: permission denied"},
      {"root given another user's home", std::nullopt, {"HOME=" + theirs},
       "open " + theirs + ": belongs to user " + std::to_string(test::kNobody) + ", not to user 0"},
      {"a relative XDG_STATE_HOME is ignored", test::kNobody, {"XDG_STATE_HOME=state"},
       "no home folder: HOME is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Ping(c.uid, c.env);
    EXPECT_EQ(l.outcome.status, 0) << l.outcome.err;
    EXPECT_EQ(proc::SplitFrames(l.outcome.out), kPong);
    const auto first = l.outcome.err.find('\n');
    ASSERT_NE(first, std::string::npos) << l.outcome.err;
    EXPECT_EQ(test::WithoutTime(l.outcome.err.substr(0, first)),
              "level=ERROR msg=\"Unable to create and/or open log file. Will log to Stderr. Error: " + c.why + "\"");
    EXPECT_NE(l.outcome.err.find("msg=\"Parsing Command\" command=ping\n", first), std::string::npos)
        << l.outcome.err;
    EXPECT_EQ(l.left, "quorvane\n");
  }
  EXPECT_TRUE(fs::is_empty(roots));
  EXPECT_TRUE(fs::is_empty(read_only));
  EXPECT_TRUE(fs::is_empty(theirs));
}

// `-i all` as root, from folders of every kind: the system-wide manifest is
// written only for an executable that nobody but root can change, with
// every folder above it; otherwise it says why and writes nothing.
TEST(SystemWideRegistration, OnlyForAnExecutableOnlyRootCanChange) {
  if (!CanRun()) GTEST_SKIP() << "needs root, unshare and setpriv";
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  // folder (owner, group, mode) and the executable in it (owner, mode).
  const auto folder = [&](const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    const std::string dir = base / name;
    fs::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
  };
  const auto host = [&](const std::string& dir, uid_t owner, mode_t mode) {
    const std::string exe = test::CopyHost(dir);
    EXPECT_EQ(::chown(exe.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(exe.c_str(), mode), 0);
    return exe;
  };
  const std::string ok = host(folder("ok", 0, 0, 0755), 0, 0755);
  const std::string users = host(folder("users", test::kNobody, test::kNobody, 0755), 0, 0755);
  const std::string open = host(folder("open", 0, 0, 0777), 0, 0755);
  const std::string group = host(folder("group", 0, test::kNobody, 0775), 0, 0755);
  const std::string their_exe = host(folder("their-exe", 0, 0, 0755), test::kNobody, 0755);
  const std::string open_exe = host(folder("open-exe", 0, 0, 0755), 0, 0757);
  folder("sticky", 0, 0, 01777);
  const std::string sticky_ok = host(folder("sticky/ok", 0, 0, 0755), 0, 0755);
  const std::string sticky_theirs = host(folder("sticky/theirs", test::kNobody, test::kNobody, 0755), 0, 0755);
  const std::string link_to_ok = base / "users/link-to-ok";
  fs::create_symlink(ok, link_to_ok);
  const std::string link_to_users = base / "ok/link-to-users";
  fs::create_symlink(users, link_to_users);

  const std::string nobody = "user nobody, its owner";
  const struct {
    std::string run;  // what is started
    std::string exe;  // what it resolves to
    std::string why;  // empty: registered
  } cases[] = {
      {ok, ok, ""},
      {sticky_ok, sticky_ok, ""},
      {link_to_ok, ok, ""},
      {users, users, base / "users can be changed by " + nobody},
      {link_to_users, users, base / "users can be changed by " + nobody},
      {open, open, base / "open can be changed by every user"},
      {group, group, base / "group can be changed by group nogroup"},
      {their_exe, their_exe, their_exe + " can be changed by " + nobody},
      {open_exe, open_exe, open_exe + " can be changed by every user"},
      // The sticky bit keeps others from renaming only what is root's.
      {sticky_theirs, sticky_theirs, base / "sticky can be changed by every user"},
  };
  const std::string manifest = "/etc/opt/chrome/native-messaging-hosts/com.kestrane.quorvane.json";
  const std::string script = R"(set -e
mount -t tmpfs -o mode=0755 quorvane-test /etc/opt
cd "$1"
set +e
"$2" -i all
echo "status $?"
find /etc/opt -type f
cat )" + manifest + R"( 2>/dev/null
exit 0)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    TempDir work;
    auto r = InOwnMounts(script, {work.path(), c.run});
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.why.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.substr(0, r.out.find('{')), "status 0\n" + manifest + "\n");
      EXPECT_NE(r.out.find("\"path\": \"" + c.exe + "\""), std::string::npos) << r.out;
      EXPECT_EQ(test::WithoutTime(test::LogLines(work.path()).back()), "level=INFO msg=\"Installed: " + manifest + "\"");
    } else {
      const std::string refusal = "refusing to register " + c.exe + " for every user: " + c.why +
                                  "; install it in a folder only root can change (such as "
                                  "/usr/local/lib/quorvane) and register it from there";
      EXPECT_EQ(r.out, "status 1\n");
      EXPECT_EQ(r.err, "quorvane: " + refusal + "\n");
      const auto log = test::LogLines(work.path());
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(test::WithoutTime(log[0]), "level=ERROR msg=\"" + refusal + "\"");
    }
  }
}

}  // namespace
}  // namespace qv
