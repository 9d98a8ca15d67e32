// Scale data read by rules: a protocol preset (or one rule built from the
// input) over packets framed from the input in pieces, and the
// acknowledgement rules of zero, tare and clear tare on each packet.
#include <limits>
#include <string>

#include "fuzz.h"
#include "scale/protocol.h"
#include "scale/scale.h"

namespace {
const char* const kProtocols[] = {"mt-sics", "toledo-8217", "toledo-continuous", "nci", "cas"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  qv::scale::Config c;
  c.ScaleType = "SERIAL";
  c.PortName = "/dev/null";
  c.Protocol = kProtocols[data[0] % 5];
  bool offsetFits = true;
  if (data[1] & 1) {
    // A rule of the user's, at any place, with any test.
    qv::scale::StatusRule r;
    r.Field = static_cast<std::int8_t>(data[2]);
    r.Position = static_cast<std::int8_t>(data[3]);
    if (data[1] & 2) r.Code = std::string(1, static_cast<char>(data[4]));
    if (data[1] & 4) r.Bit = static_cast<std::int8_t>(data[4]);
    if (data[1] & 8) r.Mask = data[4];
    if (data[1] & 16) r.Value = data[5];
    r.Means = (data[1] & 32) ? "decimals" : (data[1] & 64) ? "motion" : "busy";
    // Small offsets, and ones near the ends of the range that would overflow.
    r.Offset = static_cast<std::int8_t>(data[5]);
    if (data[3] & 0x80) r.Offset = (data[5] & 1 ? std::numeric_limits<std::int64_t>::max()
                                                 : std::numeric_limits<std::int64_t>::min()) -
                                   (data[5] & 1 ? 1 : -1) * (data[5] >> 1);
    offsetFits = *r.Offset >= qv::scale::kMinDecimalsOffset && *r.Offset <= qv::scale::kMaxDecimalsOffset;
    if (r.Means != "decimals") offsetFits = true;
    c.StatusRules = qv::scale::Rules{r};
    c.ZeroReplies = qv::scale::Rules{r};
  }
  if (data[1] & 128) c.FieldSeparator = std::string(1, static_cast<char>(data[6]));
  // Only a decimals rule's offset out of range is refused.
  const qv::Error prepared = c.prepare();
  FUZZ_CHECK(prepared.ok() == offsetFits);
  if (!prepared.ok()) return 0;
  const std::size_t piece = 1 + data[7] % 64;
  const std::string_view bytes = AsText(data + 8, size - 8);

  qv::scale::PacketStream stream(c.NoStartChar.value_or(false) ? std::nullopt
                                                                : qv::scale::DelimiterBytes(*c.PacketStartChar),
                                 qv::scale::DelimiterBytes(*c.PacketEndChar));
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    stream.Append(bytes.substr(at, piece));
    while (auto packet = stream.Next()) {
      FUZZ_CHECK(packet->size() <= qv::scale::PacketStream::kMaxOpen + piece);
      const qv::scale::Reading r = qv::scale::Interpret(c, *packet);
      FUZZ_CHECK(r.weight.has_value() != !r.error.ok());
      FUZZ_CHECK(!r.weight || (r.decimals >= 0 && r.decimals <= qv::scale::kMaxDecimals));
      for (const auto* replies : {&c.ZeroReplies, &c.TareReplies, &c.ClearTareReplies}) {
        if (*replies) (void)qv::scale::FirstMatch(c, **replies, *packet);
      }
    }
    (void)stream.TakeOverflow();
  }
  (void)qv::scale::ParseWeightText(bytes, data[7] & 1);
  return 0;
}
