// Printer commands through the built host, as the browser sends them.
#include <gtest/gtest.h>

#include "support/support.h"

namespace qv {
namespace {

// One request frame, the single reply frame it must produce, and the log lines expected for it,
// with times stripped.
struct Case {
  std::string request, reply;
  std::vector<std::string> log;  // after "Parsing Command"
};

// Where the computer's print service is looked for: nowhere.
constexpr char kNoPrintService[] = "CUPS_SERVER=/nonexistent/cups.sock";

// Runs the host once per case in a fresh folder, so each case's log file starts empty; the process
// must exit with status 0 even when the command fails, since the error travels in the reply.
void Check(const Case& c) {
  test::TempDir work;
  // Pointing the print service at a socket path that does not exist makes the DIRECT search fail
  // at once with a "looked for it at" error instead of reaching this machine's real service.
  auto r = test::RunHost({.input = proc::Frame(c.request), .cwd = work.path(), .env_set = {kNoPrintService}});
  EXPECT_EQ(r.status, 0);
  // Exactly one frame must come back and is compared byte for byte, so key order and escaping
  // matter as much as content.
  EXPECT_EQ(proc::SplitFrames(r.out), std::vector<std::string>{c.reply}) << c.request;
  std::vector<std::string> log;
  const auto lines = test::LogLines(work.path());
  // Starting at index 1 drops the host's first line for the request, so an empty list in a case
  // means nothing else was logged.
  for (std::size_t i = 1; i < lines.size(); ++i) log.push_back(test::WithoutTime(lines[i]));
  EXPECT_EQ(log, c.log) << c.request;
}

// Searches that end before they touch the network.
TEST(PrinterCommands, GetPrintersRefusals) {
  // A missing requestData and a fractional timeout fail at decoding and are logged as unmarshall
  // errors; lowercase "ipp" and a null requestData both get past decoding and are refused as an
  // invalid printer type, so the type match is case-sensitive.
  const Case cases[] = {
      {R"({"command":"GetPrinters"})",
       R"({"command":"GetPrinters","error":"unexpected end of JSON input","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall printers list request. Error: unexpected end of JSON input\""}},
      {R"({"command":"GetPrinters","requestData":{"type":"IPP","timeout":1.5}})",
       R"({"command":"GetPrinters","error":"cannot unmarshal number 1.5 into field timeout of type int64","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall printers list request. Error: cannot unmarshal number 1.5 into "
        "field timeout of type int64\""}},
      {R"({"command":"GetPrinters","requestData":{"type":"DIRECT"}})",
       R"x({"command":"GetPrinters","error":"print service not available: Bad file descriptor (looked for it at )x"
       R"x(/nonexistent/cups.sock)","responseData":null})x",
       {"level=ERROR msg=\"Unable to get printers. Error: print service not available: Bad file descriptor (looked "
        "for it at /nonexistent/cups.sock)\""}},
      {R"({"command":"GetPrinters","requestData":{"type":"ipp","timeout":1}})",
       R"({"command":"GetPrinters","error":"invalid printer type","responseData":null})",
       {"level=ERROR msg=\"Unable to get printers. Error: invalid printer type\""}},
      {R"({"command":"GetPrinters","requestData":null})",
       R"({"command":"GetPrinters","error":"invalid printer type","responseData":null})",
       {"level=ERROR msg=\"Unable to get printers. Error: invalid printer type\""}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(PrinterCommands, PrintDocumentRepliesAndLogLines) {
  const Case cases[] = {
      {R"({"command":"PrintDocument"})",
       R"({"command":"PrintDocument","error":"unexpected end of JSON input","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall print document request. Error: unexpected end of JSON input\""}},
      {R"({"command":"PrintDocument","requestData":null})",
       R"({"command":"PrintDocument","error":"invalid printer type","responseData":null})",
       {"level=ERROR msg=\"Unable to print document. Error: invalid printer type\""}},
      {R"({"command":"PrintDocument","requestData":{"config":{"type":"DIRECT"}}})",
       R"({"command":"PrintDocument","error":"no printer \"\" on this computer","responseData":null})",
       {R"(level=ERROR msg="Unable to print to the computer's printer. Error: no printer \"\" on this computer")",
        R"(level=ERROR msg="Unable to print document. Error: no printer \"\" on this computer")"}},
      {R"({"command":"PrintDocument","requestData":{"config":{"type":"IPP","uri":"p","useTLS":true}}})",
       R"({"command":"PrintDocument","error":"cannot unmarshal bool into field config.useTLS of type int64","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall print document request. Error: cannot unmarshal bool into field "
        "config.useTLS of type int64\""}},
      {R"({"command":"PrintDocument","requestData":{"config":{"type":"IPP","uri":"127.0.0.1:1"},"content":"%%%"}})",
       R"({"command":"PrintDocument","error":"parse document content: illegal base64 data at input byte 0","responseData":null})",
       {"level=INFO msg=\"Final Printer Uri: http://127.0.0.1:1/ipp/print\"",
        "level=ERROR msg=\"Unable to parse document content. Error: illegal base64 data at input byte 0\"",
        "level=ERROR msg=\"Unable to print document. Error: parse document content: illegal base64 data at input "
        "byte 0\""}},
  };
  for (const auto& c : cases) Check(c);
}

}  // namespace
}  // namespace qv
