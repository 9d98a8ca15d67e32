#include "printer/printer.h"

namespace qv::printer {

std::vector<std::string> GetPrinterTypes() { return {"IPP"}; }

Result<std::optional<Response>> Document::PrintDocument(const Context& ctx) {
  if (PrinterConfig.PrinterType == "IPP") return printDocumentIPP(ctx);
  if (PrinterConfig.PrinterType == "DIRECT") return printDocumentDirect(ctx);
  return {std::nullopt, Error::New("invalid printer type")};
}

}  // namespace qv::printer
