// An IPP print cut short in the middle of its upload, through the built
// host, against the real printer program: it must not leave a job that the
// printer takes for whole. A chunked upload that ends in order (or a TLS
// goodbye) reads to the printer like the end of the document, and it
// prints the part it got; a reset makes it abort the job. The printer
// program is stopped while the host uploads, so that the upload is still
// under way when it is cut short; how far it got is read from the system's
// table of TCP connections (Linux's /proc/net/tcp).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "printer/printer_fixture.h"
#include "support/support.h"

namespace qv::printer {
namespace {

using namespace std::chrono_literals;

// The most bytes waiting to be read on an established IPv4 connection
// whose local port is `port`: what arrived for a printer that is not
// reading.
std::size_t WaitingAt(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t most = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    const auto split = queues.find(':');
    if (state != "01" || colon == std::string::npos || split == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    most = std::max<std::size_t>(most, std::stoul(queues.substr(split + 1), nullptr, 16));
  }
  return most;
}

TEST(CutShort, IppUploadLeavesNoJobThePrinterTakesForWhole) {
  testing::IppPrinter printer;
  // Twice what the buffers on the way hold (about 4 MB on loopback), so
  // that the upload cannot be over when it is cut short.
  std::string document(std::size_t{8} << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : document) c = static_cast<char>(rng());
  const std::string content =
      base64::Encode(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  int n = 0;
  for (const auto& w : test::kCutShortWays) {
    SCOPED_TRACE(w.name);
    const std::string name = "cut " + std::to_string(++n);
    printer.Pause();
    test::TempDir work;
    proc::Child host = test::StartHost(
        work.path(),
        proc::Frame(R"({"command":"PrintDocument","requestData":{"config":{"type":"IPP","uri":"127.0.0.1:)" +
                    std::to_string(printer.port()) + R"("},"name":")" + name +
                    R"(","mimeType":"application/pdf","content":")" + content + R"("}})"));
    // The request and the start of the document wait on the printer's side.
    for (int i = 0; i < 3000 && WaitingAt(printer.port()) < 64 * 1024; ++i) std::this_thread::sleep_for(10ms);
    const std::size_t waiting = WaitingAt(printer.port());
    const proc::Outcome r = test::CutShort(host, w.way);
    printer.Resume();
    ASSERT_GE(waiting, 64u * 1024u);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The printer reads what it holds, then meets the reset: the job it
    // made for the request is aborted, and its document is not kept.
    std::string state;
    for (int i = 0; i < 500; ++i) {
      for (const auto& job : printer.Jobs()) {
        if (job.name == name) state = job.state;
      }
      if (!state.empty() && state != "pending" && state != "processing") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(state, "aborted");
    for (const auto& job : printer.Jobs()) EXPECT_NE(job.state, "completed") << job.name;
    EXPECT_TRUE(printer.Received().empty());
  }
}

}  // namespace
}  // namespace qv::printer
