// What the IPP operations of the printer package share: the requesting user,
// one request-and-answer exchange over HTTP(S) that fails the way a print
// does, and following a job to its end. Used by the print job, the printer
// status and the job cancelling; not part of the package's interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "printer/ipp.h"
#include "printer/printer.h"

namespace qv::printer {

// "invalid waitSeconds: must be 1 to 3600" for a wait outside that range.
Error checkWaitSeconds(const std::optional<std::int64_t>& seconds);

// `UserName` when present and not empty, else the host's default name.
std::string requestingUser(const Config& c);

// POSTs `body` (an encoded request, then any document) to `url` with the
// credentials of `c`, and decodes the answer. Every failure is logged and
// worded as a print's is ("create http request: ...", "printer communication
// failed: ...", "invalid http response: ...", "decode IPP printer response
// failed: ...", "invalid IPP response: ..."); only successful-ok counts as
// success. With `nameUnsupported`, a failing status is followed by the names
// of the attributes the printer lists as unsupported, "(sides, media)".
Result<ipp::Message> exchangeIPP(const Config& c, const Url& url, const std::vector<std::string_view>& body,
                                 const Context& ctx, bool nameUnsupported = false);

// A job's state as a printer reports it.
struct JobState {
  std::optional<std::int32_t> State;  // job-state enum, 3 to 9
  std::vector<std::string> Reasons;   // job-state-reasons without "none"
  std::string Message;                // job-printer-state-message, when sent
};
// The job-state, job-state-reasons and job-printer-state-message of the
// first job-attributes group.
JobState readJobState(const ipp::Message& answer);
// "pending", "processing", ... or the number for a value without a name.
std::string jobStateName(std::int32_t state);

// Follows the job that `printAnswer` (a successful Print-Job answer) names
// with Get-Job-Attributes, a quarter second apart at first and at most two
// seconds later on, until it is completed, canceled or aborted, for at most
// `seconds` and while `ctx` runs. Completed gives its id, state and reasons;
// anything else is an error that says how far it got.
Result<std::optional<Response>> trackJob(const Config& c, const Url& url, const std::string& user,
                                         const ipp::Message& printAnswer, std::int64_t seconds,
                                         const Context& ctx);

// Asks for a job's state (job-state, job-state-reasons) once, bounded by
// the context it is given; the answer's job attributes are read.
using JobQuestion = std::function<Result<ipp::Message>(const Context&)>;
// What trackJob does, for any way of asking: follows job `jobId`, last seen
// in state `first`, the same way and with the same replies and errors.
Result<std::optional<Response>> followJob(std::int32_t jobId, const JobState& first, std::int64_t seconds,
                                          const JobQuestion& ask, const Context& ctx);

}  // namespace qv::printer
