#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/io.h"
#include "tools/proc.h"

extern char** environ;

namespace qv::proc {

using io::CloseFd;

namespace {
// Held from making the pipes until they are close-on-exec, so that a child
// that another thread starts meanwhile cannot inherit them (there is no
// pipe2() on every system we build for).
std::mutex& SpawnLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void CloseAll(int (&fds)[6]) {
  for (int& fd : fds) CloseFd(fd);
}

// Starts the child without copying this process's address space. A forked
// child copies its parent's page tables before it runs the program, and the
// parent then takes a fault on each page it writes again: for a large parent
// (a benchmark holding images) that costs milliseconds per launch, counted
// in the child's time and in the parent's next steps. False when it could
// not: the caller then forks, so that a program that cannot run or a folder
// that cannot be entered gives the same exit status (127, 126) either way.
bool SpawnWithoutCopy(const Options& opts, char* const* argv, char* const* envp, const int (&fds)[6],
                      pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t mask, defaults;
  sigemptyset(&mask);
  if (opts.block_interrupt) {
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
  }
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // The pipes are close-on-exec; their ends for the child are duplicated
  // onto 0, 1 and 2, which clears the flag there.
  const bool ok =
      ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, fds[3], 1) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, fds[5], 2) == 0 &&
      (opts.cwd.empty() || ::posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str()) == 0) &&
      ::posix_spawnattr_setsigmask(&attr, &mask) == 0 && ::posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
      ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
      ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp) == 0;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// Forks and runs the program in the child; the child's id, or -1 (errno set).
pid_t Fork(const Options& opts, char* const* argv, char* const* envp, const int (&fds)[6]) {
  // The child starts with SIGINT and SIGTERM blocked, so that one sent as
  // soon as Spawn returns cannot meet it before it has set its own mask.
  sigset_t interrupt, saved;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &saved);
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int e = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = e;
    return pid;
  }
  // In the child.
  ::dup2(fds[0], 0);
  ::dup2(fds[3], 1);
  ::dup2(fds[5], 2);
  for (int fd : fds) {
    if (fd > 2) ::close(fd);
  }
  sigset_t mask;
  sigemptyset(&mask);
  if (opts.block_interrupt) {
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
  if (opts.stack_limit) {
    rlimit rl{};
    ::getrlimit(RLIMIT_STACK, &rl);
    rl.rlim_cur = static_cast<rlim_t>(*opts.stack_limit);
    if (::setrlimit(RLIMIT_STACK, &rl) != 0) ::_exit(126);
  }
  if (opts.uid) {
    if (::setgroups(0, nullptr) != 0 && errno != EPERM) ::_exit(126);
    if (::setgid(static_cast<gid_t>(*opts.uid)) != 0 || ::setuid(*opts.uid) != 0) ::_exit(126);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

Result<Child> Spawn(const Options& opts) {
  // Everything the child needs is prepared before fork.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : opts.env_unset) drop |= name == u;
    for (const auto& s : opts.env_set) drop |= name == std::string_view(s).substr(0, s.find('='));
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& s : opts.env_set) env.push_back(s);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // in[0] in[1], out[0] out[1], err[0] err[1]; -1 where not open.
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  std::unique_lock lock(SpawnLock());
  for (int i = 0; i < 6; i += 2) {
    if (::pipe(fds + i) != 0) {
      const int e = errno;
      CloseAll(fds);
      return {{}, Error::FromErrno("pipe", "", e)};
    }
  }
  // dup2() onto 0, 1 and 2 in the child clears the flag there.
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  pid_t pid = -1;
  if (!opts.without_copy || opts.uid || opts.stack_limit ||
      !SpawnWithoutCopy(opts, argv.data(), envp.data(), fds, pid)) {
    pid = Fork(opts, argv.data(), envp.data(), fds);
  }
  if (pid < 0) {
    const int e = errno;
    CloseAll(fds);
    return {{}, Error::FromErrno("fork", "", e)};
  }
  lock.unlock();
  CloseFd(fds[0]);
  CloseFd(fds[3]);
  CloseFd(fds[5]);
  return {Child{pid, fds[1], fds[2], fds[4]}, Error()};
}

Outcome Communicate(Child& child, std::string_view input, bool close_input,
                    std::chrono::milliseconds limit) {
  Outcome res;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now());
    return d.count() < 0 ? 0 : static_cast<int>(d.count());
  };
  if (!input.empty()) {
    ::fcntl(child.in, F_SETFL, ::fcntl(child.in, F_GETFL) | O_NONBLOCK);
  } else if (close_input) {
    CloseFd(child.in);
  }
  while (child.out >= 0 || child.err >= 0 || (!input.empty() && child.in >= 0)) {
    pollfd fds[3];
    int n = 0;
    const bool writing = !input.empty() && child.in >= 0;
    if (writing) fds[n++] = {child.in, POLLOUT, 0};
    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
    const int ms = left_ms();
    if (ms == 0) {
      res.timed_out = true;
      break;
    }
    if (::poll(fds, static_cast<nfds_t>(n), ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.in) {
        ssize_t w = ::write(child.in, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};
        if (input.empty() && close_input) CloseFd(child.in);
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == child.out ? res.out : res.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fds[i].fd == child.out ? child.out : child.err);
      }
    }
    if (input.empty() && close_input) CloseFd(child.in);
  }
  if (close_input) CloseFd(child.in);
  int st = 0;
  bool reaped = false;
  rusage ru{};
  for (;;) {
    pid_t w = ::wait4(child.pid, &st, WNOHANG, &ru);
    if (w == child.pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      res.err += "wait4: " + ErrnoText(errno) + "\n";
      break;
    }
    if (left_ms() == 0) {
      res.timed_out = true;
      ::kill(child.pid, SIGKILL);
      while ((w = ::wait4(child.pid, &st, 0, &ru)) < 0 && errno == EINTR) {
      }
      reaped = w == child.pid;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  CloseFd(child.in);
  CloseFd(child.out);
  CloseFd(child.err);
  res.max_rss = ru.ru_maxrss;
  res.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (reaped) {
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
  return res;
}

Outcome Run(const Options& opts, std::string_view input, std::chrono::milliseconds limit,
            bool close_input) {
  auto child = Spawn(opts);
  if (!child.ok()) {
    Outcome o;
    o.err = child.error.message();
    return o;
  }
  return Communicate(child.value, input, close_input, limit);
}

std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f;
  for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  f.append(body);
  return f;
}

std::vector<std::string> SplitFrames(std::string_view data) {
  std::vector<std::string> frames;
  while (!data.empty()) {
    if (data.size() < 4) {
      frames.push_back("<partial>" + std::string(data));
      break;
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(data[i])} << (8 * i);
    if (data.size() - 4 < n) {
      frames.push_back("<partial>" + std::string(data.substr(4)));
      break;
    }
    frames.emplace_back(data.substr(4, n));
    data.remove_prefix(4 + n);
  }
  return frames;
}

}  // namespace qv::proc
