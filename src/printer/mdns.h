// A multicast DNS / DNS-SD service browser (RFC 6762, RFC 6763) of our own:
// no system daemon is needed, and the same code runs on every platform we
// build for. It asks for the instances of one service type on every
// interface that is up and multicast-capable, over IPv4 and IPv6, and hands
// each instance over once per search, when one response carries its SRV
// record and an address record for the SRV target.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/handoff.h"
#include "printer/dns.h"

namespace qv::printer::mdns {

// One service instance, in DNS presentation form.
struct Entry {
  std::string Instance;  // the instance label, e.g. "Office\ Printer"
  std::string Label;     // the same label's bytes as announced, "Office Printer"
  std::string HostName;  // the SRV target, ending in a dot
  std::uint16_t Port = 0;
  std::vector<std::string> Txt;  // the TXT strings, in record order
};

// The instances a search remembers at most; announcements of further ones
// are ignored until some of those expire. A local network holds far fewer
// printers, and this bounds what a flood of made-up names can cost.
inline constexpr std::size_t kMaxInstances = 1024;
// How often instances whose records have run out are forgotten.
inline constexpr auto kSweepInterval = std::chrono::seconds(10);

// What one search has seen: which instances it has delivered, until their
// records expire or are withdrawn. Nothing else is kept between messages.
class Tracker {
 public:
  // `service` as labels, e.g. {"_ipp", "_tcp", "local"}.
  explicit Tracker(dns::Name service);

  // The instances this response makes deliverable for the first time (or
  // again, after they were forgotten), in the order of their SRV records.
  // Goodbye records (time-to-live 0) in it forget their instances.
  std::vector<Entry> Evaluate(const dns::Message& m, Clock::time_point now);
  // Forgets the instances whose records have run out by `now`.
  void Sweep(Clock::time_point now);
  std::size_t Known() const { return known_.size(); }

 private:
  // The instance label when `name` is an instance of the service.
  const std::string* InstanceOf(const dns::Name& name) const;

  dns::Name service_;
  std::map<std::string, Clock::time_point> known_;  // by name in lower case: expiry
};

// When to ask: at once, again after 4 s, then at intervals that grow by a
// random factor between 1.5 and 2.5, at most 60 s apart.
class QuestionSchedule {
 public:
  explicit QuestionSchedule(std::uint32_t seed);
  // The wait before the next question (zero for the first).
  Clock::duration Next();

 private:
  std::mt19937 rng_;
  Clock::duration interval_{-1};
};

// Browses for `service` (e.g. "_ipp._tcp") in `domain` (e.g. "local") until
// `ctx` ends; each instance found is put into `out`, which is closed when the
// browse ends, also when it fails to start. The questions are sent from the
// calling thread; answers are read on a task of the browse's own.
Error Browse(const Context& ctx, std::string_view service, std::string_view domain,
             Handoff<Entry>& out);

}  // namespace qv::printer::mdns
