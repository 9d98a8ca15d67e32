// Printing one document (with options, and followed to its end), asking a
// printer how it is, cancelling a job: the printer address, the real IPP
// printer program (cross-checked with ipptool), and a scripted printer for
// what it will not do on demand.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <unistd.h>

#include "base/base64.h"
#include "base/io.h"
#include "base/log.h"
#include "printer/ipp.h"
#include "printer/printer.h"
#include "printer/printer_fixture.h"
#include "printer/printer_info.h"
#include "tools/fake_camera.h"

namespace qv::printer {
namespace {

using camera::testing::FakeCamera;
using camera::testing::Request;
using camera::testing::WriteAll;

Config Cfg(const std::string& uri, std::optional<std::int64_t> port = std::nullopt,
           std::optional<std::int64_t> tls = std::nullopt) {
  Config c;
  c.PrinterType = "IPP";
  c.PrinterUri = uri;
  c.Port = port;
  c.UseTLS = tls;
  return c;
}

// Runs `f` with the log going to a pipe; returns what was logged.
template <class F>
std::string Logged(F f) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  log::Init(fds[1]);
  f();
  log::Init(2);
  ::close(fds[1]);
  std::string out = io::ReadAll(fds[0]).value;
  ::close(fds[0]);
  return out;
}

std::string Outcome(const Result<std::optional<Response>>& r);

TEST(PrinterUri, FromAddressPortAndTls) {
  const struct {
    Config config;
    std::string url;
  } cases[] = {
      {Cfg("printer"), "http://printer/ipp/print"},
      {Cfg("192.168.1.20"), "http://192.168.1.20/ipp/print"},
      {Cfg("printer.local.", 631), "http://printer.local.:631/ipp/print"},
      {Cfg("[fe80::1]", 631), "http://[fe80::1]:631/ipp/print"},
      {Cfg("[fe80::1]:8631/x", 631), "http://[fe80::1]:631/x"},
      {Cfg("printer:8631", 631), "http://printer:631/ipp/print"},
      {Cfg("printer:8631", 0), "http://printer:8631/ipp/print"},
      {Cfg("printer:8631", -5), "http://printer:8631/ipp/print"},
      {Cfg("printer", std::nullopt, 1), "https://printer/ipp/print"},
      {Cfg("http://printer", std::nullopt, 1), "http://printer/ipp/print"},  // the written scheme wins
      {Cfg("ipp://printer/ipp/print"), "ipp://printer/ipp/print"},
      {Cfg("printer/"), "http://printer/"},  // a written path stays, even "/"
      {Cfg("printer/queue?x=1#top"), "http://printer/queue?x=1#top"},
      {Cfg("http://user:pw@printer"), "http://user:pw@printer/ipp/print"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatUriForIPPPrint(c.config).String(), c.url) << c.config.PrinterUri;

  // The log line shows no password; an address that is no URL is logged and patched up.
  std::string log = Logged([] { (void)formatUriForIPPPrint(Cfg("http://user:s3cret@printer")); });
  EXPECT_NE(log.find("msg=\"Final Printer Uri: http://user:xxxxx@printer/ipp/print\""), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  // Nor a secret in the query, which the printer still gets.
  Url keyed;
  log = Logged([&] { keyed = formatUriForIPPPrint(Cfg("http://10.0.0.5:631/ipp/print?apikey=TOPSECRET&q=1")); });
  EXPECT_NE(log.find("msg=\"Final Printer Uri: http://10.0.0.5:631/ipp/print?apikey=xxxxx&q=1\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(keyed.String(), "http://10.0.0.5:631/ipp/print?apikey=TOPSECRET&q=1");
  EXPECT_EQ(keyed.Public(), "http://10.0.0.5:631/ipp/print?apikey=TOPSECRET&q=1");
  Url bad;
  log = Logged([&] { bad = formatUriForIPPPrint(Cfg("my printer")); });
  EXPECT_EQ(bad.String(), "http://http://my printer/ipp/print");
  EXPECT_NE(log.find("level=ERROR msg=\"Error parsing Printer Uri: parse \\\"http://my printer\\\": "), std::string::npos)
      << log;

  // Nor when the address fails to parse: neither the parser's text nor the
  // patched-up address shows the password, and printing it asks nobody.
  Document d;
  d.PrinterConfig = Cfg("http://bob:hunter2secret@printer.example:99999/");
  d.PrinterConfig.Password = "pw";
  std::string outcome;
  log = Logged([&] { outcome = Outcome(d.PrintDocument(Context::Background())); });
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(outcome.find("hunter2"), std::string::npos) << outcome;
  EXPECT_EQ(outcome.rfind("error: create http request: parse \"http://bob:***@printer.example:99999/\": ", 0), 0u)
      << outcome;
  EXPECT_NE(log.find("Final Printer Uri: http://http://bob:xxxxx@printer.example:99999//ipp/print"), std::string::npos)
      << log;
}

Document Doc(const Config& c, const std::string& bytes, const std::string& mime = "application/pdf") {
  Document d;
  d.PrinterConfig = c;
  d.Content = base64::Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  d.Name = "ticket";
  d.MimeType = mime;
  return d;
}

std::string Outcome(const Result<std::optional<Response>>& r) {
  if (!r.ok()) return "error: " + r.error.message();
  return r.value ? json::Encode(*r.value) : "nothing";
}

TEST(PrintDocument, RealPrinterProgram) {
  testing::IppPrinter printer;
  const std::string pdf = "%PDF-1.4\n% a document\n" + std::string(300000, 'x') + "\n%%EOF\n";
  const std::string at = "127.0.0.1:" + std::to_string(printer.port());
  const struct {
    Document doc;
    std::string outcome;
  } cases[] = {
      {Doc(Cfg(at), pdf), "{}"},
      {Doc(Cfg("localhost", printer.port()), "%PDF-1.4 small"), "{}"},
      {Doc(Cfg(at + "/wrong/path"), pdf), "error: invalid IPP response: client-error-not-found"},
      {Doc(Cfg(at), pdf, "application/x-unknown"),
       "error: invalid IPP response: client-error-attributes-or-values-not-supported"},
  };
  for (const auto& c : cases) {
    // The printer program takes one job at a time and says busy (0x0507)
    // meanwhile: the test waits for it (the host itself never retries).
    std::string got;
    for (int attempt = 0; attempt < 50; ++attempt) {
      Document d = c.doc;  // printing uses up the content
      got = Outcome(d.PrintDocument(Context::Background()));
      if (got != "error: invalid IPP response: server-error-busy") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(got, c.outcome) << c.doc.PrinterConfig.PrinterUri;
  }
  // What the printer received is exactly what was sent.
  const auto received = printer.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0] == pdf) << received[0].size() << " bytes received of " << pdf.size();
  EXPECT_EQ(received[1], "%PDF-1.4 small");
}

// The terminal's print test sends the built-in page: the printer gets exactly
// the file the repository keeps, and a PDF reader finds in it what the page
// is meant to be.
TEST(PrintDocument, TestPageFromTheTerminal) {
  testing::IppPrinter printer;
  test::TempDir work;
  proc::Outcome r;
  for (int attempt = 0; attempt < 50; ++attempt) {
    r = test::RunHost({.args = {"-tp", "ipp", "127.0.0.1:" + std::to_string(printer.port())}, .cwd = work.path()});
    if (r.out.find("server-error-busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const auto received = printer.Received();
  ASSERT_EQ(received.size(), 1u);
  const std::string page = test::ReadFile(QV_TEST_PAGE);
  EXPECT_TRUE(received[0] == page) << received[0].size() << " bytes received of " << page.size();
  const auto lines = test::LogLines(work.path());
  EXPECT_EQ(test::WithoutTime(lines.back()),
            "level=INFO msg=\"Final Printer Uri: http://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print\"");

  test::WriteFile(work / "page.pdf", received[0]);
  const auto tool = [&](std::vector<std::string> argv) {
    argv.push_back(work / "page.pdf");
    if (argv[0] == "/usr/bin/pdftotext") argv.push_back("-");  // to standard output
    return proc::Run({.argv = argv}, "", std::chrono::seconds(10)).out;
  };
  const std::string info = tool({"/usr/bin/pdfinfo"});
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       612 x 792 pts (letter)"), std::string::npos) << info;
  EXPECT_NE(info.find("PDF version:     1.6"), std::string::npos) << info;
  const std::string fonts = tool({"/usr/bin/pdffonts"});
  EXPECT_NE(fonts.find("+DejaVuSans-Bold               TrueType          WinAnsi          yes yes"),
            std::string::npos) << fonts;
  EXPECT_EQ(tool({"/usr/bin/pdftotext"}).substr(0, 25), "This is a dummy PDF file\n");
  const std::string outlines = tool({"/usr/bin/qpdf", "--json", "--json-key=outlines"});
  EXPECT_NE(outlines.find(R"("title": "This is a dummy PDF file")"), std::string::npos) << outlines;
  EXPECT_TRUE(page.find("/Type /XRef") != std::string::npos || page.find("/Type/XRef") != std::string::npos);
  EXPECT_TRUE(page.find("/Type /ObjStm") != std::string::npos || page.find("/Type/ObjStm") != std::string::npos);
}

TEST(PrintDocument, RefusedBeforeOrAtTheConnection) {
  testing::IppPrinter tls(true);
  test::BadPortListener irc;  // a port browsers refuse: nothing connects to it
  ASSERT_NE(irc.port(), 0) << "every unprivileged bad port is taken";
  Document bad = Doc(Cfg("127.0.0.1:1"), "x");
  bad.Content = "not*base64";
  Document other = Doc(Cfg("x"), "x");
  other.PrinterConfig.PrinterType = "ipp";
  const struct {
    Document doc;
    std::string outcome;  // a prefix when it ends in "*"
  } cases[] = {
      {other, "error: invalid printer type"},
      {bad, "error: parse document content: illegal base64 data at input byte 3"},
      {Doc(Cfg("localhost", tls.port(), 1), "x"),
       "error: printer communication failed: SSL certificate problem: self-signed certificate"},
      {Doc(Cfg("ipp://127.0.0.1:1/ipp/print"), "x"), "error: printer communication failed: *"},
      {Doc(Cfg("127.0.0.1", test::FreePort()), "x"), "error: printer communication failed: *"},
      {Doc(Cfg("my printer"), "x"), "error: create http request: *"},
      {Doc(Cfg("127.0.0.1", irc.port()), "x"),
       "error: printer communication failed: port " + std::to_string(irc.port()) +
           " is refused: it belongs to another protocol (IRC); browsers refuse it too, so that a web page cannot "
           "speak that protocol through them"},
      {Doc(Cfg("http://127.0.0.1:25/ipp/print"), "x"), "error: printer communication failed: port 25 is refused: *"},
  };
  for (const auto& c : cases) {
    Document d = c.doc;
    const std::string got = Outcome(d.PrintDocument(Context::Background()));
    if (c.outcome.back() == '*') {
      EXPECT_EQ(got.rfind(c.outcome.substr(0, c.outcome.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
  EXPECT_FALSE(irc.Contacted());
}

// Reads a chunked request body to its end; returns it decoded.
std::string ReadChunked(const Request& req, int fd) {
  std::string raw = req.early;
  char buf[65536];
  while (raw.find("\r\n0\r\n\r\n") == std::string::npos && raw.rfind("0\r\n\r\n", 0) != 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    body += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return body;
}

TEST(PrintDocument, ScriptedPrinterAnswers) {
  FakeCamera printer;
  std::mutex mu;
  std::vector<std::string> bodies;
  auto answer = [&](const std::string& head, const std::string& body) {
    return [&, head, body](const Request& req, int fd) {
      const std::string got = ReadChunked(req, fd);
      {
        std::lock_guard lock(mu);
        bodies.push_back(got);
      }
      WriteAll(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
  };
  auto ippStatus = [](std::uint16_t code) {
    ipp::Message m;
    m.code = code;
    m.requestId = 1;
    m.groups.push_back({ipp::kOperationAttributes, {{"attributes-charset", {{ipp::kCharset, "utf-8"}}}}});
    return ipp::Encode(m).value;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n";
  printer.Route("/ok", answer(ok, ippStatus(0)));
  printer.Route("/ignored", answer(ok, ippStatus(0x0001)));
  printer.Route("/odd", answer(ok, ippStatus(0x04ff)));
  printer.Route("/garbage", answer(ok, "<html>not ipp</html>"));
  // Closes the connection halfway through its answer.
  printer.Route("/cut", [&](const Request& req, int fd) {
    (void)ReadChunked(req, fd);
    WriteAll(fd, ok + "Content-Length: 100\r\n\r\n" + ippStatus(0).substr(0, 5));
    ::shutdown(fd, SHUT_RDWR);
  });
  printer.Route("/denied", answer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"p\"\r\n", ""));
  printer.Route("/moved", answer("HTTP/1.1 301 Moved Permanently\r\nLocation: /ok\r\n", ""));
  printer.Route("/wordy", answer("HTTP/1.1 500 " + std::string(300, 'r') + "\r\n", ""));
  // An answer without end, as fast as the connection takes it (bounded here).
  printer.Route("/flood", [&](const Request& req, int fd) {
    (void)ReadChunked(req, fd);
    if (!WriteAll(fd, ok + "\r\n")) return;
    const std::string block(1 << 20, '\x01');
    for (int i = 0; i < 100 && WriteAll(fd, block); ++i) {
    }
  });
  const std::string base = "127.0.0.1:" + std::to_string(printer.port());
  const struct {
    std::string path, outcome;
  } cases[] = {
      {"/ok", "{}"},
      {"/ignored", "error: invalid IPP response: successful-ok-ignored-or-substituted-attributes"},
      {"/odd", "error: invalid IPP response: 0x04ff"},
      {"/garbage", "error: decode IPP printer response failed: *"},
      {"/cut", "error: printer communication failed: transfer closed with 95 bytes remaining to read"},
      {"/denied", "error: invalid http response: 401 Unauthorized"},
      {"/moved", "error: invalid http response: 301 Moved Permanently"},  // a POST follows no redirect
      {"/wordy", "error: invalid http response: 500 " + std::string(196, 'r') + "...(304 bytes)"},
      {"/flood", "error: printer communication failed: response body is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    const std::string got = Outcome(Doc(Cfg(base + c.path), "PDF").PrintDocument(Context::Background()));
    if (c.outcome.back() == '*') {
      EXPECT_EQ(got.rfind(c.outcome.substr(0, c.outcome.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.outcome) << c.path;
    }
  }

  // Credentials and the requesting user: Basic only with a non-empty
  // password (an empty user name goes as it is); the IPP user defaults to "kestrane".
  const struct {
    std::optional<std::string> user, password;
    std::string authorization, ippUser;
  } creds[] = {
      {std::nullopt, std::nullopt, "", "kestrane"},
      {"anna", std::nullopt, "", "anna"},
      {"anna", "", "", "anna"},
      {"anna", "pw", "Basic YW5uYTpwdw==", "anna"},
      {"", "pw", "Basic OnB3", "kestrane"},
      {std::nullopt, "pw", "", "kestrane"},
  };
  for (const auto& c : creds) {
    Document d = Doc(Cfg(base + "/ok"), "PDF-BYTES");
    d.PrinterConfig.UserName = c.user;
    d.PrinterConfig.Password = c.password;
    const auto before = printer.Requests().size();
    {
      std::lock_guard lock(mu);
      bodies.clear();
    }
    ASSERT_EQ(Outcome(d.PrintDocument(Context::Background())), "{}");
    const Request req = printer.Requests().at(before);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/ok");
    EXPECT_EQ(req.headers.count("authorization") ? req.headers.at("authorization") : "", c.authorization);
    EXPECT_EQ(req.headers.at("content-type"), "application/ipp");
    EXPECT_EQ(req.headers.at("accept"), "application/ipp");
    EXPECT_EQ(req.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(req.headers.count("expect"), 0u);
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 1u);
    auto sent = ipp::Decode(bodies[0]);
    ASSERT_TRUE(sent.ok()) << sent.error.message();
    EXPECT_EQ(sent.value.code, ipp::kPrintJob);
    EXPECT_EQ(sent.value.groups[0].attributes[2].values[0].bytes, "http://" + base + "/ok");
    EXPECT_EQ(sent.value.groups[0].attributes[3].values[0].bytes, c.ippUser);
    EXPECT_EQ(sent.value.data, "PDF-BYTES");
  }

  // A password written into the address authenticates the POST but never
  // reaches the printer-uri the printer keeps with the job, nor the log.
  {
    std::lock_guard lock(mu);
    bodies.clear();
  }
  const auto before = printer.Requests().size();
  std::string outcome;
  const std::string log = Logged([&] {
    outcome = Outcome(Doc(Cfg("http://bob:hunter2secret@" + base + "/ok"), "PDF").PrintDocument(Context::Background()));
  });
  ASSERT_EQ(outcome, "{}");
  EXPECT_EQ(log.find("hunter2secret"), std::string::npos) << log;
  const Request req = printer.Requests().at(before);
  EXPECT_EQ(req.target, "/ok");
  EXPECT_EQ(req.headers.at("authorization"), "Basic Ym9iOmh1bnRlcjJzZWNyZXQ=");
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 1u);
  auto sent = ipp::Decode(bodies[0]);
  ASSERT_TRUE(sent.ok()) << sent.error.message();
  EXPECT_EQ(sent.value.groups[0].attributes[2].values[0].bytes, "http://" + base + "/ok");
}

// Retries while the printer program says busy (0x0507): it takes one job at
// a time (the host itself never retries).
template <class F>
std::string UntilNotBusy(F attempt) {
  std::string got;
  for (int i = 0; i < 100; ++i) {
    got = attempt();
    if (got.find("server-error-busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

std::string InfoOutcome(const Result<std::optional<PrinterStatus>>& r) {
  if (!r.ok()) return "error: " + r.error.message();
  return r.value ? json::Encode(*r.value) : "nothing";
}

std::vector<std::string> Split(const std::string& s, char by = ',') {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    const auto next = std::min(s.find(by, at), s.size());
    out.push_back(s.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) { return Split(s, '\n'); }

// Our reading of the printer program's attributes against ipptool's reading
// of the same printer.
TEST(PrinterInfo, RealPrinterProgramAgreesWithIpptool) {
  testing::IppPrinter printer({"-2", "-M", "Acme", "-m", "Laser 9", "-l", "Back office", "-s", "10,5"}, "exit 0\n");
  InfoRequest r;
  r.PrinterConfig = Cfg("localhost", printer.port());
  auto got = GetPrinterInfo(r, Context::Background());
  ASSERT_TRUE(got.ok() && got.value) << got.error.message();
  const PrinterStatus& s = *got.value;
  EXPECT_EQ(s.State, "idle");
  EXPECT_EQ(s.MakeAndModel, "Acme Laser 9");
  EXPECT_EQ(s.Location, "Back office");
  EXPECT_EQ(s.Info, "Test Printer");
  EXPECT_EQ(s.AcceptingJobs, true);
  EXPECT_EQ(s.QueuedJobs, 0);

  const std::string url = "ipp://localhost:" + std::to_string(printer.port()) + "/ipp/print";
  const std::string out =
      proc::Run({.argv = {"/usr/bin/ipptool", "-tv", url, "get-printer-attributes.test"}}, "", std::chrono::seconds(20))
          .out;
  std::map<std::string, std::string> theirs;  // "    name (type) = value,value"
  for (const auto& line : Lines(out)) {
    const auto open = line.find(" ("), eq = line.find(") = ");
    if (open == std::string::npos || eq == std::string::npos || open > eq) continue;
    const auto start = line.find_first_not_of(' ');
    theirs.emplace(line.substr(start, open - start), line.substr(eq + 4));  // the first (the answer's) wins
  }
  ASSERT_TRUE(theirs.count("printer-state")) << out;
  EXPECT_EQ(theirs["printer-state"], s.State);
  EXPECT_EQ(theirs["printer-state-reasons"], "none");
  EXPECT_TRUE(s.StateReasons.empty());
  EXPECT_EQ(theirs["printer-state-message"], s.StateMessage);
  EXPECT_EQ(theirs["printer-is-accepting-jobs"], "true");
  EXPECT_EQ(theirs["printer-make-and-model"], s.MakeAndModel);
  EXPECT_EQ(theirs["printer-info"], s.Info);
  EXPECT_EQ(theirs["printer-location"], s.Location);
  EXPECT_EQ(Split(theirs["document-format-supported"]), s.DocumentFormats);
  EXPECT_EQ(Split(theirs["media-ready"]), s.MediaReady);
  EXPECT_EQ(Split(theirs["media-supported"]), s.MediaSupported);
  EXPECT_EQ(Split(theirs["sides-supported"]), s.Sides);
  EXPECT_EQ(Split(theirs["print-color-mode-supported"]), s.ColorModes);
  ASSERT_TRUE(s.Copies);
  EXPECT_EQ(theirs["copies-supported"], std::to_string(s.Copies->Min) + "-" + std::to_string(s.Copies->Max));
  EXPECT_EQ(theirs["queued-job-count"], std::to_string(*s.QueuedJobs));
  std::vector<std::string> names;
  for (const auto& m : s.Markers) names.push_back(m.Name);
  EXPECT_EQ(Split(theirs["printer-supply-description"]), names);
  // What the options below rely on: two-sided and colour, with -2 and a colour speed.
  EXPECT_NE(std::find(s.Sides.begin(), s.Sides.end(), "two-sided-long-edge"), s.Sides.end());
  EXPECT_NE(std::find(s.ColorModes.begin(), s.ColorModes.end(), "color"), s.ColorModes.end());
}

// Options the printer program records with the job (its hook gets them as
// IPP_* variables and keeps them beside the job), jobs followed to their
// end: completed, aborted by the printer, still printing when the wait is
// over, cancelled meanwhile; and the printer's own report of a jam.
TEST(PrintDocument, OptionsAndJobsOnTheRealPrinterProgram) {
  testing::IppPrinter printer({"-2", "-s", "10,5"},
                              "cd \"$(dirname \"$1\")\"\n"
                              "env | grep '^IPP_' > $IPP_JOB_ID.tmp && mv $IPP_JOB_ID.tmp $IPP_JOB_ID.env\n"
                              "case \"$IPP_JOB_NAME\" in\n"
                              "  jam) echo 'STATE: +media-jam-error' >&2; exit 1;;\n"
                              "  slow) sleep 3;;\n"
                              "esac\n"
                              "touch $IPP_JOB_ID.done\n");
  const Config at = Cfg("localhost", printer.port());
  auto print = [&](const std::string& name, std::optional<PrintOptions> options, std::optional<std::int64_t> wait,
                   const Context& ctx = Context::Background()) {
    return UntilNotBusy([&] {
      Document d = Doc(at, "%PDF-1.4 " + name);
      d.Name = name;
      d.Options = options;
      d.WaitSeconds = wait;
      return Outcome(d.PrintDocument(ctx));
    });
  };
  // The job's variables, once the hook has written them.
  auto recorded = [&](int job) {
    std::map<std::string, std::string> vars;
    const std::string path = printer.spool() + "/" + std::to_string(job) + ".env";
    for (int i = 0; i < 100 && !test::Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = test::Exists(path) ? test::ReadFile(path) : "";
    for (const auto& line : Lines(text)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
  };

  // The job being printed: the newest one whose hook has started.
  auto printing = [&](int after) {
    for (int i = 0; i < 200; ++i) {
      int newest = 0;
      for (const auto& e : std::filesystem::directory_iterator(printer.spool())) {
        if (e.path().extension() == ".env") newest = std::max(newest, std::stoi(e.path().stem().string()));
      }
      if (newest > after) return newest;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  };
  auto finished = [&](int job) {
    for (int i = 0; i < 100 && !test::Exists(printer.spool() + "/" + std::to_string(job) + ".done"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  // The printer program numbers jobs itself (a refused one may use up a
  // number): outcomes are compared with the number as "N".
  auto numbered = [](std::string outcome, int& id) {
    for (const std::string key : {"\"jobId\":", "job "}) {
      const auto at = outcome.find(key);
      if (at == std::string::npos) continue;
      std::size_t end = at + key.size();
      while (end < outcome.size() && std::isdigit(static_cast<unsigned char>(outcome[end]))) ++end;
      if (end == at + key.size()) continue;
      id = std::stoi(outcome.substr(at + key.size(), end - at - key.size()));
      return outcome.replace(at + key.size(), end - at - key.size(), "N");
    }
    return outcome;
  };
  int id = 0;

  PrintOptions all;
  all.Copies = 2;
  all.Sides = "two-sided-long-edge";
  all.Media = "iso_a4_210x297mm";
  all.MediaSource = "main";
  all.Orientation = "landscape";
  all.ColorMode = "color";
  all.PageRanges = "1-3,5";
  EXPECT_EQ(numbered(print("all", all, 10), id),
            R"({"jobId":N,"state":"completed","stateReasons":["job-completed-successfully"]})");
  auto vars = recorded(id);
  EXPECT_EQ(vars["IPP_COPIES"], "2");
  EXPECT_EQ(vars["IPP_SIDES"], "two-sided-long-edge");
  EXPECT_EQ(vars["IPP_MEDIA_COL"], "{media-size-name=iso_a4_210x297mm media-source=main}");
  EXPECT_EQ(vars["IPP_ORIENTATION_REQUESTED"], "landscape");
  EXPECT_EQ(vars["IPP_PRINT_COLOR_MODE"], "color");
  EXPECT_EQ(vars["IPP_PAGE_RANGES"], "1-3,5-5");

  PrintOptions paper;
  paper.Media = "na_legal_8.5x14in";
  paper.Sides = "two-sided-short-edge";
  EXPECT_EQ(print("paper", paper, std::nullopt), "{}");  // not followed: the reply stays empty
  id = printing(id);
  vars = recorded(id);
  EXPECT_EQ(vars["IPP_MEDIA"], "na_legal_8.5x14in");
  EXPECT_EQ(vars["IPP_SIDES"], "two-sided-short-edge");

  // What the printer does not support, it names (the job is not taken).
  PrintOptions odd;
  odd.Media = "iso_a3_297x420mm";
  EXPECT_EQ(print("odd", odd, 10), "error: invalid IPP response: client-error-attributes-or-values-not-supported (media)");

  // The hook fails the job and reports a jam: the job is aborted, and the
  // printer keeps the jam among its reasons (the program reports it as
  // "-report" whatever the hook said).
  EXPECT_EQ(numbered(print("jam", std::nullopt, 10), id), "error: job N aborted: aborted-by-system");
  InfoRequest info;
  info.PrinterConfig = at;
  auto status = GetPrinterInfo(info, Context::Background());
  ASSERT_TRUE(status.ok() && status.value) << status.error.message();
  EXPECT_EQ(json::Encode(status.value->StateReasons), R"([{"reason":"media-jam","severity":"report"}])");

  // Still printing when the wait is over: the last state is given.
  EXPECT_EQ(numbered(print("slow", std::nullopt, 1), id), "error: job N not done after 1 s: processing (job-printing)");

  finished(id);

  // Cancelled while followed.
  std::string followed;
  std::thread follower([&] { followed = print("slow", std::nullopt, 20); });
  const int job = printing(id);
  CancelRequest cancel;
  cancel.PrinterConfig = at;
  cancel.JobId = job;
  EXPECT_EQ(Outcome(CancelJob(cancel, Context::Background())), "{}");
  follower.join();
  EXPECT_EQ(followed.rfind("error: job " + std::to_string(job) + " canceled: ", 0), 0u) << followed;
  EXPECT_NE(followed.find("job-canceled-by-user"), std::string::npos) << followed;
  finished(job);

  // An interrupt ends the following, and says where the job was.
  const Context ctx = Context::WithCancel(Context::Background());
  std::thread interrupter([&] {
    (void)printing(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the Print-Job answer is in
    ctx.Cancel(Error::New("cancelled by user interrupt"));
  });
  const std::string interrupted = print("slow", std::nullopt, 20, ctx);
  interrupter.join();
  EXPECT_NE(interrupted.find(" not followed to its end: cancelled by user interrupt; last state "), std::string::npos)
      << interrupted;

  cancel.JobId = 999;
  EXPECT_EQ(Outcome(CancelJob(cancel, Context::Background())), "error: invalid IPP response: client-error-not-found");
}

// What the printer program will not do on demand: a stopped printer, a
// job followed through its states, answers without a job id; and the
// errors of the status read as a print's.
TEST(PrinterInfo, ScriptedPrinterAnswers) {
  FakeCamera printer;
  std::mutex mu;
  std::vector<std::string> bodies;
  auto answer = [&](std::function<std::string()> body) {
    return [&, body](const Request& req, int fd) {
      const std::string got = ReadChunked(req, fd);
      {
        std::lock_guard lock(mu);
        bodies.push_back(got);
      }
      const std::string b = body();
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(b.size()) +
                       "\r\n\r\n" + b);
    };
  };
  auto message = [](std::uint16_t code, std::uint8_t group, std::vector<ipp::Attribute> attributes) {
    ipp::Message m;
    m.code = code;
    m.requestId = 1;
    m.groups.push_back({ipp::kOperationAttributes, {{"attributes-charset", {{ipp::kCharset, "utf-8"}}}}});
    m.groups.push_back({group, std::move(attributes)});
    return ipp::Encode(m).value;
  };
  auto keyword = [](const char* name, std::vector<std::string> words) { return ipp::Keywords(name, words); };
  auto integer = [](const char* name, std::uint8_t tag, std::int32_t v) {
    return ipp::Attribute{name, {ipp::Integer(tag, v)}};
  };
  printer.Route("/stopped", answer([&] {
                  return message(0, ipp::kPrinterAttributes,
                                 {integer("printer-state", ipp::kEnum, 5),
                                  keyword("printer-state-reasons", {"media-jam-error", "cover-open-warning"}),
                                  {"printer-is-accepting-jobs", {{ipp::kBoolean, std::string(1, '\0')}}},
                                  integer("queued-job-count", ipp::kInteger, 2)});
                }));
  printer.Route("/busy", answer([&] { return message(0x0507, ipp::kPrinterAttributes, {}); }));
  printer.Route("/garbage", answer([] { return std::string("<html>"); }));
  printer.Route("/denied", [](const Request& req, int fd) {
    (void)ReadChunked(req, fd);
    WriteAll(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
  });
  // Print-Job: job 9 pending; then processing twice, then completed.
  std::atomic<int> asked{0};
  printer.Route("/job", answer([&] {
                  const int n = asked++;
                  const std::int32_t state = n == 0 ? 3 : n < 3 ? 5 : 9;
                  return message(0, ipp::kJobAttributes,
                                 {integer("job-id", ipp::kInteger, 9), integer("job-state", ipp::kEnum, state),
                                  keyword("job-state-reasons", {n < 3 ? "none" : "job-completed-successfully"})});
                }));
  printer.Route("/nojob", answer([&] { return message(0, ipp::kJobAttributes, {}); }));
  const std::string base = "127.0.0.1:" + std::to_string(printer.port());

  const struct {
    std::string path, outcome;
  } cases[] = {
      {"/stopped",
       R"({"state":"stopped","stateReasons":[{"reason":"media-jam","severity":"error"},)"
       R"({"reason":"cover-open","severity":"warning"}],"acceptingJobs":false,"makeAndModel":"","info":"",)"
       R"("location":"","documentFormats":[],"mediaReady":[],"mediaSupported":[],"sides":[],"colorModes":[],)"
       R"("copies":null,"queuedJobs":2})"},
      {"/busy", "error: invalid IPP response: server-error-busy"},
      {"/garbage", "error: decode IPP printer response failed: truncated IPP message: request-id at byte 4"},
      {"/denied", "error: invalid http response: 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    InfoRequest r;
    r.PrinterConfig = Cfg(base + c.path);
    EXPECT_EQ(InfoOutcome(GetPrinterInfo(r, Context::Background())), c.outcome) << c.path;
  }
  {
    // The request asks for what the reply holds, and no more.
    std::lock_guard lock(mu);
    auto sent = ipp::Decode(bodies.at(0));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent.value.code, ipp::kGetPrinterAttributes);
    const ipp::Attribute* asked = ipp::Find(sent.value, ipp::kOperationAttributes, "requested-attributes");
    ASSERT_NE(asked, nullptr);
    std::vector<std::string> names;
    for (const auto& v : asked->values) names.push_back(v.bytes);
    EXPECT_EQ(names, infoAttributes());
    bodies.clear();
  }

  Document d = Doc(Cfg(base + "/job"), "PDF");
  d.WaitSeconds = 10;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Outcome(d.PrintDocument(Context::Background())),
            R"({"jobId":9,"state":"completed","stateReasons":["job-completed-successfully"]})");
  // Three questions, 250, 500 and 1000 ms apart.
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(1750));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 4u);
    auto ask = ipp::Decode(bodies[1]);
    ASSERT_TRUE(ask.ok());
    EXPECT_EQ(ask.value.code, ipp::kGetJobAttributes);
    const ipp::Attribute* id = ipp::Find(ask.value, ipp::kOperationAttributes, "job-id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(ipp::IntegerOf(id->values[0]), 9);
  }

  Document nojob = Doc(Cfg(base + "/nojob"), "PDF");
  nojob.WaitSeconds = 5;
  EXPECT_EQ(Outcome(nojob.PrintDocument(Context::Background())),
            "error: the printer took the job but gave no job-id to follow it by");

  // Options and the wait are checked before anything is sent.
  const auto before = printer.Requests().size();
  Document bad = Doc(Cfg(base + "/job"), "PDF");
  bad.Options = PrintOptions{};
  bad.Options->Copies = 0;
  EXPECT_EQ(Outcome(bad.PrintDocument(Context::Background())),
            R"(error: invalid print option "copies": must be 1 to 9999)");
  bad.Options->Copies = 1;
  bad.WaitSeconds = 0;
  EXPECT_EQ(Outcome(bad.PrintDocument(Context::Background())), "error: invalid waitSeconds: must be 1 to 3600");
  CancelRequest cancel;
  cancel.PrinterConfig = Cfg(base + "/job");
  EXPECT_EQ(Outcome(CancelJob(cancel, Context::Background())), "error: invalid jobId: must be 1 to 2147483647");
  EXPECT_EQ(printer.Requests().size(), before);

  // The types, as for printing.
  const struct {
    std::string type, info, cancel;
  } types[] = {
      {"RAW", "error: raw printers report no status", "error: raw printers have no jobs to cancel"},
      {"ipp", "error: invalid printer type", "error: invalid printer type"},
  };
  for (const auto& t : types) {
    InfoRequest r;
    r.PrinterConfig = Cfg(base);
    r.PrinterConfig.PrinterType = t.type;
    EXPECT_EQ(InfoOutcome(GetPrinterInfo(r, Context::Background())), t.info);
    cancel.PrinterConfig.PrinterType = t.type;
    cancel.JobId = 1;
    EXPECT_EQ(Outcome(CancelJob(cancel, Context::Background())), t.cancel);
  }
}

// A long document through the built host: the frame reader keeps strict
// base64 as bytes. The printer gets the same bytes, and text that is not
// strict base64 fails as decoding it fails.
TEST(PrintDocument, LongDocumentsThroughTheHost) {
  FakeCamera printer;
  std::mutex mu;
  std::string body;
  printer.Route("/ipp/print", [&](const Request& req, int fd) {
    const std::string got = ReadChunked(req, fd);
    {
      std::lock_guard lock(mu);
      body = got;
    }
    ipp::Message ok;
    ok.requestId = 1;
    ok.groups.push_back({ipp::kOperationAttributes, {{"attributes-charset", {{ipp::kCharset, "utf-8"}}}}});
    const std::string answer = ipp::Encode(ok).value;
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                     std::to_string(answer.size()) + "\r\n\r\n" + answer);
  });
  auto document = [](std::size_t n) {
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 2654435761u) >> 24);
    return d;
  };
  auto encoded = [](const std::string& d) {
    return base64::Encode(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
  };
  const std::string config = R"({"type":"IPP","uri":"127.0.0.1","port":)" + std::to_string(printer.port()) + "}";
  const std::string text = encoded(document(200000));  // ends in "="
  const struct {
    std::string requestKey, contentKey, content, document;  // no document: an error
  } cases[] = {
      {"requestData", "content", encoded(document(200000)), document(200000)},
      {"requestData", "content", encoded(document(200001)), document(200001)},
      {"RequestData", "CONTENT", encoded(document(200002)), document(200002)},
      {"requestData", "content", text.substr(0, 100000) + "-" + text.substr(100001), ""},
      {"requestData", "content", text.substr(0, text.size() - 1), ""},
      {"requestData", "content", text + "A", ""},
      {"requestData", "content", text.substr(0, text.size() - 2) + "B=", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      body.clear();
    }
    const std::string request = R"({"command":"PrintDocument",")" + c.requestKey + R"(":{"config":)" + config +
                                R"(,")" + c.contentKey + R"(":")" + c.content + R"(","name":"long"}})";
    test::TempDir work;
    auto r = test::RunHost({.input = proc::Frame(request), .cwd = work.path()});
    std::string expected = R"({"command":"PrintDocument","responseData":{}})";
    if (c.document.empty()) {
      expected = R"({"command":"PrintDocument","error":"parse document content: )" +
                 base64::Decode(c.content).error.message() + R"(","responseData":null})";
    }
    EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{expected}) << c.content.substr(c.content.size() - 4);
    std::lock_guard lock(mu);
    if (c.document.empty()) {
      EXPECT_EQ(body, "");
    } else {
      ASSERT_GT(body.size(), c.document.size());
      EXPECT_TRUE(body.compare(body.size() - c.document.size(), c.document.size(), c.document) == 0);
    }
  }
}

// The commands through the built host: the reply envelopes and the log lines.
TEST(PrinterInfo, CommandsThroughTheHost) {
  testing::IppPrinter printer;
  const std::string config =
      R"({"type":"IPP","uri":"localhost","port":)" + std::to_string(printer.port()) + "}";
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"command":"GetPrinterInfo","requestData":{"config":)" + config + "}}",
       R"({"command":"GetPrinterInfo","responseData":{"state":"idle","stateReasons":[],"stateMessage":"Idle.",)"
       R"("acceptingJobs":true,"makeAndModel":"Example Printer","info":"Test Printer","location":"",)"
       R"("documentFormats":["application/octet-stream","application/pdf"],)"
       R"("mediaReady":["na_letter_8.5x11in","na_number-10_4.125x9.5in"],)"
       R"("mediaSupported":["na_letter_8.5x11in","na_legal_8.5x14in","iso_a4_210x297mm","na_number-10_4.125x9.5in",)"
       R"("iso_dl_110x220mm"],"sides":["one-sided"],"colorModes":["monochrome"],"copies":{"min":1,"max":999},)"
       R"("queuedJobs":0,"markers":[{"name":"Toner Waste Tank","type":"wasteToner","color":"unknown","level":25},)"
       R"({"name":"Black Toner","type":"toner","color":"black","level":75}]}})"},
      {R"({"command":"GetPrinterInfo","requestData":{"config":{"type":"IPP","port":"631"}}})",
       R"({"command":"GetPrinterInfo","error":"cannot unmarshal string into field config.port of type int64","responseData":null})"},
      {R"({"command":"CancelJob","requestData":{"config":)" + config + R"(,"jobId":77}})",
       R"({"command":"CancelJob","error":"invalid IPP response: client-error-not-found","responseData":null})"},
      {R"({"command":"PrintDocument","requestData":{"config":)" + config +
           R"(,"content":"JVBERg==","options":{"sides":"both"}}})",
       R"({"command":"PrintDocument","error":"invalid print option \"sides\": must be one-sided, two-sided-long-edge or two-sided-short-edge","responseData":null})"},
      {R"({"command":"PrintDocument","requestData":{"config":)" + config +
           R"(,"content":"JVBERg==","mimeType":"application/pdf","name":"t","waitSeconds":10,"options":{"copies":3}}})",
       R"({"command":"PrintDocument","responseData":{"jobId":1,"state":"completed","stateReasons":["job-completed-successfully"]}})"},
  };
  for (const auto& c : cases) {
    test::TempDir work;
    auto r = test::RunHost({.input = proc::Frame(c.request), .cwd = work.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{c.reply}) << c.request;
  }
  test::TempDir work;
  auto r = test::RunHost({.input = proc::Frame(R"({"command":"GetPrinterInfo","requestData":{"config":{"type":"IPP","uri":"127.0.0.1:1"}}})"),
                          .cwd = work.path()});
  std::vector<std::string> log;
  for (const auto& line : test::LogLines(work.path())) log.push_back(test::WithoutTime(line));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "level=INFO msg=\"Final Printer Uri: http://127.0.0.1:1/ipp/print\"");
  EXPECT_EQ(log[2].rfind("level=ERROR msg=\"Printer communication failed. Error: ", 0), 0u) << log[2];
  EXPECT_EQ(log[3].rfind("level=ERROR msg=\"Unable to get printer info. Error: printer communication failed: ", 0), 0u)
      << log[3];

}

}  // namespace
}  // namespace qv::printer
