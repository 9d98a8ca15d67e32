// Raw printers (AppSocket, usually TCP port 9100): label, receipt and
// office printers that take the document's bytes as they are (ZPL, ESC/POS,
// PCL, PostScript, a PDF the printer reads) on a plain TCP connection, with
// no protocol around them. Finding them is the multicast DNS search for
// "_pdl-datastream._tcp"; printing is connect, write everything, end our
// side and see the printer take every byte and close its side.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/ports.h"
#include "base/quote.h"
#include "base/tcp.h"
#include "printer/printer.h"

namespace qv::printer {

namespace {

constexpr std::int64_t kDefaultRawPort = 9100;
constexpr auto kConnectLimit = std::chrono::seconds(30);
// Once the printer has every byte (or has closed its side), how long it has
// to close its side, or to reset the connection to refuse the job.
constexpr auto kCloseLimit = std::chrono::seconds(5);
constexpr char kSocketScheme[] = "socket://";

// Where a raw printer listens. The address is a host name, an IPv4 address
// or an IPv6 address (bare or in brackets), with an optional ":port" (IPv6
// then in brackets), optionally written as a "socket://" URL with at most a
// "/" after it. `port` above 0 replaces the address's port; without either,
// 9100.
struct Target {
  std::string host;
  std::int64_t port = kDefaultRawPort;
  std::string Text() const {
    const std::string p = std::to_string(port);
    return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
  }
};

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<Target> rawTarget(const Config& c) {
  const std::string& uri = c.PrinterUri;
  auto bad = [&](const std::string& why) {
    return Result<Target>{
        {}, Error::New("invalid raw printer address " + Quote(CutText(RedactUrlPassword(uri), 200)) + ": " + why)};
  };
  std::string_view rest = uri;
  if (StartsWithNoCase(rest, kSocketScheme)) {
    rest.remove_prefix(sizeof kSocketScheme - 1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  } else if (rest.find("://") != std::string_view::npos) {
    return bad("only socket:// addresses name raw printers");
  }
  Target t;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    t.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("unexpected text after ']'");
      port = rest.substr(1);
      if (port.empty()) return bad("missing port after ':'");
    }
  } else if (const auto colon = rest.find(':'); colon == std::string_view::npos) {
    t.host = rest;
  } else if (rest.find(':', colon + 1) != std::string_view::npos) {
    t.host = rest;  // a bare IPv6 address: no port can be told apart
  } else {
    t.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("missing port after ':'");
  }
  if (t.host.empty()) return bad("missing host");
  if (t.host.find_first_of("/?#@[] ") != std::string::npos)
    return bad("unexpected character in host");
  if (!port.empty()) {
    std::int64_t n = 0;
    for (const char d : port) {
      if (d < '0' || d > '9' || n > 65535) return bad("invalid port");
      n = n * 10 + (d - '0');
    }
    if (n < 1 || n > 65535) return bad("invalid port");
    t.port = n;
  }
  if (c.Port && *c.Port > 0) {
    if (*c.Port > 65535) return bad("invalid port " + std::to_string(*c.Port));
    t.port = *c.Port;
  }
  return {t, Error()};
}

}  // namespace

Error getPrintersRaw(const ListRequest& r, const Context& ctx, const AsyncInfo& fn) {
  return browseForPrinters(r, "_pdl-datastream._tcp", "RAW", ctx, fn);
}

Result<std::optional<Response>> Document::printDocumentRaw(const Context& ctx) {
  auto fail = [](const Error& e) {
    log::Error("Raw printing failed. Error: " + e.message());
    return Result<std::optional<Response>>{std::nullopt, e};
  };
  const auto target = rawTarget(PrinterConfig);
  if (!target.ok()) return fail(target.error);
  if (Error e = CheckPort(target.value.port, PortUse::kRawPrinter)) {
    return fail(Error::Wrap("raw printer " + target.value.Text(), e));
  }
  // The printer takes the bytes as they are and tells of no job: an option
  // or a job to follow would silently do nothing, so neither is taken.
  if (Options) {
    const PrintOptions& o = *Options;
    const std::pair<const char*, bool> given[] = {{"copies", o.Copies.has_value()},
                                                  {"sides", o.Sides.has_value()},
                                                  {"media", o.Media.has_value()},
                                                  {"mediaSource", o.MediaSource.has_value()},
                                                  {"orientation", o.Orientation.has_value()},
                                                  {"colorMode", o.ColorMode.has_value()},
                                                  {"pageRanges", o.PageRanges.has_value()}};
    for (const auto& [name, set] : given) {
      if (set) {
        return fail(Error::New(std::string("invalid print option \"") + name +
                               "\": a raw printer takes the document as it is"));
      }
    }
  }
  if (WaitSeconds) return fail(Error::New("waitSeconds: a raw printer has no job to follow"));
  auto bytes = documentBytes();
  if (!bytes.ok()) return fail(Error::Wrap("parse document content", bytes.error));
  const std::string_view document = bytes.value;
  const std::string address = target.value.Text();
  const std::string prefix = "raw printer " + address;
  log::Info("Raw printer address: " + address);

  auto conn = Dial(address, kConnectLimit, ctx);
  if (!conn.ok()) {
    if (ctx.Done()) return fail(Error::Wrap(prefix, ctx.Cause()));
    if (conn.error.Is(ErrorKind::kTimeout)) {
      return fail(Error::New(prefix + ": no connection within " +
                             std::to_string(kConnectLimit.count()) + " s"));
    }
    // The cause without the dial's own prefix, which names the address again.
    const Error why = conn.error.cause().ok() ? conn.error : conn.error.cause();
    return fail(Error::Wrap(prefix, why));
  }
  TcpConn& c = conn.value;
  // What the printer has acknowledged, of the whole document.
  auto progress = [&](std::size_t written) {
    const std::size_t unacked = std::min(TcpUnacknowledged(c), written);
    return " after " + std::to_string(written - unacked) + " of " +
           std::to_string(document.size()) + " bytes";
  };

  std::size_t written = 0;
  Error e = TcpWrite(c, document, ctx, &written);
  Result<TcpEnd> end{TcpEnd::kClosed, Error()};
  if (!e) {
    end = TcpShutdown(c, kCloseLimit, ctx);
    e = end.error;
  }
  if (ctx.Done()) {
    // A reset, so that the printer does not take the bytes so far for a
    // whole job.
    const std::string shown = progress(written);
    TcpAbort(c);
    return fail(Error::New(prefix + ": " + ctx.Cause().message() + shown));
  }
  if (c.reset || (!e && end.value == TcpEnd::kReset)) {
    const std::string shown = progress(written);
    TcpClose(c);
    return fail(Error::New(prefix + ": connection reset" + shown));
  }
  if (e) {
    TcpAbort(c);
    return fail(Error::Wrap(prefix, e));
  }
  if (end.value == TcpEnd::kClosedEarly) {
    const std::string shown = progress(written);
    TcpAbort(c);
    return fail(Error::New(prefix + ": connection closed by the printer" + shown));
  }
  TcpClose(c);
  return {Response{}, Error()};
}

}  // namespace qv::printer
