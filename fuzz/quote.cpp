// The log's quoting of values and the cutting of long texts: whatever bytes
// come in, the result is printable, valid UTF-8 and bounded.
#include "base/quote.h"
#include "base/utf8.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = AsText(data, size);
  const std::string q = qv::Quote(in);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  for (std::string_view rest = q; !rest.empty();) {
    const auto r = qv::utf8::Decode(rest);
    FUZZ_CHECK(r.cp != qv::utf8::kInvalid);
    rest.remove_prefix(r.size);
  }
  (void)qv::NeedsQuoting(in);
  const std::size_t limit = size ? data[0] : 0;
  const std::string cut = qv::CutText(in, limit);
  FUZZ_CHECK(cut.size() <= limit + 32 || cut == in);
  return 0;
}
