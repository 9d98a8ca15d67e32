/*
 * Helpers for one weight operation: deadlines built from the command's context, device text capped
 * for diagnostics, and the state of one reading, whose two weights JudgePair compares against the
 * configured tolerance.
 */
#include "scale/reading.h"

#include "base/quote.h"

namespace qv::scale {

bool Present(const OptText& s) { return s && !s->empty(); }

Context ProcessContext(const Config& c, const Context& parent) {
  // ProcessTimeout is dereferenced, so it must be set before this is called.
  return Context::WithTimeout(parent, std::chrono::milliseconds(*c.ProcessTimeout),
                              Error::New("scale process timeout"));
}

Context CloseContext(const Context& command) {
  return Context::WithTimeout(command, kCloseLimit, Error::New("close port timeout"));
}

std::string CaptureText(std::string_view s) { return CutText(s, kMaxCaptureText); }
std::string CaptureText(std::string_view held, std::size_t whole) {
  return CutText(held, kMaxCaptureText, whole);
}

OptText CaptureOpt(const OptText& s) {
  if (!s) return std::nullopt;
  return CaptureText(std::string_view(*s));
}

WeightMessage ReadingState::TimeLimitReply(const Context& processCtx) const {
  WeightMessage m;
  m.MotionDetected = hasMotion;
  m.ToleranceFailed = failedTolerance;
  m.GrossModeViolation = grossModeViolation;
  // The last weight error is prefixed with the cause the deadline ended with.
  m.WeightError = prefixError(lastWeightErrorStr, processCtx.Cause());
  return m;
}

std::optional<WeightMessage> ReadingState::JudgePair(const Config& c) {
  // Needs two weights and a set Tolerance; the bound is inclusive: 1000 and 1003 with tolerance 3
  // give 1003.
  if (absDiffInt(weights[0], weights[1]) <= *c.Tolerance) {
    WeightMessage m;
    m.Weight = weights[1];
    m.AssumedDecimal = *c.AssumedDecimal;
    return m;
  }
  failedTolerance = true;
  // The pair is emptied so the next two weights are compared afresh, while failedTolerance stays
  // set for the reply.
  weights.clear();
  return std::nullopt;
}

}  // namespace qv::scale
