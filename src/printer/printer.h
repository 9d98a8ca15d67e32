// Printers: the connection types, and printing one document by IPP, as raw
// bytes on a TCP port, or through the computer's own print service.
// Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "printer/print_options.h"

namespace qv::printer {

// The reply record of "GetPrinterTypes".
struct TypeResponse {
  std::vector<std::string> Types;
  static constexpr auto JsonFields() { return std::tuple{json::OmitEmpty("types", &TypeResponse::Types)}; }
};

// The connection types this build supports, in a new list each time.
std::vector<std::string> GetPrinterTypes();

// A search for printers.
struct ListRequest {
  std::string PrinterType;
  std::optional<std::int64_t> Timeout;  // seconds; absent means 60

  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &ListRequest::PrinterType), json::F("timeout", &ListRequest::Timeout)};
  }
};

// One printer found.
struct Info {
  std::string PrinterType;
  std::string PrinterUri;   // the host name from the SRV record, ending in a dot
  std::string PrinterName;  // the instance name without its backslashes
  std::optional<std::int64_t> Port;
  std::vector<std::string> AdditionalInfo;  // the TXT strings

  static constexpr auto JsonFields() {
    using json::F;
    using json::OmitEmpty;
    return std::tuple{F("type", &Info::PrinterType), F("uri", &Info::PrinterUri),
                      F("name", &Info::PrinterName), OmitEmpty("port", &Info::Port),
                      OmitEmpty("additionalInfo", &Info::AdditionalInfo)};
  }
};

// Takes each printer as it is found.
using AsyncInfo = std::function<void(Info)>;

// Searches for printers of `r.PrinterType` until the search time is over or
// `ctx` ends, calling `fn` for each printer found, one call at a time, from a
// task of the search. Returns after the last call has returned. "IPP"
// searches by multicast DNS for "_ipp._tcp", "RAW" for "_pdl-datastream._tcp"
// (raw printers on TCP port 9100); "DIRECT" lists the queues of the
// computer's print service at once (and the network printers it finds
// within a second); anything else fails with "invalid printer type".
Error GetPrinters(const ListRequest& r, const Context& ctx, const AsyncInfo& fn);
Error getPrintersIPP(const ListRequest& r, const Context& ctx, const AsyncInfo& fn);
Error getPrintersRaw(const ListRequest& r, const Context& ctx, const AsyncInfo& fn);
Error getPrintersDirect(const ListRequest& r, const Context& ctx, const AsyncInfo& fn);
// The search of GetPrinters for one DNS-SD service type (e.g. "_ipp._tcp"),
// reporting each instance as a printer of connection type `type`.
Error browseForPrinters(const ListRequest& r, std::string_view service, std::string_view type, const Context& ctx,
                        const AsyncInfo& fn);

// How to reach a printer.
struct Config {
  std::string PrinterType;
  std::string PrinterUri;
  std::optional<std::string> PrinterName;
  std::optional<std::int64_t> Port;
  std::optional<std::string> UserName;
  std::optional<std::string> Password;
  std::optional<std::int64_t> UseTLS;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("type", &Config::PrinterType),  F("uri", &Config::PrinterUri),
                      F("name", &Config::PrinterName),  F("port", &Config::Port),
                      F("userName", &Config::UserName), F("password", &Config::Password),
                      F("useTLS", &Config::UseTLS)};
  }
};

// The reply of a successful print: an empty object, or with the job
// followed to its end ("waitSeconds") its id, final state and reasons.
struct Response {
  std::optional<std::int64_t> JobId;
  std::string State;
  std::optional<std::vector<std::string>> StateReasons;

  static constexpr auto JsonFields() {
    using json::OmitEmpty;
    return std::tuple{OmitEmpty("jobId", &Response::JobId), OmitEmpty("state", &Response::State),
                      OmitEmpty("stateReasons", &Response::StateReasons)};
  }
};

// A parsed printer address; String() is its RFC 3986 text form,
// Redacted() the same with any password shown as "xxxxx", and Public() the
// same without user information (what the printer is told and may keep).
struct Url {
  std::string Scheme;
  std::optional<std::string> User, Password;  // as written (percent-encoded)
  std::string Host;                           // host and optional ":port"
  std::string Path, RawQuery, Fragment;
  bool HasQuery = false, HasFragment = false;
  // Why the address did not parse (its password hidden), when it did not;
  // Host then holds the whole address with the password shown as "xxxxx",
  // and no request is made for it.
  std::string Invalid;

  std::string String() const;
  std::string Redacted() const;
  std::string Public() const;
};

// One print request.
struct Document {
  Config PrinterConfig;
  std::string Content;  // base64
  // The document's bytes, when the request reader has decoded Content
  // already (Content is then unused); never read from or written as JSON.
  std::optional<std::vector<std::uint8_t>> ContentBytes;
  std::string Name;
  std::string MimeType;
  std::optional<PrintOptions> Options;      // job template attributes (IPP, DIRECT)
  std::optional<std::int64_t> WaitSeconds;  // follow the job this long (IPP, DIRECT)

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("config", &Document::PrinterConfig), F("content", &Document::Content),
                      F("name", &Document::Name),           F("mimeType", &Document::MimeType),
                      F("options", &Document::Options),     F("waitSeconds", &Document::WaitSeconds)};
  }

  // "IPP" prints; "RAW" writes the document's bytes as they are to a TCP
  // port (9100 unless told); "DIRECT" hands them to the computer's print
  // service for the queue `uri` names ("Label", or an instance
  // "Label/wide"); anything else fails with "invalid printer type". Printing uses up
  // Content: the base64 text is decoded where it lies, so a large document
  // is held once.
  Result<std::optional<Response>> PrintDocument(const Context& ctx);
  // The document's bytes: ContentBytes, or else Content decoded where it
  // lies; the error is base64's.
  Result<std::string_view> documentBytes();
  Result<std::optional<Response>> printDocumentIPP(const Context& ctx);
  Result<std::optional<Response>> printDocumentRaw(const Context& ctx);
  Result<std::optional<Response>> printDocumentDirect(const Context& ctx);
};

// The printer URL of a configuration; never fails (a bad address is logged
// and patched up, and fails when the request is made).
Url formatUriForIPPPrint(Config c);

}  // namespace qv::printer
