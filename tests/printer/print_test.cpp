// Printing one document: the printer address, the real IPP printer program,
// and a scripted printer for what it will not do on demand.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/base64.h"
#include "base/io.h"
#include "base/log.h"
#include "printer/ipp.h"
#include "printer/printer.h"
#include "printer/printer_fixture.h"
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
  Document bad = Doc(Cfg("127.0.0.1:1"), "x");
  bad.Content = "not*base64";
  Document direct = Doc(Cfg("x"), "x");
  direct.PrinterConfig.PrinterType = "DIRECT";
  Document other = Doc(Cfg("x"), "x");
  other.PrinterConfig.PrinterType = "ipp";
  const struct {
    Document doc;
    std::string outcome;  // a prefix when it ends in "*"
  } cases[] = {
      {direct, "error: invalid OS for operation"},
      {other, "error: invalid printer type"},
      {bad, "error: parse document content: illegal base64 data at input byte 3"},
      {Doc(Cfg("localhost", tls.port(), 1), "x"),
       "error: printer communication failed: SSL certificate problem: self-signed certificate"},
      {Doc(Cfg("ipp://127.0.0.1:1/ipp/print"), "x"), "error: printer communication failed: *"},
      {Doc(Cfg("127.0.0.1", test::FreePort()), "x"), "error: printer communication failed: *"},
      {Doc(Cfg("my printer"), "x"), "error: create http request: *"},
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
      {"/flood", "error: printer communication failed: response body is longer than 67108864 bytes"},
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

}  // namespace
}  // namespace qv::printer
