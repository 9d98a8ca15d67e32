#include "printer/cups_library.h"

namespace qv::printer::cups {

// The system's own, by its path: part of the base system on every Mac, so
// nothing outside it is ever loaded.
const char* LibraryName() { return "/usr/lib/libcups.2.dylib"; }

}  // namespace qv::printer::cups
