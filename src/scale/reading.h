// What the serial and the TCP operations share: the time limit of one
// operation and the state of one weight reading.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context.h"
#include "scale/scale.h"

namespace qv::scale {

// Whether an optional text is there and not empty.
bool Present(const OptText& s);

// The operation's time limit: ends processTimeout ms from now with the cause
// "scale process timeout", or earlier with the command's own cause.
Context ProcessContext(const Config& c, const Context& parent);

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
