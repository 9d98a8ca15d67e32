#include "base/ports.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace qv {

namespace {

struct BadPort {
  std::int64_t port;
  std::string_view protocol;
};

// The Fetch standard's bad ports, in order.
constexpr BadPort kBadPorts[] = {
    {0, "no port"},       {1, "tcpmux"},        {7, "echo"},           {9, "discard"},
    {11, "systat"},       {13, "daytime"},      {15, "netstat"},       {17, "qotd"},
    {19, "chargen"},      {20, "FTP data"},     {21, "FTP"},           {22, "SSH"},
    {23, "telnet"},       {25, "SMTP"},         {37, "time"},          {42, "name"},
    {43, "whois"},        {53, "DNS"},          {69, "TFTP"},          {77, "RJE"},
    {79, "finger"},       {87, "ttylink"},      {95, "SUPDUP"},        {101, "hostname"},
    {102, "ISO-TSAP"},    {103, "gppitnp"},     {104, "ACR-NEMA"},     {109, "POP2"},
    {110, "POP3"},        {111, "sunrpc"},      {113, "ident"},        {115, "SFTP"},
    {117, "UUCP path"},   {119, "NNTP"},        {123, "NTP"},          {135, "RPC endpoint mapper"},
    {137, "NetBIOS name"}, {139, "NetBIOS session"}, {143, "IMAP"},    {161, "SNMP"},
    {179, "BGP"},         {389, "LDAP"},        {427, "SLP"},          {465, "SMTP over TLS"},
    {512, "exec"},        {513, "login"},       {514, "shell"},        {515, "LPD"},
    {526, "tempo"},       {530, "courier"},     {531, "chat"},         {532, "netnews"},
    {540, "UUCP"},        {548, "AFP"},         {554, "RTSP"},         {556, "remotefs"},
    {563, "NNTP over TLS"}, {587, "SMTP submission"}, {601, "syslog"}, {636, "LDAP over TLS"},
    {989, "FTPS data"},   {990, "FTPS"},        {993, "IMAP over TLS"}, {995, "POP3 over TLS"},
    {1719, "H.323"},      {1720, "H.323"},      {1723, "PPTP"},        {2049, "NFS"},
    {3659, "Apple SASL"}, {4045, "NFS lock"},   {4190, "ManageSieve"}, {5060, "SIP"},
    {5061, "SIP over TLS"}, {6000, "X11"},      {6566, "SANE"},        {6665, "IRC"},
    {6666, "IRC"},        {6667, "IRC"},        {6668, "IRC"},         {6669, "IRC"},
    {6679, "IRC over TLS"}, {6697, "IRC over TLS"}, {10080, "Amanda"},
};

}  // namespace

std::optional<std::string_view> BadPortProtocol(std::int64_t port) {
  const auto it = std::lower_bound(std::begin(kBadPorts), std::end(kBadPorts), port,
                                   [](const BadPort& b, std::int64_t p) { return b.port < p; });
  if (it == std::end(kBadPorts) || it->port != port) return std::nullopt;
  return it->protocol;
}

Error CheckPort(std::int64_t port, PortUse use) {
  const auto protocol = BadPortProtocol(port);
  if (!protocol) return Error();
  // Serial device servers put a scale's data on the telnet port (raw, or
  // RFC 2217).
  if (use == PortUse::kScale && port == 23) return Error();
  return Error::New("port " + std::to_string(port) + " is refused: it belongs to another protocol (" +
                    std::string(*protocol) + "); browsers refuse it too, so that a web page cannot speak that "
                    "protocol through them");
}

}  // namespace qv
