#include "printer/printer.h"

namespace qv::printer {

std::vector<std::string> GetPrinterTypes() { return {"IPP"}; }

Error GetPrinters(const ListRequest& r, const Context& ctx, const AsyncInfo& fn) {
  if (r.PrinterType == "IPP") return getPrintersIPP(r, ctx, fn);
  if (r.PrinterType == "DIRECT") return getPrintersDirect(r, ctx, fn);
  return Error::New("invalid printer type");
}

Result<std::optional<Response>> Document::PrintDocument(const Context& ctx) {
  if (PrinterConfig.PrinterType == "IPP") return printDocumentIPP(ctx);
  if (PrinterConfig.PrinterType == "DIRECT") return printDocumentDirect(ctx);
  return {std::nullopt, Error::New("invalid printer type")};
}

}  // namespace qv::printer
