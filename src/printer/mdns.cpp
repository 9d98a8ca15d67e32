#include "printer/mdns.h"

#include <algorithm>

namespace qv::printer::mdns {

namespace {

constexpr auto kFirstInterval = std::chrono::seconds(4);
constexpr auto kLongestInterval = std::chrono::seconds(60);

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLabel(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool SameName(const dns::Name& a, const dns::Name& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameLabel);
}

// A name as a map key: labels with their lengths, in lower case.
std::string Key(const dns::Name& name) {
  std::string out;
  for (const auto& l : name) {
    out += static_cast<char>(l.size());
    for (char c : l) out += Lower(c);
  }
  return out;
}

}  // namespace

Tracker::Tracker(dns::Name service) : service_(std::move(service)) {}

const std::string* Tracker::InstanceOf(const dns::Name& name) const {
  if (name.size() != service_.size() + 1) return nullptr;
  if (!std::equal(service_.begin(), service_.end(), name.begin() + 1, SameLabel)) return nullptr;
  return &name.front();
}

std::vector<Entry> Tracker::Evaluate(const dns::Message& m, Clock::time_point now) {
  std::vector<Entry> out;
  if (!m.isResponse()) return out;
  // Goodbyes first: an instance withdrawn in this message is not delivered by it.
  for (const auto& r : m.records) {
    if (r.ttl != 0) continue;
    if (r.type == dns::kTypeSRV && InstanceOf(r.name)) known_.erase(Key(r.name));
    if (r.type == dns::kTypePTR && SameName(r.name, service_) && InstanceOf(r.target)) {
      known_.erase(Key(r.target));
    }
  }
  for (const auto& srv : m.records) {
    if (srv.type != dns::kTypeSRV || srv.rrclass != dns::kClassIN || srv.ttl == 0) continue;
    const std::string* instance = InstanceOf(srv.name);
    if (!instance || srv.target.empty()) continue;  // an empty target: no service there
    const std::string key = Key(srv.name);
    const auto expires = now + std::chrono::seconds(srv.ttl);
    if (auto it = known_.find(key); it != known_.end()) {
      it->second = std::max(it->second, expires);  // refreshed, already delivered
      continue;
    }
    const bool addressed = std::any_of(m.records.begin(), m.records.end(), [&](const dns::Record& r) {
      return (r.type == dns::kTypeA || r.type == dns::kTypeAAAA) && r.rrclass == dns::kClassIN &&
             r.ttl != 0 && SameName(r.name, srv.target);
    });
    if (!addressed || known_.size() >= kMaxInstances) continue;
    known_.emplace(key, expires);
    Entry e;
    e.Instance = dns::PresentationLabel(*instance);
    e.Label = *instance;
    e.HostName = dns::Presentation(srv.target) + ".";
    e.Port = srv.port;
    for (const auto& r : m.records) {
      if (r.type == dns::kTypeTXT && r.rrclass == dns::kClassIN && SameName(r.name, srv.name)) {
        // One empty string is how a responder says "no strings" (RFC 6763 6.1).
        const bool none = r.txt.size() == 1 && r.txt[0].empty();
        for (const auto& s : r.txt) {
          if (!none) e.Txt.push_back(dns::PresentationTxt(s));
        }
        break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

void Tracker::Sweep(Clock::time_point now) {
  std::erase_if(known_, [&](const auto& kv) { return kv.second <= now; });
}

QuestionSchedule::QuestionSchedule(std::uint32_t seed) : rng_(seed) {}

Clock::duration QuestionSchedule::Next() {
  if (interval_ < Clock::duration::zero()) {
    interval_ = Clock::duration::zero();
  } else if (interval_ == Clock::duration::zero()) {
    interval_ = kFirstInterval;
  } else {
    std::uniform_real_distribution<double> factor(1.5, 2.5);
    const auto grown = std::chrono::duration_cast<Clock::duration>(interval_ * factor(rng_));
    interval_ = std::min<Clock::duration>(grown, kLongestInterval);
  }
  return interval_;
}

}  // namespace qv::printer::mdns
