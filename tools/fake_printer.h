// A scripted printer's answer for the benchmarks and the soak run: reads a
// Print-Job sent with chunked transfer coding to its end and accepts it.
#pragma once

#include "tools/fake_camera.h"

namespace qv::printer::testing {

void AcceptPrintJob(const camera::testing::Request& req, int fd);

}  // namespace qv::printer::testing
