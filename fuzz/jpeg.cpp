// Images from a camera through the size reduction, with a limit small enough
// that the search runs on small inputs.
#include "camera/jpeg.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 200000) return 0;
  qv::camera::Bytes in(data, data + size);
  const std::size_t limit = size / 2 + 1;
  auto r = qv::camera::compressUnder(std::move(in), limit);
  if (r.ok()) FUZZ_CHECK(r.value.size() <= limit || r.value.size() == size);
  return 0;
}
