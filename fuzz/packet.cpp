// Scale data: the serial framer fed in pieces, then the serial and TCP packet
// evaluation, under settings taken from the first bytes.
#include "fuzz.h"
#include "scale/framing.h"
#include "scale/scale.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  qv::scale::Config c;
  c.PacketStartChar = data[0] % 4 == 0 ? std::nullopt : std::optional<std::int64_t>(data[0]);
  c.PacketEndChar = data[1] % 4 == 0 ? std::nullopt : std::optional<std::int64_t>(data[1]);
  c.WeightPosition = static_cast<std::int8_t>(data[2]);
  c.WeightLength = static_cast<std::int8_t>(data[3]);
  c.MotionChar = std::string(1, static_cast<char>(data[4]));
  const std::size_t piece = 1 + data[5] % 64;
  const std::string_view bytes = AsText(data + 6, size - 6);

  qv::scale::PacketFramer framer(qv::scale::DelimiterBytes(c.PacketStartChar.value_or(-1)),
                                 qv::scale::DelimiterBytes(c.PacketEndChar.value_or(-1)), data[5] & 1);
  for (std::size_t at = 0; at < bytes.size(); at += piece) framer.Append(bytes.substr(at, piece));
  FUZZ_CHECK(framer.total() == bytes.size());
  const qv::scale::Parsed serial = qv::scale::parsePacket(c, framer.packet());
  const qv::scale::Parsed tcp = qv::scale::parseIPPacket(c, bytes);
  FUZZ_CHECK(!serial.reading || serial.error.ok());
  FUZZ_CHECK(!tcp.reading || tcp.error.ok());
  (void)qv::scale::showsMotion(bytes, *c.MotionChar);
  (void)qv::scale::validateScaleInGrossMode(bytes, "G");
  (void)qv::scale::TrimSpace(bytes);
  return 0;
}
