// Following a printed job to its end with Get-Job-Attributes.
#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/quote.h"
#include "printer/ipp_client.h"

namespace qv::printer {

namespace {

constexpr std::int32_t kCanceled = 7, kAborted = 8, kCompleted = 9;
constexpr auto kFirstPause = std::chrono::milliseconds(250);
constexpr auto kLongestPause = std::chrono::milliseconds(2000);
// The printer's reasons, as errors and the log show them, are cut to this
// many bytes: each one, and all of them together.
constexpr std::size_t kMaxShownText = 200;

// The reasons joined by ", " and cut to kMaxShownText bytes, with the
// whole length given when cut.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  std::size_t whole = 0;
  for (const auto& w : words) {
    const std::string_view separator = whole == 0 ? "" : ", ";
    whole += separator.size() + w.size();
    if (out.size() > kMaxShownText) continue;
    out += separator;
    out += std::string_view(w).substr(0, kMaxShownText + 1);
  }
  return CutText(out, kMaxShownText, whole);
}

// "processing (job-printing)", or just the state.
std::string Described(const JobState& s) {
  std::string out = s.State ? jobStateName(*s.State) : "unknown";
  if (!s.Reasons.empty()) out += " (" + Joined(s.Reasons) + ")";
  return out;
}

Result<std::optional<Response>> Failed(const Error& e) {
  log::Error("Unable to follow the print job. Error: " + e.message());
  return {std::nullopt, e};
}

}  // namespace

std::string jobStateName(std::int32_t state) {
  static const char* const kNames[] = {"pending",  "pending-held", "processing", "processing-stopped",
                                       "canceled", "aborted",      "completed"};
  return state >= 3 && state <= 9 ? kNames[state - 3] : std::to_string(state);
}

JobState readJobState(const ipp::Message& answer) {
  JobState s;
  if (const ipp::Attribute* a = ipp::Find(answer, ipp::kJobAttributes, "job-state"); a && !a->values.empty()) {
    s.State = ipp::IntegerOf(a->values[0]);
  }
  if (const ipp::Attribute* a = ipp::Find(answer, ipp::kJobAttributes, "job-printer-state-message");
      a && !a->values.empty()) {
    s.Message = ipp::TextOf(a->values[0]).value_or("");
  }
  if (const ipp::Attribute* a = ipp::Find(answer, ipp::kJobAttributes, "job-state-reasons")) {
    for (const ipp::Value* v : ipp::TopValues(*a)) {
      auto word = ipp::TextOf(*v);
      if (word && !word->empty() && *word != "none") s.Reasons.push_back(std::move(*word));
    }
  }
  return s;
}

Result<std::optional<Response>> trackJob(const Config& c, const Url& url, const std::string& user,
                                         const ipp::Message& printAnswer, std::int64_t seconds,
                                         const Context& ctx) {
  std::optional<std::int32_t> jobId;
  if (const ipp::Attribute* a = ipp::Find(printAnswer, ipp::kJobAttributes, "job-id"); a && !a->values.empty()) {
    jobId = ipp::IntegerOf(a->values[0]);
  }
  if (!jobId) return Failed(Error::New("the printer took the job but gave no job-id to follow it by"));
  ipp::Message ask = ipp::OperationRequest(ipp::kGetJobAttributes, url.Public(), *jobId, user);
  ask.groups[0].attributes.push_back(ipp::Keywords("requested-attributes", {"job-state", "job-state-reasons"}));
  auto request = ipp::Encode(ask);
  if (!request.ok()) return Failed(Error::Wrap("encode ipp payload", request.error));
  const std::string bytes = std::move(request.value);
  return followJob(
      *jobId, readJobState(printAnswer), seconds,
      [&](const Context& asking) { return exchangeIPP(c, url, {bytes}, asking); }, ctx);
}

Result<std::optional<Response>> followJob(std::int32_t jobId, const JobState& first, std::int64_t seconds,
                                          const JobQuestion& ask, const Context& ctx) {
  const std::string job = "job " + std::to_string(jobId);
  const Clock::time_point deadline = After(std::chrono::seconds(seconds));
  JobState last = first;
  auto pause = kFirstPause;
  for (;;) {
    if (last.State == kCompleted) {
      Response r;
      r.JobId = jobId;
      r.State = jobStateName(*last.State);
      r.StateReasons = last.Reasons;
      return {std::move(r), Error()};
    }
    if (last.State == kCanceled || last.State == kAborted) {
      std::string text = job + " " + jobStateName(*last.State);
      if (!last.Reasons.empty()) text += ": " + Joined(last.Reasons);
      if (!last.Message.empty()) text += " (" + CutText(last.Message, 200) + ")";
      return Failed(Error::New(text));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return Failed(Error::New(job + " not done after " + std::to_string(seconds) + " s: " + Described(last)));
    }
    const auto wait = std::min<Clock::duration>(pause, deadline - now);
    if (ctx.Wait(wait)) {
      return Failed(Error::New(job + " not followed to its end: " + ctx.Cause().message() + "; last state " +
                               Described(last)));
    }
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    if (Clock::now() >= deadline) continue;  // reported above

    // A question still unanswered at the deadline ends with it.
    const Context asking = Context::WithDeadline(ctx, deadline, Error::New("wait over"));
    auto answer = ask(asking);
    asking.Cancel();
    if (!answer.ok()) {
      if (ctx.Done()) {
        return Failed(Error::New(job + " not followed to its end: " + ctx.Cause().message() + "; last state " +
                                 Described(last)));
      }
      if (Clock::now() >= deadline) continue;
      return Failed(Error::Wrap("follow " + job, answer.error));
    }
    last = readJobState(answer.value);
  }
}

}  // namespace qv::printer
