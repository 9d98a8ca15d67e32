// Anything that arrives on the multicast DNS port: the message parser, then
// what a search makes of it.
#include "fuzz.h"
#include "printer/dns.h"
#include "printer/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = qv::printer::dns::Parse(AsText(data, size));
  if (!m.ok()) return 0;
  std::size_t wire = 12;
  for (const auto& r : m.value.records) {
    FUZZ_CHECK(qv::printer::dns::Presentation(r.name).size() <= 4 * 255);
    wire += 11;
  }
  FUZZ_CHECK(wire <= size + 11);  // every record took bytes of the message
  qv::printer::mdns::Tracker t(qv::printer::dns::Labels("_ipp._tcp.local"));
  const auto now = qv::Clock::now();
  for (const auto& e : t.Evaluate(m.value, now)) {
    FUZZ_CHECK(!e.HostName.empty() && e.HostName.back() == '.');
  }
  t.Sweep(now + std::chrono::hours(24 * 365 * 200));
  FUZZ_CHECK(t.Known() == 0);
  return 0;
}
