// HTTP Digest authentication (RFC 7616) for camera requests: reading the
// challenges of a 401 response and answering one of them. The challenge
// parser reads what any server sends: it never reads outside its input, and
// every loop moves forward through it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::camera {

// One challenge of a WWW-Authenticate value: the scheme and its parameters
// (names in lower case, values unquoted), or why it could not be read.
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  Error malformed;
  // The parameter's value, or nullptr.
  const std::string* param(std::string_view name) const;
};

// Every challenge in one header value (several may share one value). A
// syntax error ends the value: the challenge it was in comes back marked
// malformed, and nothing after it is read.
std::vector<Challenge> ParseChallenges(std::string_view value);

// What the Authorization header is made from.
struct DigestAnswer {
  std::string algorithm;  // as the challenge named it; empty when absent
  std::string realm, nonce, opaque, qop;  // qop chosen: "auth", "auth-int" or empty
  bool userhash = false;
  bool has_opaque = false;
};

// Picks the first challenge we can answer from the WWW-Authenticate values:
// scheme Digest; algorithm absent, MD5, SHA-256, SHA-512 or SHA-512-256 (not
// the -sess variants); qop absent or offering auth or auth-int (auth
// preferred); realm and nonce present. Fails with the parse error of a
// malformed Digest challenge when no usable one exists, and with an empty
// error message when there simply is none.
Result<DigestAnswer> ChooseDigest(const std::vector<std::string>& wwwAuthenticate);

// The Authorization header value for a GET of `uri` (empty body).
std::string DigestAuthorization(const DigestAnswer& a, std::string_view username,
                                std::string_view password, std::string_view method,
                                std::string_view uri, std::string_view cnonce);

// 16 hexadecimal digits from a cryptographic random source.
Result<std::string> NewClientNonce();

// The hexadecimal digest of `text` under a Digest algorithm name (case
// ignored; MD5 when empty); empty for a name we do not support.
std::string DigestHash(std::string_view algorithm, std::string_view text);

}  // namespace qv::camera
