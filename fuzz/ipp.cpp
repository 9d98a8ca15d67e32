// A printer's IPP response through the decoder; what it accepts encodes and
// decodes back to the same message.
#include "fuzz.h"
#include "printer/ipp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = qv::printer::ipp::Decode(AsText(data, size));
  if (!m.ok()) {
    FUZZ_CHECK(!m.error.message().empty());
    return 0;
  }
  (void)qv::printer::ipp::StatusName(m.value.code);
  auto text = qv::printer::ipp::Encode(m.value);
  if (!text.ok()) return 0;  // a value too long to encode again
  auto again = qv::printer::ipp::Decode(text.value);
  FUZZ_CHECK(again.ok());
  auto twice = qv::printer::ipp::Encode(again.value);
  FUZZ_CHECK(twice.ok() && twice.value == text.value);
  return 0;
}
