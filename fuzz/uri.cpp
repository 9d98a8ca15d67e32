// Printer addresses as a request gives them: formatted into the URL the job
// goes to, whose logged form never shows the password.
#include "fuzz.h"
#include "printer/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  qv::printer::Config c;
  c.PrinterType = "IPP";
  c.PrinterUri = std::string(AsText(data + 2, size - 2));
  if (data[0] & 1) c.Port = static_cast<std::int16_t>(data[1] * 257);
  if (data[0] & 2) c.UseTLS = data[0] >> 4;
  const qv::printer::Url u = qv::printer::formatUriForIPPPrint(c);
  const std::string text = u.String(), shown = u.Redacted();
  // The user information, where the password stands, shows it as "xxxxx"
  // (the same characters may well stand elsewhere in the address).
  if (u.Password) {
    const std::string user = u.Scheme + "://" + u.User.value_or("") + ":";
    FUZZ_CHECK(shown.rfind(user + "xxxxx@", 0) == 0);
    FUZZ_CHECK(text.rfind(user + *u.Password + "@", 0) == 0);
  }
  return 0;
}
