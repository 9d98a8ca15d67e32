#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/http.h"
#include "base/io.h"
#include "base/quote.h"

namespace qv::log {
namespace {

using qv::CutText;
using qv::Redact;

TEST(Log, TokensQuotedOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"ping", "ping"},
      {"", R"("")"},
      {"Parsing Command", R"("Parsing Command")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"(C:\dir)"},  // a backslash alone needs no quotes
      {"tab\there", R"("tab\there")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},      // printable outside ASCII stays bare
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // a space outside ASCII is escaped
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FormatToken(in), out) << in;
}

TEST(CutText, KeepsWholeCharactersAndSaysTheLength) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 4, "long...(6 bytes)"},
      {"", 0, ""},
      {"x", 0, "...(1 bytes)"},
      {"ab\xc3\xa9" "cd", 3, "ab...(6 bytes)"},  // é is not split
      {"\xf0\x9f\x98\x80z", 2, "...(5 bytes)"},         // nor a four-byte character
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80...(6 bytes)"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.limit), c.out) << c.in;
  // Only the first bytes of a longer text at hand.
  EXPECT_EQ(CutText("abc", 10, 5000), "abc...(5000 bytes)");
  EXPECT_EQ(CutText("abcdef", 2, 5000), "ab...(5000 bytes)");
}

TEST(Redact, ReplacesSecretsAndAlwaysEnds) {
  EXPECT_EQ(Redact("user s3cret at s3cret", {"s3cret"}), "user *** at ***");
  EXPECT_EQ(Redact("a *** b", {"***"}), "a *** b");  // replacing it by itself still ends
  EXPECT_EQ(Redact("pw ab here", {"ab", ""}), "pw *** here");  // short ones too; empty ones skipped
  EXPECT_EQ(Redact("x=7", {"7"}), "x=***");
  EXPECT_EQ(Redact("one two", {"one", "two"}), "*** ***");
}

TEST(Redact, PasswordOfAnAddressFoundByItsShape) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://admin:camsecret@10.0.0.1/snap%zz.jpg", "http://admin:***@10.0.0.1/snap%zz.jpg"},
      {"http://bob:hunter2secret@printer.example:99999/", "http://bob:***@printer.example:99999/"},
      {"http://a:p%zz/w@rd@host/x?q=a:b@c", "http://a:***@host/x?q=a:b@c"},  // "/" and "@" in it
      {"http://a:@host/", "http://a:***@host/"},
      {"http://user@host:80/path", "http://user@host:80/path"},  // no password
      {"http://host:8080/a", "http://host:8080/a"},
      {"host:pw@name", "host:pw@name"},  // no scheme: no address shape
  };
  for (const auto& c : cases) EXPECT_EQ(qv::RedactUrlPassword(c.url), c.shown) << c.url;
}

TEST(Redact, ValuesOfSecretQueryParameters) {
  // The request keeps them; what is shown of the address does not, whether
  // it parses or not.
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://10.0.0.5:631/ipp/print?apikey=TOPSECRET", "http://10.0.0.5:631/ipp/print?apikey=***"},
      {"http://cam/snap.cgi?user=admin&pwd=S3cretPw&x=%zz", "http://cam/snap.cgi?user=admin&pwd=***&x=%zz"},
      {"http://cam/a?PassWord=x;Token=y&keyring=z&Key=&sig=1#sig=f",
       "http://cam/a?PassWord=***;Token=***&keyring=z&Key=&sig=***#sig=f"},  // empty values and the fragment stay
      {"http://cam/a?api_key=k&API%5fKEY=k2&pass&secret=s=t&signature=q", "http://cam/a?api_key=***&API%5fKEY=***&pass&secret=***&signature=***"},
      {"cam/a?auth=x&passwd=y", "cam/a?auth=***&passwd=***"},  // no scheme
      {"http://u:pw@cam/a?auth=x", "http://u:***@cam/a?auth=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::RedactUrlPassword(c.url), c.shown) << c.url;
  auto parsed = net::ParseUrl("http://cam/snap.cgi?user=admin&pwd=S3cretPw&x=%zz");
  EXPECT_EQ(parsed.error.message(), "parse \"http://cam/snap.cgi?user=admin&pwd=***&x=%zz\": invalid URL escape \"%zz\"");
  parsed = net::ParseUrl("http://cam/snap.cgi?token=ab%zzcd");
  EXPECT_EQ(parsed.error.message(), "parse \"http://cam/snap.cgi?token=***\": invalid URL escape in the password");
}

TEST(Log, LineLayoutAndTimeZones) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765939825123));
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatLine(t, Level::kInfo, "Parsing Command", {{"command", "GetWeight"}}),
            "time=2025-12-17T02:50:25.123Z level=INFO msg=\"Parsing Command\" command=GetWeight\n");
  // Every field keeps its width.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(981173106007))),
            "2001-02-03T04:05:06.007Z");
  ::setenv("TZ", "IST-05:30", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(t), "2025-12-17T08:20:25.123+05:30");
  ::setenv("TZ", "NST+03:30", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(t), "2025-12-16T23:20:25.123-03:30");
  ::setenv("TZ", "XST+03", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(t + std::chrono::microseconds(999)), "2025-12-16T23:50:25.123-03:00");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  const std::string line = FormatLine(t, Level::kError, "x");
  EXPECT_EQ(line.substr(line.find(' ')), " level=ERROR msg=x\n");
}

TEST(Log, ConcurrentRecordsStayWholeAndDebugIsDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Init(fds[1]);
  std::thread reader_thread;
  std::string all;
  reader_thread = std::thread([&] { all = io::ReadAll(fds[0]).value; });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        Info("Record from task", {{"task", std::to_string(t)}, {"pad", std::string(300, 'x')}});
        Debug("never written");
      }
    });
  }
  for (auto& w : writers) w.join();
  Init(2);
  ::close(fds[1]);
  reader_thread.join();
  ::close(fds[0]);
  std::istringstream in(all);
  const std::string tail = " level=INFO msg=\"Record from task\" task=";
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    const auto sp = l.find(' ');
    ASSERT_TRUE(sp == 29 || sp == 34) << l;  // time=, 23 characters, then Z or +hh:mm
    ASSERT_EQ(l.substr(sp, tail.size()), tail) << l;
    ASSERT_EQ(l.substr(sp + tail.size() + 1), " pad=" + std::string(300, 'x')) << l;
  }
  EXPECT_EQ(count, 1600);
}

// A task that logs after the exit path closed the log writes nowhere, not
// into whatever file took the descriptor's number since.
TEST(Log, RecordsAfterCloseGoNowhere) {
  char path[] = "/tmp/qv-log-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  Init(fd);
  Info("before");
  Close();
  char other[] = "/tmp/qv-other-XXXXXX";
  const int opened = ::mkstemp(other);
  ASSERT_GE(opened, 0);
  const int reused = opened == fd ? fd : ::dup2(opened, fd);  // another file under the log's old number
  ASSERT_EQ(reused, fd);
  if (opened != fd) ::close(opened);
  Info("after");
  Error("after");
  EXPECT_EQ(::lseek(reused, 0, SEEK_END), 0);
  ::close(reused);
  Init(2);
  ::unlink(path);
  ::unlink(other);
}

}  // namespace
}  // namespace qv::log
