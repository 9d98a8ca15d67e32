// The ports of other protocols that the host refuses to connect to for a
// web page's sake: the browsers' own list of "bad ports" (the Fetch
// standard's port blocking), so that a page cannot use a printer, camera or
// scale setting to speak SMTP, IMAP and the like to a host it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qv {

// Who connects: cameras and IPP printers (HTTP), raw printers, TCP scales.
enum class PortUse { kHttp, kRawPrinter, kScale };

// The protocol a bad port belongs to ("SMTP"), or nothing for another port.
std::optional<std::string_view> BadPortProtocol(std::int64_t port);

// Fails with "port 25 is refused: it belongs to another protocol (SMTP); …"
// when `port` is a bad port for `use`. TCP scales may use port 23 (telnet):
// serial device servers speak raw data or RFC 2217 there.
Error CheckPort(std::int64_t port, PortUse use);

}  // namespace qv
