#include "printer/cups_library.h"

namespace qv::printer::cups {

// The runtime library of libcups2, by its shared-object name.
const char* LibraryName() { return "libcups.so.2"; }

}  // namespace qv::printer::cups
