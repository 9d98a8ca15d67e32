// Document content in base64: the strict decoder, and the round trip.
#include "base/base64.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string encoded = qv::base64::Encode(data, size);
  auto back = qv::base64::Decode(encoded);
  FUZZ_CHECK(back.ok() && back.value == std::vector<std::uint8_t>(data, data + size));

  // Strict, and with line breaks skipped (as a document's content is read).
  (void)qv::base64::Decode(AsText(data, size));
  auto r = qv::base64::DecodeLines(AsText(data, size));
  std::string in_place(AsText(data, size));
  const qv::Error e = qv::base64::DecodeInPlace(in_place);
  FUZZ_CHECK(r.ok() == e.ok());
  if (r.ok()) {
    FUZZ_CHECK(std::string(r.value.begin(), r.value.end()) == in_place);
    auto again = qv::base64::Decode(qv::base64::Encode(r.value.data(), r.value.size()));
    FUZZ_CHECK(again.ok() && again.value == r.value);
  }
  return 0;
}
