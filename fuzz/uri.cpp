// Printer addresses as a request gives them: formatted into the URL the job
// goes to, whose logged form never shows the password. Then the same with
// an address built to carry a known password: no log line, shown form,
// printer-uri or error holds it, whether the address parses or not.
#include "fuzz.h"
#include "printer/printer.h"
#include "secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  qv::printer::Config c;
  c.PrinterType = "IPP";
  c.PrinterUri = std::string(AsText(data + 2, size - 2));
  if (data[0] & 1) c.Port = static_cast<std::int16_t>(data[1] * 257);
  if (data[0] & 2) c.UseTLS = data[0] >> 4;
  LogCapture log;
  const qv::printer::Url u = qv::printer::formatUriForIPPPrint(c);
  const std::string text = u.String(), shown = u.Redacted();
  // The user information, where the password stands, shows it as "xxxxx"
  // (the same characters may well stand elsewhere in the address).
  if (u.Password) {
    const std::string user = u.Scheme + "://" + u.User.value_or("") + ":";
    FUZZ_CHECK(shown.rfind(user + "xxxxx@", 0) == 0);
    FUZZ_CHECK(text.rfind(user + *u.Password + "@", 0) == 0);
  }
  // The printer is told the address without user information.
  FUZZ_CHECK(u.Public().rfind(u.Scheme + "://" + u.Host, 0) == 0);

  c.PrinterUri = AddressWithSecret(AsText(data + 2, size - 2));
  (void)log.Take();
  const qv::printer::Url s = qv::printer::formatUriForIPPPrint(c);
  for (const std::string& out : {log.Take(), s.Redacted(), s.Public(), s.Invalid}) {
    FUZZ_CHECK(out.find(kUrlSecret) == std::string::npos);
  }
  return 0;
}
