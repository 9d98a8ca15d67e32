// The connection types, their dispatch, and the multicast DNS search that
// the network types share: a browse whose instances a delivery task turns
// into Info records.
#include "printer/printer.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/base64.h"
#include "base/handoff.h"
#include "base/task.h"
#include "printer/mdns.h"

namespace qv::printer {

namespace {

constexpr std::int64_t kDefaultSearchSeconds = 60;

}  // namespace

std::vector<std::string> GetPrinterTypes() { return {"IPP", "RAW", "DIRECT"}; }

Error GetPrinters(const ListRequest& r, const Context& ctx, const AsyncInfo& fn) {
  if (r.PrinterType == "IPP") return getPrintersIPP(r, ctx, fn);
  if (r.PrinterType == "RAW") return getPrintersRaw(r, ctx, fn);
  if (r.PrinterType == "DIRECT") return getPrintersDirect(r, ctx, fn);
  return Error::New("invalid printer type");
}

Result<std::optional<Response>> Document::PrintDocument(const Context& ctx) {
  if (PrinterConfig.PrinterType == "IPP") return printDocumentIPP(ctx);
  if (PrinterConfig.PrinterType == "RAW") return printDocumentRaw(ctx);
  if (PrinterConfig.PrinterType == "DIRECT") return printDocumentDirect(ctx);
  return {std::nullopt, Error::New("invalid printer type")};
}

Result<std::string_view> Document::documentBytes() {
  if (ContentBytes) {
    const auto* data = reinterpret_cast<const char*>(ContentBytes->data());
    return {std::string_view(data, ContentBytes->size()), Error()};
  }
  if (Error e = base64::DecodeInPlace(Content)) return {{}, e};
  return {Content, Error()};
}

Error browseForPrinters(const ListRequest& r, std::string_view service, std::string_view type,
                        const Context& ctx, const AsyncInfo& fn) {
  const std::int64_t seconds = r.Timeout.value_or(kDefaultSearchSeconds);
  // Held within what a duration in milliseconds can count.
  constexpr std::int64_t kLongest = std::chrono::milliseconds::max().count() / 1000;
  const auto limit =
      std::chrono::milliseconds(std::clamp<std::int64_t>(seconds, -kLongest, kLongest) * 1000);
  const Context search = Context::WithTimeout(ctx, limit, Error::New("search time over"));

  // The delivery task calls `fn`, one printer at a time; `delivered` tells
  // when it has taken the last one and returned from its last call.
  auto queue = std::make_shared<Handoff<mdns::Entry>>();
  const Context delivered = Context::WithCancel(Context::Background());
  if (Error e = StartTask([queue, fn, delivered, type = std::string(type)] {
        while (auto entry = queue->Take()) {
          Info info;
          info.PrinterType = type;
          info.PrinterUri = std::move(entry->HostName);
          info.PrinterName = std::move(entry->Label);  // as announced, not in presentation form
          info.Port = entry->Port;
          info.AdditionalInfo = std::move(entry->Txt);
          fn(std::move(info));
        }
        delivered.Cancel();
      })) {
    search.Cancel();
    return e;
  }
  Error e = mdns::Browse(search, service, "local", *queue);  // closes the queue
  // A printer handed over in the last moment is still reported before the
  // caller writes its own last word.
  delivered.Wait();
  if (e) {
    search.Cancel();
    return e;
  }
  search.Wait();
  search.Cancel();
  return Error();
}

}  // namespace qv::printer
