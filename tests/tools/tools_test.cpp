// The client, the process helper and the scale simulator as their users meet them.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.h"

namespace qv {
namespace {

// The lowest `n` descriptors not in use.
std::vector<int> FreeFds(std::size_t n) {
  std::vector<int> free;
  for (int fd = 0; free.size() < n; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) free.push_back(fd);
  }
  return free;
}

TEST(Send, HostThatLeavesEarlyIsNoCrash) {
  // /bin/true reads nothing and exits: writing the request meets a closed pipe.
  test::TempDir dir;
  test::WriteFile(dir / "request.json", "\"" + std::string(1 << 20, 'x') + "\"");
  proc::Options o;
  o.argv = {QV_SEND_BIN, "--host", "/bin/true", "-f", dir / "request.json"};
  auto r = proc::Run(o, "", std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "exit status: 0\n");
}

TEST(Proc, FailuresLeaveNoDescriptorsAndNoFalseStatus) {
  // A second pipe that cannot be made must not leave the first one open. Run
  // in a child, whose descriptor limit can be lowered.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::vector<int> free = FreeFds(3);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(free[2]);  // room for one pipe only
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
    proc::Options o;
    o.argv = {"/bin/true"};
    auto c = proc::Spawn(o);
    if (c.ok()) ::_exit(4);
    ::_exit(FreeFds(2) == std::vector<int>{free[0], free[1]} ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;

  // A child that cannot be waited for has no exit status to report.
  proc::Options o;
  o.argv = {"/bin/true"};
  auto c = proc::Spawn(o);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(::waitpid(c.value.pid, nullptr, 0), c.value.pid);  // reaped behind its back
  auto r = proc::Communicate(c.value, "", true, std::chrono::seconds(5));
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("wait4: "), std::string::npos) << r.err;
}

// Started either way, a child gets the same standard streams, folder,
// environment and signal mask, and a program that cannot run or a folder
// that cannot be entered gives the same status.
TEST(Proc, StartedWithOrWithoutCopyTheChildIsTheSame) {
  test::TempDir dir;
  const std::vector<std::string> shell = {"/bin/sh", "-c",
                                          "read line; echo \"$line|$(pwd)|$QV_PROC_TEST\"; echo err >&2"};
  // grep reports its own mask (a shell would clear it); SIGINT is the mask's bit 2.
  const std::vector<std::string> mask = {"/bin/grep", "-c", "^SigBlk:.*2$", "/proc/self/status"};
  const struct {
    std::vector<std::string> argv;
    std::string cwd;
    bool block;
    int status;
    std::string out, err;
  } cases[] = {
      {shell, dir.path(), false, 0, "in|" + dir.path() + "|set\n", "err\n"},
      {mask, "", true, 0, "1\n", ""},
      {mask, "", false, 1, "0\n", ""},
      {{"/nonexistent/program"}, "", false, 127, "", ""},
      {{"/bin/true"}, "/nonexistent/folder", false, 126, "", ""},
  };
  for (const bool without_copy : {false, true}) {
    for (const auto& c : cases) {
      proc::Options o{.argv = c.argv, .cwd = c.cwd, .env_set = {"QV_PROC_TEST=set"}};
      o.block_interrupt = c.block;
      o.without_copy = without_copy;
      // Only the shell reads: writing to the others could meet a closed pipe.
      auto r = proc::Run(o, c.argv == shell ? "in\n" : "", std::chrono::seconds(10));
      const std::string what = c.argv.back() + (without_copy ? ", without copy" : ", forked");
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err, c.err) << what;
    }
  }
}

TEST(ScaleSim, BadEscapeIsAnErrorNotACrash) {
  for (const char* packets : {"\\xzz", "\\x4", "ok\\x"}) {
    proc::Options o;
    o.argv = {QV_SIM_BIN, "--pty", "--packets", packets, "--lifetime", "1"};
    auto r = proc::Run(o, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 2) << packets << "\n" << r.err;
    EXPECT_NE(r.err.find("scale-sim: bad escape"), std::string::npos) << r.err;
  }
}

// --help lists every option the simulator reads (and exits 0); --lifetime 0
// keeps it running past any limit until it is stopped; a negative one is refused.
TEST(ScaleSim, HelpAndRunningUntilStopped) {
  auto help = proc::Run({.argv = {QV_SIM_BIN, "--help"}}, "", std::chrono::seconds(10));
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: scale-sim (--pty | --tcp PORT [--bind ADDR]) [options]")) << help.out;
  for (const char* option : {"--profile", "--weights", "--packets", "--mode", "--demand", "--checksum", "--interval",
                             "--then", "--silent", "--timestamps", "--record", "--lifetime", "--help"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
  EXPECT_NE(help.out.find("mt-sics acknowledges zero (Z), tare (T)"), std::string::npos);

  auto bad = proc::Run({.argv = {QV_SIM_BIN, "--tcp", "0", "--lifetime", "-1"}}, "", std::chrono::seconds(10));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--lifetime takes 0 (no limit)"), std::string::npos) << bad.err;

  // With a limit it ends by itself; with 0 it is still running when the
  // test's own limit ends it.
  auto limited = proc::Run({.argv = {QV_SIM_BIN, "--tcp", "0", "--lifetime", "1"}}, "", std::chrono::seconds(20));
  EXPECT_FALSE(limited.timed_out);
  EXPECT_EQ(limited.status, 0) << limited.err;
  auto forever = proc::Run({.argv = {QV_SIM_BIN, "--tcp", "0", "--lifetime", "0"}}, "", std::chrono::seconds(3));
  EXPECT_TRUE(forever.timed_out) << forever.status << " " << forever.err;
  EXPECT_TRUE(forever.out.starts_with("tcp 127.0.0.1 ")) << forever.out;
}

}  // namespace
}  // namespace qv
