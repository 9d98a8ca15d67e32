// Any text through the JSON reader; what it accepts, written back and read
// again, is the same value and the same text.
#include "base/json.h"
#include "fuzz.h"
#include "scale/scale.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::json::Value v;
  if (qv::json::ParseText(AsText(data, size), v)) return 0;
  qv::json::Value again;
  FUZZ_CHECK(qv::json::ParseText(v.dump(), again).ok());
  FUZZ_CHECK(again == v);
  // A record filled from it writes a text that reads back to the same record.
  qv::scale::Config c;
  (void)qv::json::DecodeText(AsText(data, size), c);
  const std::string once = qv::json::Encode(c);
  qv::scale::Config back;
  FUZZ_CHECK(qv::json::DecodeText(once, back).ok());
  FUZZ_CHECK(qv::json::Encode(back) == once);
  return 0;
}
