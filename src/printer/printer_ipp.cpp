// IPP printers: finding them (the multicast DNS search for "_ipp._tcp"),
// and printing one document over HTTP(S): the printer URL, the Print-Job
// request (with any job template attributes) and the document behind it in
// one streamed POST, and the answer; the exchange is shared with the other
// IPP operations.
#include <algorithm>
#include <chrono>
#include <memory>

#include "base/http.h"
#include "base/log.h"
#include "base/quote.h"
#include "printer/ipp.h"
#include "printer/ipp_client.h"
#include "printer/printer.h"

namespace qv::printer {

namespace {

constexpr char kDefaultPath[] = "/ipp/print";
constexpr char kDefaultUser[] = "kestrane";
constexpr auto kConnectLimit = std::chrono::seconds(30);
// A printer's answer (to Print-Job, Get-Printer-Attributes, Get-Job-Attributes
// and Cancel-Job) is a few attributes, kilobytes for the fullest status; one
// that goes on is stopped here rather than filling memory. The document sent
// has no such limit.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// Texts a printer sends (a reason phrase) are cut to this many bytes in errors.
constexpr std::size_t kMaxShownText = 200;
// The longest a print may follow its job.
constexpr std::int64_t kMaxWaitSeconds = 3600;

// Whether the text after "scheme://" names a path: its authority ends at the
// first '/', '?' or '#'.
bool HasPath(const std::string& text) {
  const auto start = text.find("://");
  if (start == std::string::npos) return false;
  const auto end = text.find_first_of("/?#", start + 3);
  return end != std::string::npos && text[end] == '/';
}

constexpr char kPasswordShown[] = "xxxxx";

enum class Shown { kWhole, kRedacted, kPublic };

std::string Authority(const Url& u, Shown how) {
  std::string out;
  if (u.User && how != Shown::kPublic) {
    out += *u.User;
    if (u.Password) out += how == Shown::kRedacted ? std::string(":") + kPasswordShown : ":" + *u.Password;
    out += '@';
  }
  return out + u.Host;
}

std::string Text(const Url& u, Shown how) {
  std::string out = u.Scheme + "://" + Authority(u, how) + u.Path;
  if (u.HasQuery) {
    // Values of parameters named as secrets ("apikey", "token", ...) are
    // hidden as the password is; the printer itself gets them.
    out += how == Shown::kRedacted ? RedactUrlPassword("?" + u.RawQuery, kPasswordShown) : "?" + u.RawQuery;
  }
  if (u.HasFragment) out += "#" + u.Fragment;
  return out;
}

}  // namespace

std::string Url::String() const { return Text(*this, Shown::kWhole); }
std::string Url::Redacted() const { return Text(*this, Shown::kRedacted); }
std::string Url::Public() const { return Text(*this, Shown::kPublic); }

Url formatUriForIPPPrint(Config c) {
  const std::string scheme = c.UseTLS && *c.UseTLS > 0 ? "https" : "http";
  std::string text = c.PrinterUri;
  if (text.find("://") == std::string::npos) text = scheme + "://" + text;

  Url u;
  const std::vector<std::string> secrets = {c.Password.value_or("")};
  auto parts = net::SplitUrl(text, secrets);
  if (!parts.ok()) {
    // The parser's text shows the address with its password hidden; so does
    // the patched-up host, and no request goes out for it.
    u.Invalid = parts.error.message();
    log::Error("Error parsing Printer Uri: " + u.Invalid);
    u.Scheme = scheme;
    u.Host = RedactUrlPassword(text, kPasswordShown, secrets);
    u.Path = kDefaultPath;
  } else {
    const net::UrlSplit& p = parts.value;
    u.Scheme = p.scheme.empty() ? scheme : p.scheme;
    if (p.hasUser) u.User = p.user;
    if (p.hasPassword) u.Password = p.password;
    u.Host = p.host + (p.hasPort ? ":" + p.port : "");
    u.Path = HasPath(text) ? p.path : kDefaultPath;
    u.HasQuery = p.hasQuery;
    u.RawQuery = p.query;
    u.HasFragment = p.hasFragment;
    u.Fragment = p.fragment;
    if (c.Port && *c.Port > 0) {
      std::string host = p.host;
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      const std::string port = std::to_string(*c.Port);
      u.Host = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    }
  }
  // The address may carry a password, in its user information or its query:
  // the log shows it as "xxxxx".
  log::Info("Final Printer Uri: " + u.Redacted());
  return u;
}

Error checkWaitSeconds(const std::optional<std::int64_t>& seconds) {
  if (seconds && (*seconds < 1 || *seconds > kMaxWaitSeconds)) {
    return Error::New("invalid waitSeconds: must be 1 to " + std::to_string(kMaxWaitSeconds));
  }
  return Error();
}

std::string requestingUser(const Config& c) {
  return c.UserName && !c.UserName->empty() ? *c.UserName : kDefaultUser;
}

Result<ipp::Message> exchangeIPP(const Config& c, const Url& url, const std::vector<std::string_view>& body,
                                 const Context& ctx, bool nameUnsupported) {
  auto fail = [](const std::string& logged, const std::string& prefix, const Error& e) {
    log::Error(logged + e.message());
    return Result<ipp::Message>{{}, Error::Wrap(prefix, e)};
  };
  const std::string target = url.String();
  if (!url.Invalid.empty()) {
    return fail("Unable to create http request. Error: ", "create http request", Error::New(url.Invalid));
  }
  if (auto check = net::ParseUrl(target, {c.Password.value_or("")}); !check.ok()) {
    return fail("Unable to create http request. Error: ", "create http request", check.error);
  }

  net::HttpRequest post;
  post.method = "POST";
  post.url = target;
  post.headers = {"Content-Type: application/ipp", "Accept: application/ipp"};
  post.body = body;
  // TCP connect and TLS handshake together: libcurl has one limit for both.
  post.connectTimeout = kConnectLimit;
  post.maxBody = kMaxAnswerBytes;
  post.refuseBadPorts = true;
  if (c.UserName && c.Password && !c.Password->empty()) post.basic = std::make_pair(*c.UserName, *c.Password);

  auto sent = net::Fetch(post, ctx);
  if (!sent.ok()) {
    const std::string why = Redact(sent.error.message(), {c.Password.value_or("")});
    return fail("Printer communication failed. Error: ", "printer communication failed", Error::New(why));
  }
  const net::HttpHead& head = sent.value.head;
  if (head.status < 200 || head.status > 299) {
    const std::string status = CutText(head.statusText, kMaxShownText);
    log::Error("Invalid HTTP response from printer: " + status);
    return {{}, Error::New("invalid http response: " + status)};
  }
  const std::string_view answer(reinterpret_cast<const char*>(sent.value.body.data()), sent.value.body.size());
  auto decoded = ipp::Decode(answer);
  if (!decoded.ok()) {
    return fail("Unable to decode IPP printer response. Error: ", "decode IPP printer response failed",
                decoded.error);
  }
  if (decoded.value.code != 0x0000) {
    std::string name = ipp::StatusName(decoded.value.code);
    if (nameUnsupported) {
      std::string names;
      for (const ipp::Group& g : decoded.value.groups) {
        if (g.tag != ipp::kUnsupportedAttributes) continue;
        for (const ipp::Attribute& a : g.attributes) names += (names.empty() ? "" : ", ") + a.name;
      }
      if (!names.empty()) name += " (" + CutText(names, kMaxShownText) + ")";
    }
    log::Error("Invalid IPP response from printer: " + name);
    return {{}, Error::New("invalid IPP response: " + name)};
  }
  return {std::move(decoded.value), Error()};
}

Result<std::optional<Response>> Document::printDocumentIPP(const Context& ctx) {
  const Config& c = PrinterConfig;
  auto fail = [](const std::string& logged, const std::string& prefix, const Error& e) {
    log::Error(logged + e.message());
    return Result<std::optional<Response>>{std::nullopt, Error::Wrap(prefix, e)};
  };
  // Options and the wait are checked before anything is sent or logged.
  std::vector<ipp::Attribute> jobTemplate;
  if (Options) {
    auto attributes = JobTemplate(*Options);
    if (!attributes.ok()) {
      log::Error("Invalid print options. Error: " + attributes.error.message());
      return {std::nullopt, attributes.error};
    }
    jobTemplate = std::move(attributes.value);
  }
  if (Error e = checkWaitSeconds(WaitSeconds)) {
    log::Error("Invalid print options. Error: " + e.message());
    return {std::nullopt, e};
  }
  const std::string user = requestingUser(c);
  const Url url = formatUriForIPPPrint(c);

  // The printer keeps printer-uri with the job, where others can read it:
  // it never carries user information.
  ipp::Message job = ipp::PrintJobRequest(url.Public(), user, Name, MimeType);
  if (!jobTemplate.empty()) job.groups.push_back(ipp::Group{ipp::kJobAttributes, std::move(jobTemplate)});
  auto request = ipp::Encode(job);
  if (!request.ok()) return fail("Unable to encode ipp payload. Error: ", "encode ipp payload", request.error);
  auto document = documentBytes();
  if (!document.ok()) {
    return fail("Unable to parse document content. Error: ", "parse document content", document.error);
  }
  const bool withOptions = job.groups.size() > 1;
  auto answer = exchangeIPP(c, url, {request.value, document.value}, ctx, withOptions);
  if (!answer.ok()) return {std::nullopt, answer.error};
  if (!WaitSeconds) return {Response{}, Error()};
  return trackJob(c, url, user, answer.value, *WaitSeconds, ctx);
}

Error getPrintersIPP(const ListRequest& r, const Context& ctx, const AsyncInfo& fn) {
  return browseForPrinters(r, "_ipp._tcp", "IPP", ctx, fn);
}

}  // namespace qv::printer
