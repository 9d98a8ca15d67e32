/*
 * Loads the platform's CUPS library once and resolves the CUPS and IPP functions the printer code
 * calls into a table of function pointers. Open asks OpenLibrary for the name that LibraryName
 * gives, then binds each symbol into the Api table. Load keeps the outcome of the first call,
 * success or error, in a function-local static, so the library is opened at most once per process.
 * Every later call returns the same table pointer or the same error, so callers must check the
 * Result before using the table.
 */
#include "base/libraries.h"
#include "printer/cups_library.h"

namespace qv::printer::cups {

namespace {

Result<const Api*> Open() {
  auto lib = net::OpenLibrary("libcups", {LibraryName()});
  // The loader's own error is passed on with a null table, so the caller sees why the open failed.
  if (!lib.ok()) return {nullptr, lib.error};
  void* l = lib.value;
  auto* api = new Api{};  // kept: a job may be followed until the process ends
  using net::Bind;
  // The && chain runs left to right and stops at the first Bind that returns false, so later
  // symbols are not looked up. The partly filled table is then not returned.
  const bool ok =
      Bind(l, "cupsEnumDests", api->EnumDests) && Bind(l, "cupsGetNamedDest", api->GetNamedDest) &&
      Bind(l, "cupsFreeDests", api->FreeDests) && Bind(l, "cupsGetOption", api->GetOption) &&
      Bind(l, "cupsAddOption", api->AddOption) && Bind(l, "cupsFreeOptions", api->FreeOptions) &&
      Bind(l, "cupsConnectDest", api->ConnectDest) && Bind(l, "httpClose", api->HttpClose) &&
      Bind(l, "httpConnect2", api->HttpConnect2) &&
      Bind(l, "httpSetTimeout", api->HttpSetTimeout) &&
      Bind(l, "cupsCopyDestInfo", api->CopyDestInfo) &&
      Bind(l, "cupsFreeDestInfo", api->FreeDestInfo) &&
      Bind(l, "cupsFindDestSupported", api->FindDestSupported) &&
      Bind(l, "cupsCreateDestJob", api->CreateDestJob) &&
      Bind(l, "cupsStartDestDocument", api->StartDestDocument) &&
      Bind(l, "cupsWriteRequestData", api->WriteRequestData) &&
      Bind(l, "cupsFinishDestDocument", api->FinishDestDocument) &&
      Bind(l, "cupsCancelDestJob", api->CancelDestJob) &&
      Bind(l, "cupsLastError", api->LastError) &&
      Bind(l, "cupsLastErrorString", api->LastErrorString) && Bind(l, "cupsServer", api->Server) &&
      Bind(l, "ippPort", api->IppPort) && Bind(l, "cupsEncryption", api->Encryption) &&
      Bind(l, "cupsUser", api->User) && Bind(l, "cupsSetUser", api->SetUser) &&
      Bind(l, "cupsSetPasswordCB2", api->SetPasswordCB2) &&
      Bind(l, "cupsDoRequest", api->DoRequest) && Bind(l, "ippNewRequest", api->NewRequest) &&
      Bind(l, "ippAddString", api->AddString) && Bind(l, "ippAddStrings", api->AddStrings) &&
      Bind(l, "ippAddInteger", api->AddInteger) && Bind(l, "ippDelete", api->Delete) &&
      Bind(l, "ippGetStatusCode", api->GetStatusCode) && Bind(l, "ippSetState", api->SetState) &&
      Bind(l, "ippWriteIO", api->WriteIO) && Bind(l, "ippGetCount", api->GetCount) &&
      Bind(l, "ippGetString", api->GetString) && Bind(l, "ippErrorString", api->ErrorString);
  // The destination API (cupsEnumDests, cupsCreateDestJob, ...) and
  // httpConnect2 came with CUPS 1.6 and 1.7.
  if (!ok) return {nullptr, Error::New("cannot load libcups: libcups 1.7 or later is needed")};
  return {api, Error()};
}

}  // namespace

Result<const Api*> Load() {
  // Function-local statics are initialised once even under concurrent first calls, so Open runs
  // only once. A failure is cached as well, so a missing library is not retried.
  static const Result<const Api*> loaded = Open();
  return loaded;
}

}  // namespace qv::printer::cups
