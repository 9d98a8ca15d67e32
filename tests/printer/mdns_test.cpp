// What a search makes of the responses it reads, and when it asks.
#include <gtest/gtest.h>

#include "printer/mdns.h"
#include "tools/fake_responder.h"

namespace qv::printer::mdns {
namespace {

using namespace printer::testing;
using std::chrono::seconds;

dns::Message Msg(const std::vector<Rr>& rrs) {
  auto m = dns::Parse(DnsResponse(rrs));
  EXPECT_TRUE(m.ok()) << m.error.message();
  return m.value;
}

std::vector<std::string> Names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Instance);
  return out;
}

// An SRV record under any owner name.
Rr SrvAt(const std::string& owner, const std::string& host) {
  Rr r = Srv("x", host, 631);
  r.name = owner;
  return r;
}

Tracker NewTracker() { return Tracker(dns::Labels("_ipp._tcp.local")); }

TEST(MdnsTracker, DeliversWhatOneResponseResolves) {
  const auto t0 = Clock::now();
  const struct {
    const char* what;
    std::vector<Rr> rrs;
    std::vector<std::string> delivered;
  } cases[] = {
      {"SRV with A", {Srv("One", "one.local", 631), A("one.local", "10.0.0.2")}, {"One"}},
      {"SRV with AAAA", {Srv("One", "one.local", 631), Aaaa("one.local", "fd00::2")}, {"One"}},
      {"names compared without regard to case",
       {SrvAt("One._IPP._TCP.Local", "ONE.local"), A("one.LOCAL", "10.0.0.2")},
       {"One"}},
      {"SRV without an address", {Ptr("One"), Srv("One", "one.local", 631), Txt("One", {"a=b"})}, {}},
      {"address of another host", {Srv("One", "one.local", 631), A("two.local", "10.0.0.2")}, {}},
      {"another service type", {SrvAt("One._printer._tcp.local", "a.local"), A("a.local", "10.0.0.2")}, {}},
      {"a deeper name is no instance", {SrvAt("One.x._ipp._tcp.local", "a.local"), A("a.local", "10.0.0.2")}, {}},
      {"SRV withdrawn", {Srv("One", "one.local", 631, 0), A("one.local", "10.0.0.2")}, {}},
      {"empty target", {Srv("One", "", 631), A("", "10.0.0.2")}, {}},
      {"two printers, in SRV order",
       {Srv("B", "b.local", 1), Srv("A", "a.local", 2), A("a.local", "10.0.0.3"), A("b.local", "10.0.0.2")},
       {"B", "A"}},
  };
  for (const auto& c : cases) {
    Tracker t = NewTracker();
    EXPECT_EQ(Names(t.Evaluate(Msg(c.rrs), t0)), c.delivered) << c.what;
  }

  // A question is no answer, whatever it carries.
  Tracker t = NewTracker();
  auto query = Msg({Srv("One", "one.local", 631), A("one.local", "10.0.0.2")});
  query.flags = 0;
  EXPECT_TRUE(t.Evaluate(query, t0).empty());
}

TEST(MdnsTracker, EntryInPresentationForm) {
  Tracker t = NewTracker();
  const std::string instance = "Caf\xc3\xa9 (2nd)\\.floor";  // "\." is a dot inside the label
  auto es = t.Evaluate(Msg({Srv(instance, "printer.local", 8631), Txt(instance, {"rp=ipp/print", "note=\"x\"\\"}),
                            A("printer.local", "10.0.0.2")}),
                       Clock::now());
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Instance, "Caf\\195\\169\\ \\(2nd\\)\\.floor");
  EXPECT_EQ(es[0].Label, "Caf\xc3\xa9 (2nd).floor");
  EXPECT_EQ(es[0].HostName, "printer.local.");
  EXPECT_EQ(es[0].Port, 8631);
  EXPECT_EQ(es[0].Txt, (std::vector<std::string>{"rp=ipp/print", "note=\\\"x\\\"\\\\"}));

  // A TXT record of one empty string carries no strings; empty strings among others stay.
  const struct {
    std::vector<std::string> txt, reported;
  } cases[] = {{{""}, {}}, {{"", ""}, {"", ""}}, {{"a=1", ""}, {"a=1", ""}}};
  for (const auto& c : cases) {
    Tracker fresh = NewTracker();
    auto got = fresh.Evaluate(Msg({Srv("P", "p.local", 1), Txt("P", c.txt), A("p.local", "10.0.0.2")}), Clock::now());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Txt, c.reported);
  }
}

TEST(MdnsTracker, OncePerSearchUntilWithdrawnOrExpired) {
  Tracker t = NewTracker();
  const auto t0 = Clock::now();
  const auto announce = Msg({Ptr("One"), Srv("One", "one.local", 631, 120), A("one.local", "10.0.0.2")});
  EXPECT_EQ(t.Evaluate(announce, t0).size(), 1u);
  EXPECT_TRUE(t.Evaluate(announce, t0 + seconds(1)).empty());  // again, or from another interface

  // Goodbye by SRV, then by PTR: forgotten each time, and delivered when announced again.
  EXPECT_TRUE(t.Evaluate(Msg({Srv("One", "one.local", 631, 0)}), t0 + seconds(2)).empty());
  EXPECT_EQ(t.Known(), 0u);
  EXPECT_EQ(t.Evaluate(announce, t0 + seconds(3)).size(), 1u);
  EXPECT_TRUE(t.Evaluate(Msg({Ptr("One", 0)}), t0 + seconds(4)).empty());
  EXPECT_EQ(t.Evaluate(announce, t0 + seconds(5)).size(), 1u);

  // Its time to live: refreshed by every SRV seen, forgotten by the sweep once run out.
  EXPECT_TRUE(t.Evaluate(Msg({Srv("One", "one.local", 631, 120)}), t0 + seconds(100)).empty());
  t.Sweep(t0 + seconds(200));
  EXPECT_EQ(t.Known(), 1u);
  t.Sweep(t0 + seconds(220));
  EXPECT_EQ(t.Known(), 0u);
  EXPECT_EQ(t.Evaluate(announce, t0 + seconds(221)).size(), 1u);
}

TEST(MdnsTracker, KeepsAtMostTheCap) {
  Tracker t = NewTracker();
  const auto t0 = Clock::now();
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < kMaxInstances + 50; i += 50) {
    std::vector<Rr> rrs;
    for (std::size_t j = i; j < i + 50; ++j) rrs.push_back(Srv(std::to_string(j) + "p", "h.local", 1));
    rrs.push_back(A("h.local", "10.0.0.2"));
    delivered += t.Evaluate(Msg(rrs), t0).size();
  }
  EXPECT_EQ(delivered, kMaxInstances);
  EXPECT_EQ(t.Known(), kMaxInstances);
  t.Sweep(t0 + seconds(121));  // all run out: room again
  EXPECT_EQ(t.Evaluate(Msg({Srv("New", "h.local", 1), A("h.local", "10.0.0.2")}), t0 + seconds(122)).size(), 1u);
}

TEST(MdnsSchedule, AtOnceThenAfterFourSecondsThenGrowingUpToAMinute) {
  for (std::uint32_t seed : {1u, 2u, 3u, 42u}) {
    QuestionSchedule s(seed);
    EXPECT_EQ(s.Next(), Clock::duration::zero());
    auto prev = s.Next();
    EXPECT_EQ(prev, seconds(4));
    for (int i = 0; i < 20; ++i) {
      const auto next = s.Next();
      if (prev == seconds(60)) {
        EXPECT_EQ(next, seconds(60));
      } else {
        EXPECT_GE(next, std::min<Clock::duration>(prev * 3 / 2, seconds(60))) << seed;
        EXPECT_LE(next, std::min<Clock::duration>(prev * 5 / 2, seconds(60))) << seed;
      }
      prev = next;
    }
    EXPECT_EQ(prev, seconds(60));
  }
}

}  // namespace
}  // namespace qv::printer::mdns
