// The computer's own printers ("DIRECT") against a real print service: one
// cupsd for the whole suite (cups_fixture.h), with a raw queue to a TCP
// sink, a driverless queue to ippeveprinter, a stopped queue, one that
// refuses jobs, one that holds them, and one whose device refuses
// connections. The host is a separate process: it is told where the
// service is by CUPS_SERVER in its environment, as every program is.
// The suite runs in a network namespace of its own (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "printer/cups_fixture.h"
#include "printer/printer.h"
#include "printer/printer_fixture.h"
#include "printer/printer_info.h"
#include "support/support.h"

namespace qv::printer {
namespace {

using namespace std::chrono_literals;
using testing::IppPrinter;
using testing::PrintService;
using testing::Sink;

constexpr char kZpl[] = "^XA\n^FO40,40^FDQuorvane^FS\n^XZ\n\x01\xff";

std::string B64(std::string_view s) {
  return base64::Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class Direct : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    copies_ = new test::TempDir;
    std::filesystem::permissions(copies_->path(), std::filesystem::perms(0777));
    service_ = new PrintService;
    sink_ = new Sink;
    // The job hook keeps the copies each job asked for.
    office_ =
        new IppPrinter({}, "echo \"${IPP_COPIES:-1}\" >> " + copies_->path() + "/copies\nexit 0\n");
    const std::string sinkUri = "socket://127.0.0.1:" + std::to_string(sink_->port());
    const auto& s = *service_;
    s.Admin({"lpadmin", "-p", "Label", "-E", "-v", sinkUri, "-m", "raw", "-D", "Label printer",
             "-L", "Counter 1"});
    s.Admin({"lpadmin", "-d", "Label"});
    s.Admin({"lpadmin", "-p", "Office", "-E", "-v",
             "ipp://localhost:" + std::to_string(office_->port()) + "/ipp/print", "-m",
             "everywhere"});
    s.Admin({"lpadmin", "-p", "Stopped", "-E", "-v", sinkUri, "-m", "raw"});
    s.Admin({"cupsdisable", "-r", "Out of labels", "Stopped"});
    s.Admin({"lpadmin", "-p", "Closed", "-E", "-v", sinkUri, "-m", "raw"});
    s.Admin({"cupsreject", "-r", "Closed for the day", "Closed"});
    s.Admin({"lpadmin", "-p", "Held", "-E", "-v", sinkUri, "-m", "raw", "-o",
             "job-hold-until-default=indefinite"});
    // Nothing listens on the device's port; the job is given up at once.
    s.Admin({"lpadmin", "-p", "Dead", "-E", "-v",
             "socket://127.0.0.1:" + std::to_string(test::FreePort()) + "/?contimeout=1", "-m",
             "raw", "-o", "printer-error-policy=abort-job"});
    // A device address with a password, which no listing may show.
    s.Admin({"lpadmin", "-p", "Secret", "-E", "-v", "ipp://clerk:s3cr3t-pw@127.0.0.1:1/ipp/print",
             "-m", "raw"});
    // An instance of the label queue, as a person makes one.
    s.Admin({"lpoptions", "-p", "Label/wide", "-o", "job-priority=60"});
    ::setenv("CUPS_SERVER", s.socket().c_str(), 1);
    ::setenv("CUPS_SERVERROOT", (s.dir() + "/etc").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete office_;
    delete service_;
    delete sink_;
    delete copies_;
  }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "the print service runs as root only";
  }

  // One command through the built host; its frames.
  static std::vector<std::string> Host(const std::string& request,
                                       const std::string& server = service_->socket(),
                                       std::chrono::milliseconds limit = 60s) {
    test::TempDir work;
    auto env = service_->Env();
    env[0] = "CUPS_SERVER=" + server;
    auto r = test::RunHost(
        {.input = proc::Frame(request), .cwd = work.path(), .env_set = env, .limit = limit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timed_out) << request;
    return proc::SplitFrames(r.out);
  }
  static std::string Print(const std::string& queue, const std::string& content,
                           const std::string& more = "") {
    const auto frames =
        Host(R"({"command":"PrintDocument","requestData":{"config":{"type":"DIRECT","uri":")" +
             queue + R"("},"content":")" + B64(content) + "\"" + more + "}}");
    return frames.size() == 1 ? frames[0] : "frames: " + std::to_string(frames.size());
  }

  static inline PrintService* service_ = nullptr;
  static inline Sink* sink_ = nullptr;
  static inline IppPrinter* office_ = nullptr;
  static inline test::TempDir* copies_ = nullptr;
};

// Every queue comes at once, with what the service knows of it; the
// search does not wait out its timeout.
TEST_F(Direct, ListsEveryQueueAtOnce) {
  const auto frames =
      Host(R"({"command":"GetPrinters","requestData":{"type":"DIRECT","timeout":600}})",
           service_->socket(), 20s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"command":"GetPrinters","responseData":null})");
  const std::string sink = "socket://127.0.0.1:" + std::to_string(sink_->port());
  std::vector<std::string> queues;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const auto& f = frames[i];
    EXPECT_EQ(f.find("s3cr3t"), std::string::npos) << f;
    const auto uri = f.find("\"uri\":\"");
    queues.push_back(f.substr(uri + 7, f.find('"', uri + 7) - uri - 7));
    if (queues.back() == "Label") {
      EXPECT_EQ(
          f,
          R"({"command":"GetPrinters","responseData":{"type":"DIRECT","uri":"Label","name":"Label printer",)"
          R"("additionalInfo":["printer-make-and-model=Local Raw Printer","printer-location=Counter 1",)"
          R"("device-uri=)" +
              sink + R"(","printer-is-default=true"]}})");
    }
    if (queues.back() == "Secret") {
      // The service gives the address without its user information.
      EXPECT_NE(f.find(R"("device-uri=ipp://)"), std::string::npos) << f;
      EXPECT_NE(f.find(R"(127.0.0.1:1/ipp/print")"), std::string::npos) << f;
    }
    if (queues.back() == "Office") {
      EXPECT_NE(f.find(R"("printer-is-default=false")"), std::string::npos) << f;
    }
  }
  std::sort(queues.begin(), queues.end());
  EXPECT_EQ(queues, (std::vector<std::string>{"Closed", "Dead", "Held", "Label", "Label/wide",
                                              "Office", "Secret", "Stopped"}));

  // The command-line listing shows the same queues, as frames.
  test::TempDir work;
  auto r = test::RunHost(
      {.args = {"-lp", "direct"}, .cwd = work.path(), .env_set = service_->Env(), .limit = 20s});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(proc::SplitFrames(r.out).size(), queues.size()) << r.out;
}

// ZPL for a label queue goes through unchanged, and the job is followed to
// its end.
TEST_F(Direct, RawQueueGetsTheBytesUnchanged) {
  const std::size_t before = sink_->Received().size();
  const std::string reply = Print(
      "Label", kZpl, R"(,"name":"Label 1","mimeType":"application/vnd.cups-raw","waitSeconds":60)");
  EXPECT_NE(reply.find(R"("state":"completed")"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\"error\""), std::string::npos) << reply;
  const auto got = sink_->AwaitReceived(before + 1, 30s);
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back(), std::string(kZpl, sizeof kZpl - 1));

  // An instance of the queue prints to the same device.
  const std::string wide =
      Print("Label/wide", kZpl, R"(,"mimeType":"application/vnd.cups-raw","waitSeconds":60)");
  EXPECT_NE(wide.find(R"("state":"completed")"), std::string::npos) << wide;
  EXPECT_EQ(sink_->AwaitReceived(before + 2, 30s).size(), before + 2);
}

// A PDF to a driverless queue reaches the IPP printer behind it, with the
// copies asked for; the job is followed until the service has completed it.
TEST_F(Direct, DriverlessQueueGetsThePdf) {
  const std::string pdf = test::ReadFile(QV_TEST_PAGE);
  const std::string reply =
      Print("Office", pdf,
            R"(,"name":"Ticket","mimeType":"application/pdf","options":{"copies":2},)"
            R"("waitSeconds":120)");
  EXPECT_NE(reply.find(R"("state":"completed")"), std::string::npos) << reply;
  const auto docs = office_->Received();
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs.back().substr(0, 5), "%PDF-");
  EXPECT_EQ(test::ReadFile(copies_->path() + "/copies"), "2\n");
}

// The errors say what happened and what to do; nothing is printed.
TEST_F(Direct, Refusals) {
  const std::size_t before = sink_->Received().size();
  const struct {
    std::string queue, more, error;
  } cases[] = {
      {"Nope", "", R"(no printer \"Nope\" on this computer)"},
      {"Label/none", "", R"(no printer \"Label/none\" on this computer)"},
      {"a b", "", R"(no printer \"a b\" on this computer)"},
      {"", "", R"(no printer \"\" on this computer)"},
      {"Stopped", "",
       R"(printer \"Stopped\" is stopped: Out of labels (resume it in the system's printer settings, or with )"
       R"(cupsenable Stopped))"},
      {"Closed", "",
       R"(printer \"Closed\" is not accepting jobs: Closed for the day (let it accept jobs in the system's )"
       R"(printer settings, or with cupsaccept Closed))"},
      {"Office", R"(,"mimeType":"application/x-quorvane-nonsense")",
       R"(printer \"Office\" cannot take documents of type \"application/x-quorvane-nonsense\" (it takes )"},
      {"Label", R"(,"options":{"copies":0})",
       R"(invalid print option \"copies\": must be 1 to 9999)"},
      {"Label", R"(,"waitSeconds":0)", "invalid waitSeconds: must be 1 to 3600"},
  };
  for (const auto& c : cases) {
    const std::string reply = Print(c.queue, "x", c.more);
    const std::string want = R"({"command":"PrintDocument","error":")" + c.error;
    EXPECT_EQ(reply.substr(0, want.size()), want) << reply;
    EXPECT_NE(reply.find(R"("responseData":null})"), std::string::npos) << reply;
  }
  // No print service where the host looks: it says so, and where it looked.
  const std::string missing = service_->dir() + "/missing.sock";
  const std::string want = "print service not available: ";
  for (
      const std::string request :
      {R"({"command":"GetPrinters","requestData":{"type":"DIRECT"}})",
       R"({"command":"PrintDocument","requestData":{"config":{"type":"DIRECT","uri":"Label"},"content":"eA=="}})",
       R"({"command":"GetPrinterInfo","requestData":{"config":{"type":"DIRECT","uri":"Label"}}})"}) {
    const auto frames = Host(request, missing);
    ASSERT_EQ(frames.size(), 1u) << request;
    EXPECT_NE(frames[0].find(R"("error":")" + want), std::string::npos) << frames[0];
    EXPECT_NE(frames[0].find("(looked for it at " + missing + ")"), std::string::npos) << frames[0];
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sink_->Received().size(), before);
}

// A device that refuses connections: the service aborts the job, and the
// print that follows it says so.
TEST_F(Direct, RefusingDeviceFailsTheWait) {
  const std::string reply =
      Print("Dead", "x", R"(,"mimeType":"application/vnd.cups-raw","waitSeconds":90)");
  const std::string want = R"({"command":"PrintDocument","error":"job )";
  EXPECT_EQ(reply.substr(0, want.size()), want) << reply;
  EXPECT_NE(reply.find(" aborted"), std::string::npos) << reply;
}

// A job the queue holds is cancelled by its id; a second cancel, or an id
// the queue never had, fails.
TEST_F(Direct, CancelJob) {
  EXPECT_EQ(Print("Held", kZpl, R"(,"mimeType":"application/vnd.cups-raw")"),
            R"({"command":"PrintDocument","responseData":{}})");
  // The job's id, as the service lists it: "Held-12 root 1024 ...".
  const std::string listed = service_->Admin({"lpstat", "-o", "Held"});
  ASSERT_EQ(listed.rfind("Held-", 0), 0u) << listed;
  const std::int64_t job = std::stoll(listed.substr(5));
  const std::string cancel =
      R"({"command":"CancelJob","requestData":{"config":{"type":"DIRECT","uri":"Held"},"jobId":)";
  EXPECT_EQ(Host(cancel + std::to_string(job) + "}}"),
            std::vector<std::string>{R"({"command":"CancelJob","responseData":{}})"});
  const auto again = Host(cancel + std::to_string(job) + "}}");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(R"("error":"job )" + std::to_string(job) +
                          R"( on printer \"Held\" cannot be cancelled: )"),
            std::string::npos)
      << again[0];
  EXPECT_EQ(
      Host(cancel + "99999}}"),
      std::vector<std::string>{
          R"({"command":"CancelJob","error":"no job 99999 on printer \"Held\"","responseData":null})"});
  EXPECT_EQ(
      Host(
          R"({"command":"CancelJob","requestData":{"config":{"type":"DIRECT","uri":"Nope"},"jobId":1}})"),
      std::vector<std::string>{
          R"({"command":"CancelJob","error":"no printer \"Nope\" on this computer","responseData":null})"});
}

// The status of a queue, as for a network printer.
TEST_F(Direct, PrinterInfo) {
  InfoRequest r;
  r.PrinterConfig.PrinterType = "DIRECT";
  r.PrinterConfig.PrinterUri = "Label";
  auto label = GetPrinterInfo(r, Context::Background());
  ASSERT_TRUE(label.ok()) << label.error.message();
  ASSERT_TRUE(label.value);
  EXPECT_EQ(label.value->State, "idle");
  EXPECT_EQ(label.value->AcceptingJobs, true);
  EXPECT_EQ(label.value->MakeAndModel, "Local Raw Printer");
  EXPECT_EQ(label.value->Info, "Label printer");
  EXPECT_EQ(label.value->Location, "Counter 1");

  const auto frames = Host(
      R"({"command":"GetPrinterInfo","requestData":{"config":{"type":"DIRECT","uri":"Stopped"}}})");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find(R"("state":"stopped")"), std::string::npos) << frames[0];
  EXPECT_NE(frames[0].find(R"("stateMessage":"Out of labels")"), std::string::npos) << frames[0];

  r.PrinterConfig.PrinterUri = "Nope";
  EXPECT_EQ(GetPrinterInfo(r, Context::Background()).error.message(),
            "no printer \"Nope\" on this computer");
}

// The built-in test page from the command line reaches the driverless queue.
TEST_F(Direct, TestPrintFromTheCommandLine) {
  const std::size_t before = office_->Received().size();
  test::TempDir work;
  auto r = test::RunHost({.args = {"-tp", "direct", "Office"},
                          .cwd = work.path(),
                          .env_set = service_->Env(),
                          .limit = 30s});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  for (int i = 0; i < 600 && office_->Received().size() == before; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(office_->Received().size(), before + 1);
}

// Cancelled while the document is being written (the scheduler is made to
// stop reading part way): the job is cancelled, and nothing of it prints.
TEST_F(Direct, CancelWhileWritingLeavesNoHalfJob) {
  const std::size_t before = sink_->Received().size();
  Document d;
  d.PrinterConfig.PrinterType = "DIRECT";
  d.PrinterConfig.PrinterUri = "Label";
  d.MimeType = "application/vnd.cups-raw";
  d.ContentBytes = std::vector<std::uint8_t>(std::size_t{256} << 20, 'Z');
  const Context ctx = Context::WithCancel(Context::Background());
  Result<std::optional<Response>> result;
  std::atomic<bool> done{false};
  // The scheduler takes a request's document into a spool file named by
  // eight hexadecimal digits as the bytes arrive (and renames it to the
  // job's document file when all have come).
  const std::string spool = service_->dir() + "/spool";
  auto documents = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(spool)) {
      const std::string name = e.path().filename().string();
      if (name.size() == 8 && name.find_first_not_of("0123456789abcdef") == std::string::npos) names.insert(name);
    }
    return names;
  };
  const std::set<std::string> earlier = documents();
  std::thread printing([&] {
    result = d.PrintDocument(ctx);
    done = true;
  });
  bool writing = false;
  for (int i = 0; i < 60000 && !writing && !done; ++i) {
    for (const auto& name : documents()) writing = writing || !earlier.count(name);
    if (!writing) std::this_thread::sleep_for(1ms);
  }
  if (writing) ::kill(service_->pid(), SIGSTOP);
  ctx.Cancel(Error::New("cancelled by the test"));
  std::this_thread::sleep_for(1s);
  ::kill(service_->pid(), SIGCONT);
  printing.join();
  ASSERT_TRUE(writing) << "the print ended before its document reached the spool";
  EXPECT_NE(result.error.message().find(" cancelled: cancelled by the test"), std::string::npos)
      << result.error.message();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sink_->Received().size(), before);
}

}  // namespace
}  // namespace qv::printer
