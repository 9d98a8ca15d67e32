// The functions of libcups, the print service's client library, that the
// "DIRECT" printers use: loaded when such a printer is first used, as
// libcurl is when a camera is first reached (src/base/libraries.h), so a
// launch that prints nothing maps nothing new. On macOS only the system's
// own (/usr/lib/libcups.2.dylib) is loaded; on Linux Debian's libcups2.
//
// Only what is called is declared here, with the types of the library's
// public header (cups/cups.h, cups/http.h, cups/ipp.h of CUPS 2): the
// records the library hands out (destinations and their options) and plain
// C types; everything else stays opaque.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/error.h"

namespace qv::printer::cups {

struct Option {  // cups_option_t
  char* name;
  char* value;
};

struct Dest {  // cups_dest_t
  char* name;
  char* instance;  // nullptr for the queue itself
  int is_default;
  int num_options;
  Option* options;
};

struct Http;       // http_t
struct DestInfo;   // cups_dinfo_t
struct Ipp;        // ipp_t
struct Attribute;  // ipp_attribute_t

using DestCallback = int (*)(void* user_data, unsigned flags, Dest* dest);
using TimeoutCallback = int (*)(Http* http, void* user_data);
using PasswordCallback = const char* (*)(const char* prompt, Http* http, const char* method,
                                         const char* resource, void* user_data);
using IoCallback = ssize_t (*)(void* context, unsigned char* buffer, std::size_t bytes);

// cupsEnumDests flags handed to its callback.
constexpr unsigned kDestRemoved = 0x04;
constexpr unsigned kDestError = 0x08;

// CUPS_HTTP_DEFAULT: the library's own connection to the scheduler.
inline Http* const kDefaultConnection = nullptr;

// AF_UNSPEC (0 on every platform the host runs on).
constexpr int kAnyFamily = 0;

// ipp_status_t values that are told apart.
constexpr int kStatusOk = 0x0000;
constexpr int kStatusErrorBadRequest = 0x0400;
constexpr int kStatusErrorForbidden = 0x0401;
constexpr int kStatusErrorNotAuthenticated = 0x0402;
constexpr int kStatusErrorNotAuthorized = 0x0403;
constexpr int kStatusErrorNotPossible = 0x0404;
constexpr int kStatusErrorNotFound = 0x0406;
constexpr int kStatusErrorDocumentFormatNotSupported = 0x040A;
constexpr int kStatusErrorServiceUnavailable = 0x0502;
constexpr int kStatusErrorNotAcceptingJobs = 0x0506;
// http_status_t
constexpr int kHttpContinue = 100;
// ipp_tag_t
constexpr int kTagOperation = 0x01;
constexpr int kTagInteger = 0x21;
constexpr int kTagName = 0x42;
constexpr int kTagKeyword = 0x44;
constexpr int kTagUri = 0x45;
// ipp_op_t
constexpr int kOpGetJobAttributes = 0x0009;
constexpr int kOpGetPrinterAttributes = 0x000B;
// ipp_state_t
constexpr int kStateIdle = 0;
constexpr int kStateData = 3;

struct Api {
  int (*EnumDests)(unsigned flags, int msec, int* cancel, unsigned type, unsigned mask,
                   DestCallback cb, void* user_data);
  Dest* (*GetNamedDest)(Http* http, const char* name, const char* instance);
  void (*FreeDests)(int num_dests, Dest* dests);
  const char* (*GetOption)(const char* name, int num_options, Option* options);
  int (*AddOption)(const char* name, const char* value, int num_options, Option** options);
  void (*FreeOptions)(int num_options, Option* options);
  Http* (*ConnectDest)(Dest* dest, unsigned flags, int msec, int* cancel, char* resource,
                       std::size_t resourcesize, DestCallback cb, void* user_data);
  Http* (*HttpConnect2)(const char* host, int port, void* addrlist, int family, int encryption,
                        int blocking, int msec, int* cancel);
  void (*HttpClose)(Http* http);
  void (*HttpSetTimeout)(Http* http, double timeout, TimeoutCallback cb, void* user_data);
  DestInfo* (*CopyDestInfo)(Http* http, Dest* dest);
  void (*FreeDestInfo)(DestInfo* dinfo);
  Attribute* (*FindDestSupported)(Http* http, Dest* dest, DestInfo* dinfo, const char* option);
  int (*CreateDestJob)(Http* http, Dest* dest, DestInfo* info, int* job_id, const char* title,
                       int num_options, Option* options);
  int (*StartDestDocument)(Http* http, Dest* dest, DestInfo* info, int job_id, const char* docname,
                           const char* format, int num_options, Option* options, int last_document);
  int (*WriteRequestData)(Http* http, const char* buffer, std::size_t length);
  int (*FinishDestDocument)(Http* http, Dest* dest, DestInfo* info);
  int (*CancelDestJob)(Http* http, Dest* dest, int job_id);
  int (*LastError)();
  const char* (*LastErrorString)();
  const char* (*Server)();
  int (*IppPort)();
  int (*Encryption)();
  const char* (*User)();
  void (*SetUser)(const char* user);
  void (*SetPasswordCB2)(PasswordCallback cb, void* user_data);
  Ipp* (*DoRequest)(Http* http, Ipp* request, const char* resource);
  Ipp* (*NewRequest)(int op);
  Attribute* (*AddString)(Ipp* ipp, int group, int value_tag, const char* name,
                          const char* language, const char* value);
  Attribute* (*AddStrings)(Ipp* ipp, int group, int value_tag, const char* name, int num_values,
                           const char* language, const char* const* values);
  Attribute* (*AddInteger)(Ipp* ipp, int group, int value_tag, const char* name, int value);
  void (*Delete)(Ipp* ipp);
  int (*GetStatusCode)(Ipp* ipp);
  int (*SetState)(Ipp* ipp, int state);
  int (*WriteIO)(void* dst, IoCallback cb, int blocking, Ipp* parent, Ipp* ipp);
  int (*GetCount)(Attribute* attr);
  const char* (*GetString)(Attribute* attr, int element, const char** language);
  const char* (*ErrorString)(int status);
};

// Loads the library once (safe from any thread) and keeps it for the life
// of the process; "cannot load libcups: …" when it is missing.
Result<const Api*> Load();

// Where the platform keeps libcups, tried in order.
const char* LibraryName();

}  // namespace qv::printer::cups
