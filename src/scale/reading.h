// What the serial and the TCP operations share: the time limit of one
// operation and the state of one weight reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "scale/scale.h"

namespace qv::scale {

// Whether an optional text is there and not empty.
bool Present(const OptText& s);

// The operation's time limit: ends processTimeout ms from now with the cause
// "scale process timeout", or earlier with the command's own cause.
Context ProcessContext(const Config& c, const Context& parent);

// How long closing may take to send the close-port string (and, on a serial
// port, to drain it) before what is left is dropped.
inline constexpr std::chrono::milliseconds kCloseLimit{2000};
Context CloseContext(const Context& command);

// Device text for a diagnostics reply: at most kMaxCaptureText bytes, cut
// with a mark (see CutText).
inline constexpr std::size_t kMaxCaptureText = 65536;
std::string CaptureText(std::string_view s);
// For `held`, the first bytes of a text of `whole` bytes.
std::string CaptureText(std::string_view held, std::size_t whole);
OptText CaptureOpt(const OptText& s);

// The state of one weight reading.
struct ReadingState {
  bool hasMotion = false;
  bool failedTolerance = false;
  bool grossModeViolation = false;
  OptText lastWeightErrorStr;
  std::vector<std::int64_t> weights;  // at most two

  // The reply when the time limit ends the reading: no weight, and why.
  WeightMessage TimeLimitReply(const Context& processCtx) const;
  // Compares the two readings: the later one as the weight when they agree
  // within the tolerance; otherwise marks the failure and empties the pair.
  std::optional<WeightMessage> JudgePair(const Config& c);
};

}  // namespace qv::scale
