// The "DIRECT" connection type: the queues of the computer's own print
// service (CUPS; on a Mac the printers the system lists), reached through
// libcups, which finds the scheduler as every program on the computer does
// (CUPS_SERVER, client.conf, the local socket), authenticates locally and
// applies each queue's defaults. Listing, printing (the document written to
// the scheduler in pieces from the bytes already held), following and
// cancelling a job, and a queue's status.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "printer/cups_library.h"
#include "printer/ipp_client.h"
#include "printer/printer.h"
#include "printer/printer_info.h"

namespace qv::printer {

namespace {

namespace cu = cups;

// How much of the document goes to the scheduler in one write.
constexpr std::size_t kPiece = std::size_t{64} << 10;
// How long the network printers the service finds are waited for at most;
// its own queues come at once.
constexpr std::int64_t kLongestBrowseMs = 1000;
constexpr int kConnectMs = 30000;
// A wait on the scheduler looks at the cancellation this often.
constexpr double kPatienceSeconds = 0.25;
// Cancelling a job whose print was interrupted may take this long.
constexpr auto kCancelLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxShownText = 200;
constexpr char kAnyFormat[] = "application/octet-stream";

std::string Shown(std::string_view text) { return Quote(CutText(text, kMaxShownText)); }

// A queue as the caller names it: "Label", or an instance "Label/wide".
struct QueueName {
  std::string name, instance;
  std::string Text() const { return instance.empty() ? name : name + "/" + instance; }
};

// CUPS refuses these in queue names (lpadmin); a name that holds one names no queue.
bool IsQueueName(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 127 || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' ||
           c == '#';
  });
}

Result<QueueName> ParseQueue(const std::string& uri) {
  QueueName q;
  const auto slash = uri.find('/');
  q.name = uri.substr(0, slash);
  if (slash != std::string::npos) q.instance = uri.substr(slash + 1);
  if (!IsQueueName(q.name) || (slash != std::string::npos && !IsQueueName(q.instance))) {
    return {{}, Error::New("no printer " + Shown(uri) + " on this computer")};
  }
  return {std::move(q), Error()};
}

// The scheduler's address for a queue: ipp://localhost/printers/NAME, the
// name's bytes outside ASCII and '%' percent-encoded.
std::string QueueUri(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "ipp://localhost/printers/";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '%') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Where(const cu::Api* api) {
  const char* server = api->Server();
  return server && *server ? server : "the default place";
}

std::string LastText(const cu::Api* api) {
  const char* text = api->LastErrorString();
  if (text && *text) return CutText(text, kMaxShownText);
  return ipp::StatusName(static_cast<std::uint16_t>(api->LastError()));
}

Error Unavailable(const cu::Api* api, const std::string& why) {
  return Error::New("print service not available: " + why + " (looked for it at " + Where(api) +
                    ")");
}

// The library, with prompts for passwords turned off on the calling thread:
// nobody is at a terminal to answer one, and a host must never wait for it.
Result<const cu::Api*> Library() {
  auto loaded = cu::Load();
  if (!loaded.ok()) return {nullptr, Error::Wrap("print service not available", loaded.error)};
  // The library keeps its settings per thread.
  thread_local const bool quiet = [&] {
    loaded.value->SetPasswordCB2([](const char*, cu::Http*, const char*, const char*,
                                    void*) -> const char* { return nullptr; },
                                 nullptr);
    return true;
  }();
  (void)quiet;
  return loaded;
}

// The answer of a request sent with cupsDoRequest, in our own form, read by
// the same code as a network printer's answer.
Result<ipp::Message> ToMessage(const cu::Api* api, cu::Ipp* response) {
  std::string bytes;
  api->SetState(response, cu::kStateIdle);
  const int state = api->WriteIO(
      &bytes,
      [](void* into, unsigned char* data, std::size_t n) -> ssize_t {
        static_cast<std::string*>(into)->append(reinterpret_cast<const char*>(data), n);
        return static_cast<ssize_t>(n);
      },
      1, nullptr, response);
  api->Delete(response);
  if (state != cu::kStateData)
    return {{}, Error::New("the print service's answer could not be read")};
  return ipp::Decode(bytes);
}

// What asking the scheduler gave: the answer, or the status and text of
// its failure.
struct Asked {
  ipp::Message answer;
  int status = cu::kStatusOk;
  std::string text;
  bool ok() const { return status < cu::kStatusErrorBadRequest; }
};

// Sends `request` (which the library frees) on `http`.
Asked Ask(const cu::Api* api, cu::Http* http, cu::Ipp* request, const char* resource) {
  Asked a;
  cu::Ipp* response = api->DoRequest(http, request, resource);
  a.status = response ? api->GetStatusCode(response) : api->LastError();
  if (a.status < cu::kStatusOk || a.status >= cu::kStatusErrorBadRequest || !response) {
    if (a.status < cu::kStatusErrorBadRequest) a.status = cu::kStatusErrorServiceUnavailable;
    a.text = LastText(api);
    if (response) api->Delete(response);
    return a;
  }
  auto decoded = ToMessage(api, response);
  if (!decoded.ok()) {
    a.status = cu::kStatusErrorServiceUnavailable;
    a.text = decoded.error.message();
    return a;
  }
  a.answer = std::move(decoded.value);
  return a;
}

// The queue's attributes (those GetPrinterInfo reports), from the scheduler.
// `missing`, when given, is set when the scheduler has no such queue.
Result<ipp::Message> AskQueue(const cu::Api* api, const QueueName& q, bool* missing = nullptr) {
  cu::Ipp* request = api->NewRequest(cu::kOpGetPrinterAttributes);
  api->AddString(request, cu::kTagOperation, cu::kTagUri, "printer-uri", nullptr,
                 QueueUri(q.name).c_str());
  api->AddString(request, cu::kTagOperation, cu::kTagName, "requesting-user-name", nullptr,
                 api->User());
  std::vector<const char*> names;
  for (const auto& n : infoAttributes()) names.push_back(n.c_str());
  api->AddStrings(request, cu::kTagOperation, cu::kTagKeyword, "requested-attributes",
                  static_cast<int>(names.size()), nullptr, names.data());
  Asked a = Ask(api, cu::kDefaultConnection, request, "/");
  if (a.ok()) return {std::move(a.answer), Error()};
  if (a.status == cu::kStatusErrorNotFound) {
    if (missing) *missing = true;
    return {{}, Error::New("no printer " + Shown(q.Text()) + " on this computer")};
  }
  if (a.status == cu::kStatusErrorServiceUnavailable) return {{}, Unavailable(api, a.text)};
  return {{}, Error::New("ask printer " + Shown(q.name) + ": " + a.text)};
}

// Whether the instance `q` names is one the computer has (lpoptions): the
// library hands out a destination for any instance name it is asked for.
bool HasInstance(const cu::Api* api, const QueueName& q) {
  struct Search {
    const QueueName* q;
    bool found = false;
  } search{&q};
  int never = 0;
  api->EnumDests(
      0, 0, &never, 0, 0,
      [](void* data, unsigned, cu::Dest* dest) -> int {
        auto* s = static_cast<Search*>(data);
        // Queue and instance names are compared as the service does, without regard to case.
        auto same = [](std::string_view a, std::string_view b) {
          return a.size() == b.size() &&
                 std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
                 });
        };
        if (dest->instance && same(dest->name, s->q->name) && same(dest->instance, s->q->instance))
          s->found = true;
        return s->found ? 0 : 1;
      },
      &search);
  return search.found;
}

// The requesting user: `UserName` when given, else the user the library
// names (the one running the program).
void SetUser(const cu::Api* api, const Config& c) {
  if (c.UserName && !c.UserName->empty()) api->SetUser(c.UserName->c_str());
}

// The options of `o` as the library takes them ("copies" = "2",
// "media-col" = "{media-size-name=... media-source=...}"): the same
// attributes an IPP print sends.
Result<std::vector<std::pair<std::string, std::string>>> CupsOptions(const PrintOptions& o) {
  auto attributes = JobTemplate(o);
  if (!attributes.ok()) return {{}, attributes.error};
  std::vector<std::pair<std::string, std::string>> out;
  for (const ipp::Attribute& a : attributes.value) {
    std::string text;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      const ipp::Value& v = a.values[i];
      if (v.tag == ipp::kBegCollection) {
        text += "{";
      } else if (v.tag == ipp::kEndCollection) {
        text += "}";
      } else if (v.tag == ipp::kMemberAttrName) {
        if (text.back() != '{') text += " ";
        text += v.bytes + "=";
      } else {
        if (!text.empty() && text.back() != '{' && text.back() != '=') text += ",";
        if (auto n = ipp::IntegerOf(v)) {
          text += std::to_string(*n);
        } else if (auto r = ipp::RangeOf(v)) {
          text += std::to_string(r->first) + "-" + std::to_string(r->second);
        } else {
          text += v.bytes;
        }
      }
    }
    out.emplace_back(a.name, std::move(text));
  }
  return {std::move(out), Error()};
}

// Whether a queue's address (printer-uri-supported) names this computer's
// scheduler: "ipp://localhost/printers/Label".
bool IsLocal(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  const auto start = u.find("://");
  if (start == std::string_view::npos) return false;
  u.remove_prefix(start + 3);
  const std::string_view host = u.substr(0, u.find_first_of(":/"));
  return host == "localhost";
}

// One print's hold on the library's records, given back on every way out.
struct Session {
  const cu::Api* api;
  cu::Dest* dest = nullptr;
  cu::Http* http = nullptr;
  cu::DestInfo* info = nullptr;
  int numOptions = 0;
  cu::Option* options = nullptr;
  char resource[1024] = {};

  explicit Session(const cu::Api* a) : api(a) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (info) api->FreeDestInfo(info);
    CloseConnection();
    if (options) api->FreeOptions(numOptions, options);
    if (dest) api->FreeDests(1, dest);
  }
  void CloseConnection() {
    if (http) api->HttpClose(http);
    http = nullptr;
  }
  // A connection of our own to the scheduler for the queue; a wait on it
  // ends when `ctx` does (which must outlive the connection). A queue of
  // this computer's scheduler is reached where the library reaches it for
  // everything else (CUPS_SERVER, client.conf, the local socket):
  // cupsConnectDest would take the "localhost" of the queue's address
  // literally (TCP port 631), which a scheduler need not listen on. Others
  // (a network printer the system lists) are the library's to connect to.
  Error Connect(const Context* ctx) {
    int never = 0;
    if (IsLocal(api->GetOption("printer-uri-supported", dest->num_options, dest->options))) {
      http = api->HttpConnect2(api->Server(), api->IppPort(), nullptr, cu::kAnyFamily,
                               api->Encryption(), 1, kConnectMs, &never);
    } else {
      http = api->ConnectDest(dest, 0, kConnectMs, &never, resource, sizeof resource, nullptr,
                              nullptr);
    }
    if (!http) return Unavailable(api, LastText(api));
    Patience(ctx);
    return Error();
  }
  // A wait on the connection from now on ends when `ctx` does.
  void Patience(const Context* ctx) {
    api->HttpSetTimeout(
        http, kPatienceSeconds,
        [](cu::Http*, void* c) -> int { return static_cast<const Context*>(c)->Done() ? 0 : 1; },
        const_cast<Context*>(ctx));
  }
};

// Cancels job `jobId` on a fresh connection, bounded: what is left of an
// interrupted or refused print must not come out later.
void Withdraw(Session& s, int jobId) {
  s.CloseConnection();
  const Context limit =
      Context::WithTimeout(Context::Background(), kCancelLimit, Error::New("cancel time over"));
  if (!s.Connect(&limit).ok()) return;
  if (s.api->CancelDestJob(s.http, s.dest, jobId) >= cu::kStatusErrorBadRequest) {
    log::Error("Unable to cancel the unfinished print job " + std::to_string(jobId) +
               ". Error: " + LastText(s.api));
  }
  s.CloseConnection();  // it waits on `limit`, which ends here
  limit.Cancel();
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Why a queue takes no job now, or success.
Error Refusal(const QueueName& q, const PrinterStatus& s) {
  std::string why = s.StateMessage;
  if (why.empty()) {
    std::vector<std::string> reasons;
    for (const auto& r : s.StateReasons) reasons.push_back(r.Reason);
    why = Joined(reasons);
  }
  why = CutText(why, kMaxShownText);
  const std::string name = Shown(q.name);
  if (s.State == "stopped") {
    return Error::New("printer " + name + " is stopped" + (why.empty() ? "" : ": " + why) +
                      " (resume it in the system's printer settings, or with cupsenable " + q.name +
                      ")");
  }
  if (s.AcceptingJobs == false) {
    return Error::New("printer " + name + " is not accepting jobs" +
                      (why.empty() ? "" : ": " + why) +
                      " (let it accept jobs in the system's printer settings, or with cupsaccept " +
                      q.name + ")");
  }
  return Error();
}

// The formats a queue takes, as the library read them.
std::string Formats(Session& s) {
  if (!s.info) return "";
  cu::Attribute* a = s.api->FindDestSupported(s.http, s.dest, s.info, "document-format");
  if (!a) return "";
  std::vector<std::string> formats;
  for (int i = 0; i < s.api->GetCount(a); ++i) {
    if (const char* f = s.api->GetString(a, i, nullptr)) formats.push_back(f);
  }
  return CutText(Joined(formats), kMaxShownText);
}

// A failure of the scheduler while a job is made or its document sent.
Error JobRefused(Session& s, const QueueName& q, const std::string& format, int status,
                 const std::string& text) {
  if (status == cu::kStatusErrorDocumentFormatNotSupported) {
    const std::string formats = Formats(s);
    return Error::New("printer " + Shown(q.Text()) + " cannot take documents of type " +
                      Shown(format) + (formats.empty() ? "" : " (it takes " + formats + ")"));
  }
  if (status == cu::kStatusErrorNotAcceptingJobs) {
    return Error::New("printer " + Shown(q.name) + " is not accepting jobs: " + text);
  }
  if (status == cu::kStatusErrorServiceUnavailable) return Unavailable(s.api, text);
  return Error::New("print service refused the job: " + text);
}

Result<std::optional<Response>> Failed(const Error& e) {
  log::Error("Unable to print to the computer's printer. Error: " + e.message());
  return {std::nullopt, e};
}

}  // namespace

Result<std::optional<Response>> Document::printDocumentDirect(const Context& ctx) {
  const Config& c = PrinterConfig;
  // Options and the wait are checked before anything is asked or sent.
  std::vector<std::pair<std::string, std::string>> jobOptions;
  if (Options) {
    auto options = CupsOptions(*Options);
    if (!options.ok()) {
      log::Error("Invalid print options. Error: " + options.error.message());
      return {std::nullopt, options.error};
    }
    jobOptions = std::move(options.value);
  }
  if (Error e = checkWaitSeconds(WaitSeconds)) {
    log::Error("Invalid print options. Error: " + e.message());
    return {std::nullopt, e};
  }
  auto document = documentBytes();
  if (!document.ok()) {
    log::Error("Unable to parse document content. Error: " + document.error.message());
    return {std::nullopt, Error::Wrap("parse document content", document.error)};
  }
  const std::string_view bytes = document.value;
  auto queue = ParseQueue(c.PrinterUri);
  if (!queue.ok()) return Failed(queue.error);
  const QueueName& q = queue.value;
  auto loaded = Library();
  if (!loaded.ok()) return Failed(loaded.error);
  const cu::Api* api = loaded.value;
  if (ctx.Done()) return Failed(Error::New("print abandoned: " + ctx.Cause().message()));
  SetUser(api, c);

  // A stopped queue would hold the job without a word: say so instead. A
  // printer the system lists without a queue of its own (a network printer
  // a Mac shows) is not the scheduler's to ask; the library prints to it.
  bool missing = false;
  auto attributes = AskQueue(api, q, &missing);
  if (!attributes.ok() && !missing) return Failed(attributes.error);
  if (attributes.ok()) {
    if (Error e = Refusal(q, ReadPrinterStatus(attributes.value))) return Failed(e);
  }

  Session s(api);
  s.dest = api->GetNamedDest(cu::kDefaultConnection, q.name.c_str(),
                             q.instance.empty() ? nullptr : q.instance.c_str());
  if (!s.dest || (!q.instance.empty() && !HasInstance(api, q)) ||
      (missing &&
       IsLocal(api->GetOption("printer-uri-supported", s.dest->num_options, s.dest->options)))) {
    if (!s.dest && api->LastError() == cu::kStatusErrorServiceUnavailable) {
      return Failed(Unavailable(api, LastText(api)));
    }
    return Failed(Error::New("no printer " + Shown(q.Text()) + " on this computer"));
  }
  // An instance's own settings (lpoptions) go with the job, below what the
  // request asks; the queue's defaults are the scheduler's to apply.
  for (const auto& [name, value] : jobOptions) {
    s.numOptions = api->AddOption(name.c_str(), value.c_str(), s.numOptions, &s.options);
  }
  if (!q.instance.empty()) {
    for (int i = 0; i < s.dest->num_options; ++i) {
      const cu::Option& o = s.dest->options[i];
      if (!api->GetOption(o.name, s.numOptions, s.options)) {
        s.numOptions = api->AddOption(o.name, o.value, s.numOptions, &s.options);
      }
    }
  }
  if (Error e = s.Connect(&ctx)) return Failed(e);
  s.info = api->CopyDestInfo(s.http, s.dest);

  const std::string format = MimeType.empty() ? kAnyFormat : MimeType;
  int jobId = 0;
  int status =
      api->CreateDestJob(s.http, s.dest, s.info, &jobId, Name.c_str(), s.numOptions, s.options);
  if (status >= cu::kStatusErrorBadRequest || jobId <= 0) {
    if (ctx.Done()) return Failed(Error::New("print abandoned: " + ctx.Cause().message()));
    return Failed(JobRefused(s, q, format, status, LastText(api)));
  }
  const std::string job = "job " + std::to_string(jobId);
  if (api->StartDestDocument(s.http, s.dest, s.info, jobId, Name.c_str(), format.c_str(), 0,
                             nullptr, 1) != cu::kHttpContinue) {
    const Error refused = JobRefused(s, q, format, api->LastError(), LastText(api));
    Withdraw(s, jobId);
    if (ctx.Done()) return Failed(Error::New(job + " cancelled: " + ctx.Cause().message()));
    return Failed(refused);
  }
  // Written from the bytes held, piece after piece; an interrupt between
  // two pieces (or while the scheduler is slow to take one) cancels the job
  // so that no half document prints.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    const bool written =
        !ctx.Done() && api->WriteRequestData(s.http, bytes.data() + at, n) == cu::kHttpContinue;
    if (!written) {
      const std::string why = ctx.Done() ? ctx.Cause().message() : LastText(api);
      Withdraw(s, jobId);
      if (ctx.Done()) return Failed(Error::New(job + " cancelled: " + why));
      return Failed(Error::New(job + " not sent to printer " + Shown(q.Text()) + ": " + why));
    }
  }
  status = api->FinishDestDocument(s.http, s.dest, s.info);
  if (status >= cu::kStatusErrorBadRequest) {
    const Error refused = JobRefused(s, q, format, status, LastText(api));
    Withdraw(s, jobId);
    if (ctx.Done()) return Failed(Error::New(job + " cancelled: " + ctx.Cause().message()));
    return Failed(refused);
  }
  log::Info("Printed to the computer's printer " + Shown(q.Text()) + " as " + job);

  if (!WaitSeconds) return {Response{}, Error()};
  const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(jobId);
  const JobQuestion ask = [&](const Context& asking) -> Result<ipp::Message> {
    s.Patience(&asking);
    cu::Ipp* request = api->NewRequest(cu::kOpGetJobAttributes);
    api->AddString(request, cu::kTagOperation, cu::kTagUri, "job-uri", nullptr, jobUri.c_str());
    api->AddString(request, cu::kTagOperation, cu::kTagName, "requesting-user-name", nullptr,
                   api->User());
    static const char* const kWanted[] = {"job-state", "job-state-reasons",
                                          "job-printer-state-message"};
    api->AddStrings(request, cu::kTagOperation, cu::kTagKeyword, "requested-attributes", 3, nullptr,
                    kWanted);
    Asked a = Ask(api, s.http, request, "/");
    s.Patience(&ctx);
    if (!a.ok()) return {{}, Error::New(a.text)};
    return {std::move(a.answer), Error()};
  };
  JobState pending;
  pending.State = 3;
  return followJob(jobId, pending, *WaitSeconds, ask, ctx);
}

Error getPrintersDirect(const ListRequest& r, const Context& ctx, const AsyncInfo& fn) {
  auto loaded = Library();
  if (!loaded.ok()) return loaded.error;
  const cu::Api* api = loaded.value;
  struct Listing {
    const cu::Api* api;
    const Context* ctx;
    const AsyncInfo* fn;
    std::set<std::string> seen;
    int count = 0;
  } listing{api, &ctx, &fn, {}, 0};
  // A timeout of 0 or less leaves the network printers out; the queues are
  // listed whatever it says.
  const int msec = r.Timeout && *r.Timeout <= 0 ? 0 : static_cast<int>(kLongestBrowseMs);
  int cancel = 0;
  api->EnumDests(
      0, msec, &cancel, 0, 0,
      [](void* data, unsigned flags, cu::Dest* dest) -> int {
        auto* l = static_cast<Listing*>(data);
        if (l->ctx->Done()) return 0;
        if (flags & (cu::kDestRemoved | cu::kDestError)) return 1;
        Info info;
        info.PrinterType = "DIRECT";
        info.PrinterUri =
            dest->instance ? std::string(dest->name) + "/" + dest->instance : dest->name;
        if (!l->seen.insert(info.PrinterUri).second) return 1;
        auto option = [&](const char* name) {
          const char* v = l->api->GetOption(name, dest->num_options, dest->options);
          return std::string(v ? v : "");
        };
        info.PrinterName = option("printer-info");
        if (info.PrinterName.empty()) info.PrinterName = info.PrinterUri;
        for (const char* name : {"printer-make-and-model", "printer-location"}) {
          if (std::string v = option(name); !v.empty())
            info.AdditionalInfo.push_back(name + ("=" + v));
        }
        // The address of the device behind the queue may carry a password.
        if (std::string v = option("device-uri"); !v.empty()) {
          info.AdditionalInfo.push_back("device-uri=" + RedactUrlPassword(v));
        }
        info.AdditionalInfo.push_back(std::string("printer-is-default=") +
                                      (dest->is_default ? "true" : "false"));
        ++l->count;
        (*l->fn)(std::move(info));
        return 1;
      },
      &listing);
  if (listing.count == 0 && api->LastError() >= cu::kStatusErrorBadRequest) {
    return Unavailable(api, LastText(api));
  }
  return Error();
}

Result<std::optional<PrinterStatus>> getPrinterInfoDirect(const InfoRequest& r, const Context&) {
  auto queue = ParseQueue(r.PrinterConfig.PrinterUri);
  if (!queue.ok()) return {std::nullopt, queue.error};
  auto loaded = Library();
  if (!loaded.ok()) return {std::nullopt, loaded.error};
  SetUser(loaded.value, r.PrinterConfig);
  auto answer = AskQueue(loaded.value, queue.value);
  if (!answer.ok()) return {std::nullopt, answer.error};
  return {ReadPrinterStatus(answer.value), Error()};
}

Result<std::optional<Response>> cancelJobDirect(const CancelRequest& r, const Context& ctx) {
  auto queue = ParseQueue(r.PrinterConfig.PrinterUri);
  if (!queue.ok()) return {std::nullopt, queue.error};
  const QueueName& q = queue.value;
  auto loaded = Library();
  if (!loaded.ok()) return {std::nullopt, loaded.error};
  const cu::Api* api = loaded.value;
  SetUser(api, r.PrinterConfig);
  Session s(api);
  s.dest = api->GetNamedDest(cu::kDefaultConnection, q.name.c_str(), nullptr);
  if (!s.dest) {
    if (api->LastError() == cu::kStatusErrorServiceUnavailable) {
      return {std::nullopt, Unavailable(api, LastText(api))};
    }
    return {std::nullopt, Error::New("no printer " + Shown(q.Text()) + " on this computer")};
  }
  if (Error e = s.Connect(&ctx)) return {std::nullopt, e};
  const int jobId = static_cast<int>(r.JobId);
  const std::string job = "job " + std::to_string(jobId);
  const int status = api->CancelDestJob(s.http, s.dest, jobId);
  if (status < cu::kStatusErrorBadRequest) return {Response{}, Error()};
  const std::string why = LastText(api);
  const std::string where = " on printer " + Shown(q.name);
  switch (status) {
    case cu::kStatusErrorNotFound:
      return {std::nullopt, Error::New("no " + job + where)};
    case cu::kStatusErrorNotPossible:
      return {std::nullopt, Error::New(job + where + " cannot be cancelled: " + why)};
    case cu::kStatusErrorForbidden:
    case cu::kStatusErrorNotAuthenticated:
    case cu::kStatusErrorNotAuthorized:
      return {std::nullopt, Error::New("not allowed to cancel " + job + where + ": " + why)};
    default:
      if (ctx.Done())
        return {std::nullopt, Error::New("cancel " + job + " abandoned: " + ctx.Cause().message())};
      return {std::nullopt, Error::New("cancel " + job + where + ": " + why)};
  }
}

}  // namespace qv::printer
