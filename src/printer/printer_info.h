// Asking an IPP printer how it is (state, reasons, what it is, the paper it
// holds, what it can do, its supplies) and cancelling a job it holds. One
// request each, sent and answered as a print's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "printer/ipp.h"
#include "printer/printer.h"

namespace qv::printer {

// The request of "GetPrinterInfo": the printer, as PrintDocument names it.
struct InfoRequest {
  Config PrinterConfig;
  static constexpr auto JsonFields() { return std::tuple{json::F("config", &InfoRequest::PrinterConfig)}; }
};

// One of printer-state-reasons: "media-empty-error" is reason "media-empty"
// with severity "error"; a reason without a suffix is an error (RFC 8011).
struct StateReason {
  std::string Reason, Severity;  // severity: report, warning or error
  static constexpr auto JsonFields() {
    return std::tuple{json::F("reason", &StateReason::Reason), json::F("severity", &StateReason::Severity)};
  }
};

// One supply (toner, ink, waste tank, ...).
struct Marker {
  std::string Name, Type, Color;
  std::optional<std::int64_t> Level;  // percent; null when the printer cannot tell
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("name", &Marker::Name), F("type", &Marker::Type), F("color", &Marker::Color),
                      F("level", &Marker::Level)};
  }
};

struct CopiesRange {
  std::int64_t Min = 0, Max = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("min", &CopiesRange::Min), json::F("max", &CopiesRange::Max)};
  }
};

// The reply of "GetPrinterInfo". What the printer does not report stays
// empty (lists), "" (texts) or null; markers are left out when none are
// reported.
struct PrinterStatus {
  std::string State;  // idle, processing, stopped, or unknown
  std::vector<StateReason> StateReasons;
  std::string StateMessage;
  std::optional<bool> AcceptingJobs;
  std::string MakeAndModel, Info, Location;
  std::vector<std::string> DocumentFormats, MediaReady, MediaSupported, Sides, ColorModes;
  std::optional<CopiesRange> Copies;
  std::optional<std::int64_t> QueuedJobs;
  std::vector<Marker> Markers;

  static constexpr auto JsonFields() {
    using json::F;
    using json::OmitEmpty;
    using S = PrinterStatus;
    return std::tuple{F("state", &S::State),
                      F("stateReasons", &S::StateReasons),
                      OmitEmpty("stateMessage", &S::StateMessage),
                      F("acceptingJobs", &S::AcceptingJobs),
                      F("makeAndModel", &S::MakeAndModel),
                      F("info", &S::Info),
                      F("location", &S::Location),
                      F("documentFormats", &S::DocumentFormats),
                      F("mediaReady", &S::MediaReady),
                      F("mediaSupported", &S::MediaSupported),
                      F("sides", &S::Sides),
                      F("colorModes", &S::ColorModes),
                      F("copies", &S::Copies),
                      F("queuedJobs", &S::QueuedJobs),
                      OmitEmpty("markers", &S::Markers)};
  }
};

// The printer attributes asked for (and all that is read).
const std::vector<std::string>& infoAttributes();

// What a Get-Printer-Attributes answer says, read from its first
// printer-attributes group; values of an unexpected type are passed over.
// Supplies come from marker-names, -types, -colors and -levels where the
// printer sends them, else from printer-supply and printer-supply-description.
PrinterStatus ReadPrinterStatus(const ipp::Message& answer);

// "IPP" asks the printer (Get-Printer-Attributes); "DIRECT" asks the
// computer's print service about the queue `uri` names; "RAW" fails with
// "raw printers report no status", anything else with "invalid printer type".
Result<std::optional<PrinterStatus>> GetPrinterInfo(const InfoRequest& r, const Context& ctx);
Result<std::optional<PrinterStatus>> getPrinterInfoDirect(const InfoRequest& r, const Context& ctx);

// The request of "CancelJob".
struct CancelRequest {
  Config PrinterConfig;
  std::int64_t JobId = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("config", &CancelRequest::PrinterConfig), json::F("jobId", &CancelRequest::JobId)};
  }
};

// Cancels job `JobId` on an IPP printer (Cancel-Job) or a queue of the
// computer's print service; the reply is {}. The
// types fail as for GetPrinterInfo ("RAW": "raw printers have no jobs to
// cancel"); a job id outside 1 to 2147483647 fails before anything is sent.
Result<std::optional<Response>> CancelJob(const CancelRequest& r, const Context& ctx);
// The same for a job of the computer's print service ("DIRECT").
Result<std::optional<Response>> cancelJobDirect(const CancelRequest& r, const Context& ctx);

}  // namespace qv::printer
