// The search against a scripted responder on the far side of a veth pair:
// how it asks, which answers it takes, and how it reports printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "printer/netns_linux.h"
#include "printer/printer.h"
#include "support/support.h"
#include "tools/fake_responder.h"

namespace qv::printer {
namespace {

using namespace printer::testing;
using Way = FakeResponder::Way;

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    net_.InDevice([this] { responder_ = std::make_unique<FakeResponder>("qvb"); });
    ASSERT_TRUE(responder_);
  }
  void TearDown() override { responder_.reset(); }

  // Searches for `seconds`; what was found, in order, and the result.
  std::vector<Info> Search(std::int64_t seconds, Error* result = nullptr,
                           const Context& ctx = Context::Background()) {
    auto found = std::make_shared<std::vector<Info>>();
    auto mu = std::make_shared<std::mutex>();
    Error e = GetPrinters({"IPP", seconds}, ctx, [found, mu](Info i) {
      std::lock_guard lock(*mu);
      found->push_back(std::move(i));
    });
    if (result) *result = e;
    EXPECT_TRUE(e.ok()) << e.message();
    std::lock_guard lock(*mu);
    return *found;
  }

  NetnsPair net_;
  std::unique_ptr<FakeResponder> responder_;
};

std::vector<std::string> Names(const std::vector<Info>& found) {
  std::vector<std::string> out;
  for (const auto& i : found) out.push_back(i.PrinterName);
  return out;
}

// The host's frames with the printers sorted: answers that come over IPv4
// and IPv6 are read by separate tasks, so their order is not defined. The
// final reply stays last.
std::vector<std::string> PrintersThenFinal(const std::string& out) {
  auto frames = proc::SplitFrames(out);
  if (!frames.empty()) std::sort(frames.begin(), frames.end() - 1);
  return frames;
}

TEST_F(Discovery, ReportsEachPrinterOnceWhicheverWayItAnswers) {
  const std::string office = Announcement("Office Printer", "office.local", 631, {"rp=ipp/print", "note=\"a\""}, "10.99.0.2");
  const std::string v6 = DnsResponse({Ptr("Office Printer"), Srv("Office Printer", "office.local", 631),
                                   Txt("Office Printer", {"rp=ipp/print", "note=\"a\""}), Aaaa("office.local", "fd99::2")});
  std::string noise(9000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + (i >> 3)) & 0xFF);
  responder_->OnQuestion({
      {office, Way::kMulticast4},
      {v6, Way::kMulticast6},
      {office, Way::kUnicast},
      // Answers only to the asker's port (the legacy form), without TXT.
      {Announcement("Back Room", "back.local", 8631, {}, "10.99.0.2"), Way::kUnicast},
      // Not from port 5353: not multicast DNS.
      {Announcement("Stranger", "stranger.local", 631, {}, "10.99.0.2"), Way::kUnicastFromOtherPort},
      // Only another service type, and an SRV whose address never comes.
      {DnsResponse({{"Label._printer._tcp.local", 33, 120, std::string("\0\0\0\0\x02\x77\x01x\x05local\0", 14)},
                 A("x.local", "10.99.0.2")}),
       Way::kMulticast4},
      {DnsResponse({Ptr("Half"), Srv("Half", "half.local", 631)}), Way::kMulticast4},
      // Whatever else arrives on the port, then one more printer.
      {office.substr(0, office.size() / 2), Way::kMulticast4},
      {std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c\0\x01\0\x01\0\0\0\x78\0\x04\x01\x02\x03\x04", 28), Way::kMulticast4},
      {noise, Way::kMulticast4},
      {noise, Way::kMulticast6},
      {Announcement("Caf\xc3\xa9 (2nd)\\.floor", "late.local", 632, {"x=\xff"}, "10.99.0.2"), Way::kMulticast6},
      // Names as people give them, reported as announced (UTF-8, a
      // backslash of their own, a typographic apostrophe).
      {Announcement("Drucker B\xc3\xbcro", "d.local", 631, {}, "10.99.0.2"), Way::kMulticast6},
      {Announcement("Caf\xc3\xa9 \xe2\x80\x93 HP", "c.local", 631, {}, "10.99.0.2"), Way::kMulticast6},
      {Announcement("Lab\\Floor 2", "l.local", 631, {}, "10.99.0.2"), Way::kMulticast6},
      {Announcement("Anna\xe2\x80\x99s Mac", "a.local", 631, {}, "10.99.0.2"), Way::kMulticast6},
  });
  // The two families are read by separate tasks: which of them reports a
  // printer first is not defined, so the names are compared sorted.
  const auto found = Search(2);
  auto names = Names(found);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"Anna\xe2\x80\x99s Mac", "Back Room", "Caf\xc3\xa9 (2nd).floor",
                                             "Caf\xc3\xa9 \xe2\x80\x93 HP", "Drucker B\xc3\xbcro", "Lab\\Floor 2",
                                             "Office Printer"}));
  const auto named = [&](const std::string& name) {
    return *std::find_if(found.begin(), found.end(), [&](const Info& i) { return i.PrinterName == name; });
  };
  EXPECT_EQ(json::Encode(named("Office Printer")),
            R"({"type":"IPP","uri":"office.local.","name":"Office Printer","port":631,)"
            R"("additionalInfo":["rp=ipp/print","note=\\\"a\\\""]})");
  EXPECT_EQ(json::Encode(named("Back Room")), R"({"type":"IPP","uri":"back.local.","name":"Back Room","port":8631})");
  EXPECT_EQ(named("Caf\xc3\xa9 (2nd).floor").AdditionalInfo, std::vector<std::string>{"x=\\255"});
  EXPECT_EQ(responder_->Questions(false).size(), 1u);  // one question per family in two seconds
  EXPECT_EQ(responder_->Questions(true).size(), 1u);
}

// A flood of malformed and oversized packets during a search, through the
// host: the printer that answers among them is still reported, once.
TEST_F(Discovery, FloodOfBadPacketsDuringASearch) {
  std::vector<FakeResponder::Answer> flood;
  std::string noise(9000, '\0');
  for (int i = 0; i < 400; ++i) {
    for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<char>((k * 7919 + i * 31 + (k >> 3)) & 0xFF);
    noise[2] = '\x84';  // a response, so it is parsed in full
    flood.push_back({noise.substr(0, 12 + i * 20), i % 2 ? Way::kMulticast6 : Way::kMulticast4});
  }
  // Records that claim more than the message holds, names of many labels, a
  // thousand instances that never resolve.
  std::vector<Rr> many;
  for (int i = 0; i < 1000; ++i) many.push_back(Srv(std::to_string(i) + "p", "nowhere.local", 1));
  flood.push_back({DnsResponse(many), Way::kMulticast4});
  flood.push_back({std::string("\0\0\x84\0\0\0\xff\xff\xff\xff\xff\xff", 12), Way::kMulticast4});
  flood.push_back({Announcement("Office", "office.local", 631, {}, "10.99.0.2"), Way::kMulticast4});
  for (int i = 0; i < 200; ++i) flood.push_back({flood[i].packet, Way::kMulticast6});
  responder_->OnQuestion(flood);
  test::TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"IPP","timeout":3}})"),
                          .cwd = work.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proc::SplitFrames(r.out),
            (std::vector<std::string>{
                R"({"command":"GetPrinters","responseData":{"type":"IPP","uri":"office.local.","name":"Office","port":631}})",
                R"({"command":"GetPrinters","responseData":null})"}));
}

// A sender that never stops, on both families: the search
// still ends when its time is over, and the printer among the flood is
// reported once.
TEST_F(Discovery, EndlessFloodDoesNotKeepTheSearchFromEnding) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  const std::string office = Announcement("Office", "office.local", 631, {}, "10.99.0.2");
  net_.InDevice([&] {
    for (const Way way : {Way::kMulticast4, Way::kMulticast6}) {
      senders.emplace_back([&, way] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // bounded all the same
        // Bursts with a breath between them, so that the senders leave the
        // host some of the machine's cores.
        while (!stop && std::chrono::steady_clock::now() < until) {
          for (int i = 0; i < 200; ++i) responder_->Send({office, way});
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
    }
  });
  test::TempDir work;
  const auto started = std::chrono::steady_clock::now();
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"IPP","timeout":2}})"),
                          .cwd = work.path()});
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proc::SplitFrames(r.out),
            (std::vector<std::string>{
                R"({"command":"GetPrinters","responseData":{"type":"IPP","uri":"office.local.","name":"Office","port":631}})",
                R"({"command":"GetPrinters","responseData":null})"}));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(Discovery, AsksAgainAfterFourSecondsAndForgetsOnGoodbye) {
  // Each question (one per family and round) is answered with a goodbye,
  // then the announcement: every answer reports the printer afresh.
  responder_->OnQuestion({
      {DnsResponse({Srv("Office", "office.local", 631, 0)}), Way::kMulticast4},
      {Announcement("Office", "office.local", 631, {}, "10.99.0.2"), Way::kMulticast4},
  });
  const auto found = Search(6);
  const auto asked = responder_->Questions(false);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(3900));
  EXPECT_EQ(responder_->Questions(true).size(), 2u);
  EXPECT_EQ(Names(found), std::vector<std::string>(4, "Office"));
}

TEST_F(Discovery, NoTimeAtAllStillAsksOnce) {
  responder_->OnQuestion({{Announcement("Office", "office.local", 631, {}, "10.99.0.2"), Way::kMulticast4}});
  for (std::int64_t seconds : {0, -5}) {
    EXPECT_TRUE(Search(seconds).empty());
  }
  // Sent before the searches returned; arrived by now or very soon.
  for (int i = 0; i < 100 && responder_->Questions(true).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(responder_->Questions(false).size(), 2u);
  EXPECT_EQ(responder_->Questions(true).size(), 2u);
}

TEST_F(Discovery, EndsWithItsContextAfterTheLastCallback) {
  const Context ctx = Context::WithCancel(Context::Background());
  // The callback is slow: the search returns only once it has returned.
  std::atomic<bool> returned{false};
  responder_->OnQuestion({{Announcement("Office", "office.local", 631, {}, "10.99.0.2"), Way::kMulticast4}});
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  Error e = GetPrinters({"IPP", 60}, ctx, [&](Info) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    returned = true;
  });
  cancel.join();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(returned);
}

// Through the built host, as the browser asks: each printer as its own
// message, then the final reply.
TEST_F(Discovery, GetPrintersThroughTheHost) {
  responder_->OnQuestion({{Announcement("Office Printer", "office.local", 631, {"rp=ipp/print"}, "10.99.0.2"),
                           Way::kMulticast4},
                          {Announcement("Back Room", "back.local", 8631, {}, "10.99.0.2"), Way::kMulticast6}});
  test::TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"IPP","timeout":2}})"),
                          .cwd = work.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(PrintersThenFinal(r.out),
            (std::vector<std::string>{
                R"({"command":"GetPrinters","responseData":{"type":"IPP","uri":"back.local.","name":"Back Room","port":8631}})",
                R"({"command":"GetPrinters","responseData":{"type":"IPP","uri":"office.local.","name":"Office Printer","port":631,"additionalInfo":["rp=ipp/print"]}})",
                R"({"command":"GetPrinters","responseData":null})"}));
}

// Raw printers announce "_pdl-datastream._tcp": a RAW search asks for that
// service and reports its instances, and no IPP printer among them.
TEST_F(Discovery, RawPrintersThroughTheHost) {
  const std::string raw = "_pdl-datastream._tcp.local";
  net_.InDevice([this, &raw] {
    responder_.reset();
    responder_ = std::make_unique<FakeResponder>("qvb", raw);
  });
  responder_->OnQuestion({{Announcement("Label Printer", "zebra.local", 9100, {"pdl=application/vnd.zebra-zpl"},
                                        "10.99.0.2", raw),
                           Way::kMulticast4},
                          {Announcement("Office", "office.local", 631, {}, "10.99.0.2"), Way::kMulticast4},
                          {Announcement("Receipts", "tm.local", 9101, {}, "10.99.0.2", raw), Way::kMulticast6}});
  test::TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinters","requestData":{"type":"RAW","timeout":2}})"),
                          .cwd = work.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(PrintersThenFinal(r.out),
            (std::vector<std::string>{
                R"({"command":"GetPrinters","responseData":{"type":"RAW","uri":"tm.local.","name":"Receipts","port":9101}})",
                R"({"command":"GetPrinters","responseData":{"type":"RAW","uri":"zebra.local.","name":"Label Printer","port":9100,"additionalInfo":["pdl=application/vnd.zebra-zpl"]}})",
                R"({"command":"GetPrinters","responseData":null})"}));
  EXPECT_EQ(responder_->Questions(false).size(), 1u);
}

// The terminal's listing test: frames with an empty command, until Ctrl-C.
TEST_F(Discovery, ListingTestShowsFramesUntilInterrupted) {
  responder_->OnQuestion({{Announcement("Office", "office.local", 631, {}, "10.99.0.2"), Way::kMulticast4}});
  test::TempDir work;
  proc::Child host = test::StartHost(work.path(), "", {"-lp", "ipp"});
  const std::string first = test::ReadUntil(
      host, [](const std::string& got) { return proc::SplitFrames(got).size() == 1 && got.back() == '}'; },
      std::chrono::seconds(10));
  const auto r = test::Interrupt(host);
  EXPECT_FALSE(r.timed_out);  // ended by the interrupt, not by the 15-second search
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(proc::SplitFrames(first + r.out),
            std::vector<std::string>{
                R"({"command":"","responseData":{"type":"IPP","uri":"office.local.","name":"Office","port":631}})"});
}

TEST(DiscoveryWithoutNetwork, FailsToStartWithoutAnyInterface) {
  NetnsPair bare(false);
  if (!bare.ok()) GTEST_SKIP() << bare.why();
  bool called = false;
  Error e = GetPrinters({"IPP", 5}, Context::Background(), [&](Info) { called = true; });
  EXPECT_EQ(e.message(), "udp4: failed to join any of these interfaces: []");
  EXPECT_FALSE(called);
}

TEST(DiscoveryTypes, OnlyIppAndRawSearch) {
  const struct {
    const char* type;
    const char* error;
  } cases[] = {{"ipp", "invalid printer type"},
               {"raw", "invalid printer type"}, {"", "invalid printer type"}, {"WINDOWS", "invalid printer type"}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrinters({c.type, 5}, Context::Background(), [](Info) { FAIL(); }).message(), c.error);
  }
}

}  // namespace
}  // namespace qv::printer
