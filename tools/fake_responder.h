// A scripted multicast DNS responder for printer discovery tests and
// benchmarks: builds DNS responses record by record, and answers questions
// on one interface of the current network namespace with whatever packets it
// is given (multicast, or unicast back to the asker), well-formed or not.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::printer::testing {

// One resource record; names are dotted, each label taken as it is written
// except that "\." stands for a dot inside a label.
struct Rr {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 120;
  std::string rdata;
  std::uint16_t rrclass = 0x8001;  // IN with the cache-flush bit
};

// The service type the records of an instance belong to, unless told.
inline constexpr char kIppService[] = "_ipp._tcp.local";

std::string Wire(const std::string& dotted);
Rr Ptr(const std::string& instance, std::uint32_t ttl = 4500, const std::string& service = kIppService);
Rr Srv(const std::string& instance, const std::string& host, std::uint16_t port, std::uint32_t ttl = 120,
       const std::string& service = kIppService);
Rr Txt(const std::string& instance, const std::vector<std::string>& strings,
       const std::string& service = kIppService);
Rr A(const std::string& host, const std::string& address);
Rr Aaaa(const std::string& host, const std::string& address);
// A response (id 0, authoritative answer) holding `records` as answers.
std::string DnsResponse(const std::vector<Rr>& records, std::uint16_t id = 0);
// The usual announcement of one printer: PTR, SRV, TXT (when `txt` is not
// empty) and an A record for `host` at `v4`.
std::string Announcement(const std::string& instance, const std::string& host, std::uint16_t port,
                         const std::vector<std::string>& txt, const std::string& v4,
                         const std::string& service = kIppService);

class FakeResponder {
 public:
  // Listens on port 5353 for IPv4 and IPv6, joined on `ifname`, and
  // answers questions for `service`.
  explicit FakeResponder(const std::string& ifname, std::string service = kIppService);
  ~FakeResponder();
  FakeResponder(const FakeResponder&) = delete;
  FakeResponder& operator=(const FakeResponder&) = delete;

  enum class Way { kMulticast4, kMulticast6, kUnicast, kUnicastFromOtherPort };
  struct Answer {
    std::string packet;
    Way way = Way::kMulticast4;
  };
  // What to send for each question for the service, from now on.
  void OnQuestion(std::vector<Answer> answers);
  // Sends one packet at once.
  void Send(const Answer& a);
  // The times at which questions for the service arrived, per family.
  std::vector<std::chrono::steady_clock::time_point> Questions(bool v6);
  // The times at which answers to those questions went out.
  std::vector<std::chrono::steady_clock::time_point> Answered();

 private:
  void Loop();
  void SendTo(const Answer& a, const ::sockaddr_storage* asker);
  std::string service_;
  unsigned index_ = 0;
  int v4_ = -1, v6_ = -1, other_ = -1;
  std::string v4addr_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::chrono::steady_clock::time_point> q4_, q6_, answered_;
  std::thread thread_;
};

}  // namespace qv::printer::testing
