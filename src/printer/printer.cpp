#include "printer/printer.h"

namespace qv::printer {

std::vector<std::string> GetPrinterTypes() { return {"IPP"}; }

}  // namespace qv::printer
