// The peak resident memory of the release host printing a 20 MB document
// (PrintDocument, as the browser sends it: the document in base64 inside the
// frame), as a ratio to the document size (target: 1.4x or less), beside the
// same for a tiny document to show the host's own share: the reader keeps the
// document as its bytes, so its share is about 1x, and the rest is the host
// with the HTTP library loaded. The printer is a scripted one on loopback
// that reads the job and accepts it.
//
// With a queue name, the same for a print to that queue of the computer's
// print service (type DIRECT; CUPS_SERVER says where the service is, as for
// any program): the document goes to the scheduler in pieces from the bytes
// the host holds, so its share stays about 1x there too. A raw queue
// ("lpadmin -p Q -v socket://127.0.0.1:9100 -m raw") keeps the scheduler's
// filters out of the way.
//
//   print_bench [megabytes] [queue]      (default 20, no queue)
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "printer/ipp.h"
#include "tools/fake_camera.h"
#include "tools/fake_printer.h"
#include "tools/proc.h"

namespace {

using qv::camera::testing::FakeCamera;
using qv::camera::testing::Request;

// Peak RSS in MB of one PrintDocument of `size` bytes. The request goes
// through a file and this program lets go of it before the host starts: a
// forked child counts its parent's pages as its own until it runs the host,
// which would add this program's copies of the document to the figure.
double PeakMb(const std::string& config, std::size_t size) {
  const std::string file = "/tmp/print_bench_request." + std::to_string(::getpid());
  {
    std::string doc(size, '\0');
    for (std::size_t i = 0; i < size; ++i) doc[i] = static_cast<char>((i * 2654435761u) >> 24);
    const std::string request =
        R"({"command":"PrintDocument","requestData":{"config":)" + config + R"(,"content":")" +
        qv::base64::Encode(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()) +
        R"(","name":"bench","mimeType":"application/pdf"}})";
    std::ofstream(file, std::ios::binary) << qv::proc::Frame(request);
  }
  qv::proc::Options o;
  o.argv = {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", QV_HOST_BIN, file};
  o.cwd = "/tmp";
  auto r = qv::proc::Run(o, "", std::chrono::seconds(120));
  std::remove(file.c_str());
  const auto frames = qv::proc::SplitFrames(r.out);
  if (frames.empty() || frames[0] != R"({"command":"PrintDocument","responseData":{}})") {
    std::printf("print failed: %.300s\n", frames.empty() ? r.err.c_str() : frames[0].c_str());
    std::exit(1);
  }
#ifdef __APPLE__
  return static_cast<double>(r.max_rss) / (1024.0 * 1024.0);
#else
  return static_cast<double>(r.max_rss) / 1024.0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 20;
  FakeCamera printer;
  printer.Route("/ipp/print", qv::printer::testing::AcceptPrintJob);
  auto measure = [&](const char* what, const std::string& config) {
    const double tiny = PeakMb(config, 100);
    const double big = PeakMb(config, mb * 1000 * 1000);
    std::printf("PrintDocument of %zu MB (%s): peak %.1f MB, %.2fx the document (target: 1.4x or less); "
                "a 100-byte document: %.1f MB, so %.2fx is the document's share\n",
                mb, what, big, big / static_cast<double>(mb), tiny, (big - tiny) / static_cast<double>(mb));
  };
  measure("IPP", R"({"type":"IPP","uri":"127.0.0.1","port":)" + std::to_string(printer.port()) + "}");
  if (argc > 2) measure("DIRECT", R"({"type":"DIRECT","uri":")" + std::string(argv[2]) + R"("})");
  return 0;
}
