// A printer's IPP response through the decoder; what it accepts encodes and
// decodes back to the same message, and the printer status and job state
// read from it come out whole (every reason with its severity, levels in
// percent). The decoded message takes no more memory than its budget.
#include "fuzz.h"
#include "base/json.h"
#include "printer/ipp.h"
#include "printer/ipp_client.h"
#include "printer/printer_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = qv::printer::ipp::Decode(AsText(data, size));
  if (!m.ok()) {
    FUZZ_CHECK(!m.error.message().empty());
    return 0;
  }
  // What it decoded to stays within the memory budget for its size.
  FUZZ_CHECK(qv::printer::ipp::DecodedSize(m.value) <= qv::printer::ipp::DecodeBudget(size));
  (void)qv::printer::ipp::StatusName(m.value.code);

  const qv::printer::PrinterStatus status = qv::printer::ReadPrinterStatus(m.value);
  FUZZ_CHECK(!status.State.empty());
  for (const auto& r : status.StateReasons) {
    FUZZ_CHECK(r.Reason != "none" && !r.Reason.empty());
    FUZZ_CHECK(r.Severity == "report" || r.Severity == "warning" || r.Severity == "error");
  }
  for (const auto& k : status.Markers) FUZZ_CHECK(!k.Level || (*k.Level >= 0 && *k.Level <= 100));
  (void)qv::json::Encode(status);
  const qv::printer::JobState job = qv::printer::readJobState(m.value);
  if (job.State) FUZZ_CHECK(!qv::printer::jobStateName(*job.State).empty());
  for (const auto& r : job.Reasons) FUZZ_CHECK(r != "none" && !r.empty());

  auto text = qv::printer::ipp::Encode(m.value);
  if (!text.ok()) return 0;  // a value too long to encode again
  auto again = qv::printer::ipp::Decode(text.value);
  FUZZ_CHECK(again.ok());
  auto twice = qv::printer::ipp::Encode(again.value);
  FUZZ_CHECK(twice.ok() && twice.value == text.value);
  return 0;
}
