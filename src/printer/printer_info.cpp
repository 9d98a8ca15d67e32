/*
 * Reads a printer's Get-Printer-Attributes answer into a PrinterStatus, and sends the status and
 * cancel requests for IPP printers. Typed readers pull values from the printer-attributes group.
 * State-reason keywords are split into a reason and a severity. Supply markers come from the
 * marker-* lists or, failing those, from parsed printer-supply strings. GetPrinterInfo and
 * CancelJob share a printer-type check and send one encoded request through askPrinter and
 * exchangeIPP, while "DIRECT" printers go to separate functions.
 */
#include "printer/printer_info.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "printer/ipp_client.h"

namespace qv::printer {

namespace {

using ipp::Attribute;
using ipp::Message;
using ipp::Value;

// Returns null when the printer did not send the attribute; each reader below turns that into an
// empty or null result.
const Attribute* Printer(const Message& m, std::string_view name) {
  return ipp::Find(m, ipp::kPrinterAttributes, name);
}

std::vector<std::string> Texts(const Message& m, std::string_view name) {
  std::vector<std::string> out;
  if (const Attribute* a = Printer(m, name)) {
    for (const Value* v : ipp::TopValues(*a)) {
      // Values that do not read as text are skipped, so the list may hold fewer entries than the
      // attribute has values.
      if (auto t = ipp::TextOf(*v)) out.push_back(std::move(*t));
    }
  }
  return out;
}

std::string Text(const Message& m, std::string_view name) {
  auto all = Texts(m, name);
  // Uses the first text value, or "" when there is none.
  return all.empty() ? "" : std::move(all.front());
}

std::vector<std::int32_t> Integers(const Message& m, std::string_view name) {
  std::vector<std::int32_t> out;
  if (const Attribute* a = Printer(m, name)) {
    for (const Value* v : ipp::TopValues(*a)) {
      if (auto n = ipp::IntegerOf(*v)) out.push_back(*n);
    }
  }
  return out;
}

// Tries the three suffixes in order. "media-empty-error" (17 chars) ends in "-error" (6), so it
// becomes reason "media-empty" with severity "error". A keyword with no suffix keeps its whole
// text and gets severity "error".
StateReason Reason(std::string keyword) {
  for (const char* severity : {"report", "warning", "error"}) {
    const std::string suffix = std::string("-") + severity;
    // The keyword must be strictly longer than the suffix, so a keyword that is only "-report" is
    // not stripped to an empty reason.
    if (keyword.size() > suffix.size() && keyword.compare(keyword.size() - suffix.size(), suffix.size(), suffix) == 0) {
      keyword.resize(keyword.size() - suffix.size());
      return {std::move(keyword), severity};
    }
  }
  return {std::move(keyword), "error"};
}

// A printer-supply value: "index=1;class=supplyThatIsConsumed;type=toner;
// unit=percent;maxcapacity=100;level=75;colorantname=black;" (PWG 5100.13).
std::string SupplyField(const std::string& supply, std::string_view key) {
  // Walks the ';'-separated fields and returns the value of the first field named `key`. For key
  // "level" and "...;level=75;..." it returns "75". It returns "" when the key is absent.
  std::size_t at = 0;
  while (at < supply.size()) {
    std::size_t end = supply.find(';', at);
    if (end == std::string::npos) end = supply.size();
    const std::string_view field(supply.data() + at, end - at);
    // The '=' must come right after the key, so key "type" does not match a field such as
    // "types=...".
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == '=') {
      return std::string(field.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return "";
}

std::optional<std::int64_t> Number(const std::string& s) {
  // Ten characters at most keeps n far inside int64. The empty string a missing field yields
  // becomes null.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  std::size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and is rejected.
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -n : n;
}

// A level in percent, or null for the negative "unknown" values.
std::optional<std::int64_t> Percent(std::optional<std::int64_t> level, std::optional<std::int64_t> capacity) {
  if (!level || *level < 0) return std::nullopt;
  // Scales by capacity and caps at 100. For example, level 300 with maxcapacity 600 gives
  // 300*100/600 = 50.
  if (capacity && *capacity > 0) return std::min<std::int64_t>(100, *level * 100 / *capacity);
  // With no usable capacity, the level is taken as a percent already.
  return std::min<std::int64_t>(100, *level);
}

std::vector<Marker> Markers(const Message& m) {
  std::vector<Marker> out;
  const auto names = Texts(m, "marker-names");
  // The marker-* lists are used when marker-names is present, and printer-supply is then ignored.
  if (!names.empty()) {
    const auto types = Texts(m, "marker-types");
    const auto colors = Texts(m, "marker-colors");
    const auto levels = Integers(m, "marker-levels");
    for (std::size_t i = 0; i < names.size(); ++i) {
      Marker k;
      k.Name = names[i];
      // A shorter parallel list leaves the later markers' fields empty or null.
      if (i < types.size()) k.Type = types[i];
      if (i < colors.size()) k.Color = colors[i];
      if (i < levels.size()) k.Level = Percent(levels[i], std::nullopt);
      out.push_back(std::move(k));
    }
    return out;
  }
  const auto supplies = Texts(m, "printer-supply");
  const auto descriptions = Texts(m, "printer-supply-description");
  for (std::size_t i = 0; i < supplies.size(); ++i) {
    const std::string& s = supplies[i];
    Marker k;
    // The name comes from the description at the same index, or else from the supply's type.
    k.Name = i < descriptions.size() ? descriptions[i] : SupplyField(s, "type");
    k.Type = SupplyField(s, "type");
    k.Color = SupplyField(s, "colorantname");
    const auto capacity = Number(SupplyField(s, "maxcapacity"));
    // When the unit is "percent", the level is used as sent. Otherwise it is scaled by
    // maxcapacity, and a missing or zero capacity falls back to treating the level as a percent.
    k.Level = Percent(Number(SupplyField(s, "level")), SupplyField(s, "unit") == "percent" ? std::nullopt : capacity);
    out.push_back(std::move(k));
  }
  return out;
}

// Which types the status and cancelling work for; an error for the others.
Error CheckType(const Config& c, const char* rawError) {
  // "IPP" and "DIRECT" pass. "RAW" fails with the caller's own message.
  if (c.PrinterType == "IPP" || c.PrinterType == "DIRECT") return Error();
  if (c.PrinterType == "RAW") return Error::New(rawError);
  return Error::New("invalid printer type");
}

}  // namespace

const std::vector<std::string>& infoAttributes() {
  static const std::vector<std::string> kNames = {
      "printer-state",        "printer-state-reasons",       "printer-state-message",
      "printer-is-accepting-jobs", "printer-make-and-model", "printer-info",
      "printer-location",     "document-format-supported",   "media-ready",
      "media-supported",      "sides-supported",             "print-color-mode-supported",
      "copies-supported",     "queued-job-count",            "marker-names",
      "marker-types",         "marker-colors",               "marker-levels",
      "printer-supply",       "printer-supply-description"};
  return kNames;
}

PrinterStatus ReadPrinterStatus(const Message& m) {
  PrinterStatus s;
  const auto state = Integers(m, "printer-state");
  static const char* const kStates[] = {"idle", "processing", "stopped"};
  // printer-state values 3, 4 and 5 map to idle, processing and stopped (4 gives kStates[1]). Any
  // other value, or none at all, gives "unknown".
  s.State = !state.empty() && state[0] >= 3 && state[0] <= 5 ? kStates[state[0] - 3] : "unknown";
  for (auto& keyword : Texts(m, "printer-state-reasons")) {
    if (keyword.empty()) continue;
    StateReason r = Reason(std::move(keyword));
    if (r.Reason != "none") s.StateReasons.push_back(std::move(r));  // "none-report" too
  }
  s.StateMessage = Text(m, "printer-state-message");
  // Only the first value is read, and AcceptingJobs stays null when the attribute is absent or
  // empty.
  if (const Attribute* a = Printer(m, "printer-is-accepting-jobs"); a && !a->values.empty()) {
    s.AcceptingJobs = ipp::BooleanOf(a->values[0]);
  }
  s.MakeAndModel = Text(m, "printer-make-and-model");
  s.Info = Text(m, "printer-info");
  s.Location = Text(m, "printer-location");
  s.DocumentFormats = Texts(m, "document-format-supported");
  s.MediaReady = Texts(m, "media-ready");
  s.MediaSupported = Texts(m, "media-supported");
  s.Sides = Texts(m, "sides-supported");
  s.ColorModes = Texts(m, "print-color-mode-supported");
  if (const Attribute* a = Printer(m, "copies-supported"); a && !a->values.empty()) {
    // Only the first value is read, and only if it is a range.
    if (auto r = ipp::RangeOf(a->values[0])) s.Copies = CopiesRange{r->first, r->second};
  }
  if (const auto queued = Integers(m, "queued-job-count"); !queued.empty()) s.QueuedJobs = queued[0];
  s.Markers = Markers(m);
  return s;
}

namespace {
// Sends one request without a document and decodes the answer.
Result<Message> askPrinter(const Config& c, const Url& url, const Message& request, const Context& ctx) {
  // The body is the encoded request alone, because these operations send no document.
  auto bytes = ipp::Encode(request);
  if (!bytes.ok()) {
    log::Error("Unable to encode ipp payload. Error: " + bytes.error.message());
    return {{}, Error::Wrap("encode ipp payload", bytes.error)};
  }
  return exchangeIPP(c, url, {bytes.value}, ctx);
}
}  // namespace

Result<std::optional<PrinterStatus>> GetPrinterInfo(const InfoRequest& r, const Context& ctx) {
  const Config& c = r.PrinterConfig;
  // "DIRECT" is dispatched before the type check, so CheckType here only separates "RAW" from
  // unknown types.
  if (c.PrinterType == "DIRECT") return getPrinterInfoDirect(r, ctx);
  if (Error e = CheckType(c, "raw printers report no status")) return {std::nullopt, e};
  const Url url = formatUriForIPPPrint(c);
  Message request = ipp::OperationRequest(ipp::kGetPrinterAttributes, url.Public(), std::nullopt, requestingUser(c));
  // Asks for exactly the attributes ReadPrinterStatus reads, added to the request's first group.
  request.groups[0].attributes.push_back(ipp::Keywords("requested-attributes", infoAttributes()));
  auto answer = askPrinter(c, url, request, ctx);
  if (!answer.ok()) return {std::nullopt, answer.error};
  // A successful exchange always yields a status, never null.
  return {ReadPrinterStatus(answer.value), Error()};
}

Result<std::optional<Response>> CancelJob(const CancelRequest& r, const Context& ctx) {
  const Config& c = r.PrinterConfig;
  if (Error e = CheckType(c, "raw printers have no jobs to cancel")) return {std::nullopt, e};
  // The range is checked before either path is taken, so the int32 cast below cannot overflow.
  if (r.JobId < 1 || r.JobId > INT32_MAX) return {std::nullopt, Error::New("invalid jobId: must be 1 to 2147483647")};
  if (c.PrinterType == "DIRECT") return cancelJobDirect(r, ctx);
  const Url url = formatUriForIPPPrint(c);
  const Message request =
      ipp::OperationRequest(ipp::kCancelJob, url.Public(), static_cast<std::int32_t>(r.JobId), requestingUser(c));
  auto answer = askPrinter(c, url, request, ctx);
  if (!answer.ok()) return {std::nullopt, answer.error};
  // The answer's attributes are not read, and success is an empty Response.
  return {Response{}, Error()};
}

}  // namespace qv::printer
