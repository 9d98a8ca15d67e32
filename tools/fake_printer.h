// A scripted printer's answer for the tests, the benchmarks and the soak
// run: reads a Print-Job sent with chunked transfer coding to its end and
// accepts it.
#pragma once

#include "tools/fake_camera.h"

namespace qv::printer::testing {

void AcceptPrintJob(const camera::testing::Request& req, int fd);
// Reads a request sent with chunked transfer coding to its end (its bytes
// are dropped); false when the client went first.
bool SkipChunkedBody(const camera::testing::Request& req, int fd);

}  // namespace qv::printer::testing
