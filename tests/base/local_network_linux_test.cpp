// A connection refused at once with EHOSTUNREACH (what macOS answers while
// the user has not allowed quorvane the local network) is tried again for a
// short while. Here a route of type "unreachable" in a network namespace of
// the test's own gives that error; opening the way while the attempt waits
// shows the retry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "base/local_network.h"
#include "base/tcp.h"
#include "printer/netns_linux.h"
#include "tools/veth_linux.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddress = "10.9.9.9";

class LocalNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    ASSERT_FALSE(proc::Ip({"link", "set", "lo", "up"}));
    ASSERT_FALSE(proc::Ip({"route", "add", "unreachable", std::string(kAddress) + "/32"}));
    // Listens on every address: once kAddress is on lo, it answers there.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (opener_.joinable()) opener_.join();
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string Address() const { return std::string(kAddress) + ":" + std::to_string(port_); }

  // After `after`, the route goes and the address is put on lo: the next
  // attempt connects.
  void OpenLater(std::chrono::milliseconds after) {
    opener_ = std::thread([after] {
      std::this_thread::sleep_for(after);
      (void)proc::Ip({"route", "del", "unreachable", std::string(kAddress) + "/32"});
      (void)proc::Ip({"addr", "add", std::string(kAddress) + "/32", "dev", "lo"});
    });
  }

  // Answers one connection with `response` and closes it.
  void ServeOnce(std::string response) {
    server_ = std::thread([this, response] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return;  // bounded: the test fails on its own
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      (void)::write(c, response.data(), response.size());
      ::close(c);
    });
  }

  printer::testing::NetnsPair net_{false};
  int listener_ = -1;
  int port_ = 0;
  std::thread opener_, server_;
};

TEST_F(LocalNetwork, DialIsTriedAgainUntilTheWayOpens) {
  // Without the retry the first attempt's "no route to host" would be the answer.
  OpenLater(700ms);
  auto conn = Dial(Address(), 30s, Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.error.message();
  TcpClose(conn.value);
}

TEST_F(LocalNetwork, DialThatStaysRefusedGivesTheSystemsText) {
  for (const bool limited : {false, true}) {
    auto conn = limited ? Dial(Address(), 2s, Context::Background()) : Dial(Address(), Context::Background());
    ASSERT_FALSE(conn.ok());
    // Linux gives the system's text alone; macOS adds where to allow access.
    EXPECT_EQ(conn.error.message(),
              local_network::Explain("dial tcp " + Address() + ": connect: no route to host"))
        << limited;
    EXPECT_FALSE(conn.error.Is(ErrorKind::kTimeout));
  }
}

TEST_F(LocalNetwork, CancellingEndsTheRetries) {
  const Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel(Error::New("stopped by the test"));
  });
  auto conn = Dial(Address(), ctx);
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error.message(), "dial tcp " + Address() + ": stopped by the test");
  // A deadline of the context's own bounds the retries too: the answer is the refusal.
  const Context soon = Context::WithTimeout(Context::Background(), 600ms, Error::New("deadline"));
  auto bounded = Dial(Address(), soon);
  ASSERT_FALSE(bounded.ok());
  EXPECT_NE(bounded.error.message().find("no route to host"), std::string::npos) << bounded.error.message();
}

// libcurl's connection (cameras, IPP printers) is tried again the same way.
TEST_F(LocalNetwork, HttpIsTriedAgainUntilTheWayOpens) {
  OpenLater(700ms);
  ServeOnce("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  net::HttpRequest req;
  req.url = "http://" + Address() + "/snap.jpg";
  req.deadline = Clock::now() + 30s;
  auto r = net::Fetch(req, Context::Background());
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.value.head.status, 200);
  EXPECT_EQ(std::string(r.value.body.begin(), r.value.body.end()), "ok");
}

TEST_F(LocalNetwork, HttpThatStaysRefusedGivesTheSystemsText) {
  net::HttpRequest req;
  req.url = "http://" + Address() + "/snap.jpg";
  req.deadline = Clock::now() + 30s;
  auto r = net::Fetch(req, Context::Background());
  ASSERT_FALSE(r.ok());
  // libcurl's text, with the system's added when it lacks it.
  EXPECT_NE(r.error.message().find("no route to host"), std::string::npos) << r.error.message();
}

}  // namespace
}  // namespace qv
