// scale-sim: plays a weighing scale on a pseudo-terminal or a loopback TCP
// port, for tests, demonstrations and setting up a station without a scale.
//
//   scale-sim (--pty | --tcp PORT [--bind ADDR]) [options]
//
// Prints "pty PATH" or "tcp ADDR PORT" on its first line once ready.
//
// Options:
//   --profile csv|standard|demand  output format (default csv):
//       csv       continuous lines "ST,GS,+001234kg\r\n" (ST stable / US moving,
//                 GS gross / NT net, signed six-digit weight, unit)
//       standard  LF, status, range, gross/net mark (G/N), motion mark (M or
//                 blank), ten-character weight, unit "kg", CR
//       demand    answers each demand with STX, six-character weight, CR, or
//                 with STX "?D" CR while the load moves
//   --weights LIST    readings in order, e.g. "1000,M1010,N1020": prefix M for
//                     motion, N for net (default "1234")
//   --packets LIST    raw packets instead, separated by '|', with the escapes
//                     \r \n \t \\ \| and \xHH
//   --mode stream|demand  send every --interval ms, or answer each --demand
//                     text (default: demand for the demand profile, else stream)
//   --demand TEXT     the demand text (default "W"; escapes as above)
//   --interval MS     time between streamed packets (default 50)
//   --then hold|repeat|silent|close  after the list: repeat the last packet
//                     (default), start over, send nothing, or close the line
//   --silent          send nothing at all
//   --timestamps FILE append "index monotonic-ns" for every packet sent
//   --record FILE     append every byte received from the other side
//   --lifetime S      exit after S seconds (default 600)
//
// On a pseudo-terminal the script starts when a program opens the port, and
// afresh whenever another one does (stale bytes are dropped then); over TCP
// every connection plays it from the start.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/context.h"
#include "base/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether `fd` has something to read within `ms` milliseconds.
bool Readable(int fd, int ms) {
  static const qv::Context* forever = new qv::Context(qv::Context::Background());
  auto r = qv::WaitFd(fd, qv::Want::kRead, qv::After(std::chrono::milliseconds(ms)), *forever);
  return r.ok() && r.value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Then { kHold, kRepeat, kSilent, kClose };

struct Options {
  bool pty = false;
  int tcp_port = -1;
  std::string bind = "127.0.0.1";
  std::string profile = "csv";
  std::string weights = "1234";
  std::string packets;
  std::string mode;
  std::string demand = "W";
  int interval_ms = 50;
  Then then = Then::kHold;
  bool silent = false;
  std::string timestamps;
  std::string record;
  int lifetime_s = 600;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "scale-sim: %s\n", why.c_str());
  std::exit(2);
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'x': {
        const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
        const int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
        if (lo < 0) Die("bad escape in " + s + ": \\x takes two hexadecimal digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      cur += s[i];
      cur += s[++i];
    } else if (s[i] == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string Format(const std::string& profile, long long weight, bool motion, bool net) {
  if (profile == "csv") {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06lld", weight < 0 ? -weight : weight);
    std::string line = motion ? "US," : "ST,";
    line.append(net ? "NT," : "GS,");
    line.append(weight < 0 ? "-" : "+");
    line.append(digits);
    line.append("kg\r\n");
    return line;
  }
  if (profile == "standard") {
    std::string frame = "\n 1";
    frame.append(net ? "N" : "G");
    frame.append(motion ? "M" : " ");
    frame.append(Pad(std::to_string(weight), 10));
    frame.append("kg\r");
    return frame;
  }
  if (profile == "demand") {
    if (motion) return "\x02?D\r";
    std::string reply(1, '\x02');
    reply.append(Pad(std::to_string(weight), 6));
    reply.push_back('\r');
    return reply;
  }
  Die("unknown profile " + profile);
}

std::vector<std::string> BuildPackets(const Options& o) {
  std::vector<std::string> out;
  if (o.silent) return out;
  if (!o.packets.empty()) {
    for (const auto& p : Split(o.packets, '|')) out.push_back(Unescape(p));
    return out;
  }
  for (const auto& item : Split(o.weights, ',')) {
    bool motion = false, net = false;
    std::size_t i = 0;
    for (; i < item.size() && (item[i] == 'M' || item[i] == 'N'); ++i) {
      (item[i] == 'M' ? motion : net) = true;
    }
    out.push_back(Format(o.profile, std::stoll(item.substr(i)), motion, net));
  }
  return out;
}

// Plays the script on one line. `restarted` tells when a new program has
// opened the line, which starts the script again.
class Player {
 public:
  Player(const Options& o, std::vector<std::string> packets)
      : o_(o), packets_(std::move(packets)), demand_mode_(o.mode == "demand" ||
                                                         (o.mode.empty() && o.profile == "demand")) {}

  void Restart() {
    next_ = 0;
    received_.clear();
    next_send_ = Clock::now();
  }

  // Returns false once the line is to be closed.
  // With `wait_for_open`, nothing is sent before the first program opens the line.
  template <class Restarted>
  bool Run(int fd, Restarted restarted, Clock::time_point end, bool wait_for_open) {
    Restart();
    bool open = !wait_for_open;
    while (Clock::now() < end) {
      if (restarted()) {
        Restart();
        open = true;
      }
      if (open && !demand_mode_) {
        const auto now = Clock::now();
        if (now >= next_send_) {
          if (!SendNext(fd)) return false;
          next_send_ = now + std::chrono::milliseconds(o_.interval_ms);
        }
      }
      if (!Readable(fd, 2)) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return true;  // the peer went away
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == EIO) continue;
        return true;
      }
      // A program that has just opened the line configures it before it
      // writes: what was read belongs to its session.
      if (restarted()) {
        Restart();
        open = true;
      }
      if (!o_.record.empty()) {
        if (FILE* f = std::fopen(o_.record.c_str(), "ab")) {
          std::fwrite(buf, 1, static_cast<std::size_t>(n), f);
          std::fclose(f);
        }
      }
      if (demand_mode_) {
        received_.append(buf, static_cast<std::size_t>(n));
        std::size_t at;
        while (!o_.demand.empty() && (at = received_.find(o_.demand)) != std::string::npos) {
          received_.erase(0, at + o_.demand.size());
          if (!SendNext(fd)) return false;
        }
      }
    }
    return true;
  }

 private:
  // Sends the next packet of the script; false when the line is to be closed.
  bool SendNext(int fd) {
    if (packets_.empty()) return o_.then != Then::kClose;
    std::string packet;
    if (next_ < packets_.size()) {
      packet = packets_[next_++];
    } else {
      switch (o_.then) {
        case Then::kHold: packet = packets_.back(); break;
        case Then::kRepeat: next_ = 1; packet = packets_[0]; break;
        case Then::kSilent: return true;
        case Then::kClose: return false;
      }
    }
    if (!o_.timestamps.empty()) {
      if (FILE* f = std::fopen(o_.timestamps.c_str(), "a")) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            Clock::now().time_since_epoch()).count();
        std::fprintf(f, "%zu %lld\n", sent_++, static_cast<long long>(ns));
        std::fclose(f);
      }
    }
    std::string_view rest = packet;
    while (!rest.empty()) {
      const ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w > 0) {
        rest.remove_prefix(static_cast<std::size_t>(w));
      } else if (w < 0 && errno == EAGAIN) {
        return true;  // nobody is reading: the rest is lost, as on a real line
      } else if (w < 0 && errno != EINTR) {
        return true;
      }
    }
    return true;
  }

  const Options& o_;
  std::vector<std::string> packets_;
  bool demand_mode_;
  std::size_t next_ = 0;
  std::size_t sent_ = 0;
  std::string received_;
  Clock::time_point next_send_;
};

// A marker in the terminal settings that every opener of the port replaces
// when it configures the line; seeing it gone means a new session.
constexpr cc_t kSentinel = 7;

void RunPty(const Options& o, const std::vector<std::string>& packets, Clock::time_point end) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) Die("no pseudo-terminal");
  const std::string path = ::ptsname(master);
  // Held open so the line stays up between the programs that use it.
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) Die("cannot open " + path);
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = kSentinel;
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  std::printf("pty %s\n", path.c_str());
  std::fflush(stdout);

  auto restarted = [&] {
    termios now{};
    if (::tcgetattr(slave, &now) != 0 || now.c_cc[VTIME] == kSentinel) return false;
    ::tcflush(slave, TCIFLUSH);  // drop what was sent before this opener came
    now.c_cc[VTIME] = kSentinel;
    ::tcsetattr(slave, TCSANOW, &now);
    return true;
  };
  Player player(o, packets);
  if (!player.Run(master, restarted, end, true)) {
    ::close(master);  // the line goes down: the other side's reads fail
    while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void RunTcp(const Options& o, const std::vector<std::string>& packets, Clock::time_point end) {
  const bool v6 = o.bind.find(':') != std::string::npos;
  const int ls = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(o.tcp_port));
    if (::inet_pton(AF_INET6, o.bind.c_str(), &a->sin6_addr) != 1) Die("bad address " + o.bind);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(o.tcp_port));
    if (::inet_pton(AF_INET, o.bind.c_str(), &a->sin_addr) != 1) Die("bad address " + o.bind);
    len = sizeof *a;
  }
  if (::bind(ls, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(ls, 16) != 0) {
    Die(std::string("cannot listen: ") + std::strerror(errno));
  }
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&ss), &len);
  const int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::printf("tcp %s %d\n", o.bind.c_str(), port);
  std::fflush(stdout);
  while (Clock::now() < end) {
    if (!Readable(ls, 100)) continue;
    const int c = ::accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread keeps its own copies: it may outlive this function.
    std::thread([o, packets, c, end] {
      Player player(o, packets);
      player.Run(c, [] { return false; }, end, false);
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--pty") o.pty = true;
    else if (a == "--tcp") o.tcp_port = std::stoi(next());
    else if (a == "--bind") o.bind = next();
    else if (a == "--profile") o.profile = next();
    else if (a == "--weights") o.weights = next();
    else if (a == "--packets") o.packets = next();
    else if (a == "--mode") o.mode = next();
    else if (a == "--demand") o.demand = Unescape(next());
    else if (a == "--interval") o.interval_ms = std::stoi(next());
    else if (a == "--silent") o.silent = true;
    else if (a == "--timestamps") o.timestamps = next();
    else if (a == "--record") o.record = next();
    else if (a == "--lifetime") o.lifetime_s = std::stoi(next());
    else if (a == "--then") {
      const std::string t = next();
      o.then = t == "repeat" ? Then::kRepeat : t == "silent" ? Then::kSilent
             : t == "close" ? Then::kClose : Then::kHold;
    } else {
      Die("unknown option " + a + " (see the comment at the top of tools/scale_sim.cpp)");
    }
  }
  if (o.pty == (o.tcp_port >= 0)) Die("give exactly one of --pty and --tcp PORT");
  const auto packets = BuildPackets(o);
  const auto end = Clock::now() + std::chrono::seconds(o.lifetime_s);
  if (o.pty) {
    RunPty(o, packets, end);
  } else {
    RunTcp(o, packets, end);
  }
  return 0;
}
