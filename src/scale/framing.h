// Finding the first packet between a start and an end character in the bytes
// a serial scale sends, as they arrive. Each byte is looked at a bounded
// number of times, and what is kept is bounded: in normal mode only the open
// packet (at most kMaxPacket bytes), in capture mode everything, which the
// caller bounds by its buffer size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "scale/scale.h"

namespace qv::scale {

// The longest packet normal mode waits for the end character of.
inline constexpr std::size_t kMaxPacket = 65536;

class PacketFramer {
 public:
  // Without a start or an end character no packet is ever found. `keepAll`
  // keeps every byte for full(); otherwise bytes that cannot belong to the
  // first packet are dropped as soon as they are seen.
  PacketFramer(OptText start, OptText end, bool keepAll);

  void Append(std::string_view bytes);

  // The first packet, once its end character has arrived.
  const OptText& packet() const { return packet_; }
  // Bytes of an open packet: received after the start, no end yet.
  std::size_t openSize() const { return from_ == kNone || packet_ ? 0 : held_.size() - from_; }
  // Every byte received (capture mode only).
  const std::string& full() const { return held_; }
  std::size_t total() const { return total_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  OptText start_, end_;
  bool keep_all_;
  std::string held_;
  std::size_t total_ = 0;
  std::size_t scan_ = 0;      // where the search for the start goes on
  std::size_t from_ = kNone;  // where the packet begins in held_
  std::size_t end_scan_ = 0;  // where the search for the end goes on
  OptText packet_;
};

}  // namespace qv::scale
