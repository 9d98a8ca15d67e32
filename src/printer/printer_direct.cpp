// The "DIRECT" connection type: printers reached through the operating
// system's own queues, which this platform does not offer to the host.
#include "printer/printer.h"

namespace qv::printer {

Result<std::optional<Response>> Document::printDocumentDirect(const Context&) const {
  return {std::nullopt, Error::New("invalid OS for operation")};
}

Error getPrintersDirect(const ListRequest&, const Context&, const AsyncInfo&) {
  return Error::New("invalid OS for operation");
}

}  // namespace qv::printer
