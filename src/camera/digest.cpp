#include "camera/digest.h"

#include "base/crypto.h"
#include "base/quote.h"

namespace qv::camera {

namespace {

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// A cursor over one header value.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  void skipSpace() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string_view token() {
    const std::size_t from = i;
    while (!done() && IsTokenChar(s[i])) ++i;
    return s.substr(from, i - from);
  }
  // A quoted string with backslash escapes; false when it does not end.
  bool quoted(std::string& out) {
    ++i;  // the opening quote
    while (!done()) {
      const char c = s[i++];
      if (c == '"') return true;
      if (c == '\\') {
        if (done()) return false;
        out += s[i++];
      } else {
        out += c;
      }
    }
    return false;
  }
  // Whether what follows is "token OWS =", i.e. a parameter, not a new scheme.
  bool paramAhead() const {
    std::size_t j = i;
    while (j < s.size() && IsTokenChar(s[j])) ++j;
    if (j == i) return false;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    return j < s.size() && s[j] == '=' && (j + 1 >= s.size() || s[j + 1] != '=');
  }
};

bool SupportedAlgorithm(std::string_view a) {
  return a.empty() || EqualFold(a, "MD5") || EqualFold(a, "SHA-256") || EqualFold(a, "SHA-512") ||
         EqualFold(a, "SHA-512-256");
}

// The hash an algorithm name stands for; false for one we do not support.
bool HashOf(std::string_view algorithm, crypto::Hash& hash) {
  if (algorithm.empty() || EqualFold(algorithm, "MD5")) hash = crypto::Hash::kMd5;
  else if (EqualFold(algorithm, "SHA-256")) hash = crypto::Hash::kSha256;
  else if (EqualFold(algorithm, "SHA-512")) hash = crypto::Hash::kSha512;
  else if (EqualFold(algorithm, "SHA-512-256")) hash = crypto::Hash::kSha512_256;
  else return false;
  return true;
}

// A quoted-string for a header: backslashes before quotes and backslashes.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

const std::string* Challenge::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::vector<Challenge> ParseChallenges(std::string_view value) {
  std::vector<Challenge> out;
  Reader r{value};
  auto fail = [&](Challenge& c, const std::string& why) {
    c.malformed = Error::New("malformed " + (c.scheme.empty() ? std::string("authentication")
                                                              : c.scheme) +
                             " challenge: " + why);
  };
  for (;;) {
    // Empty list elements are allowed: skip commas and blanks.
    while (!r.done() && (r.peek() == ',' || r.peek() == ' ' || r.peek() == '\t')) ++r.i;
    if (r.done()) return out;
    Challenge c;
    c.scheme = std::string(r.token());
    if (c.scheme.empty()) {
      fail(c, "expected an authentication scheme");
      out.push_back(std::move(c));
      return out;
    }
    r.skipSpace();
    bool first = true;
    for (;;) {
      // After the scheme: parameters, or one token68.
      if (!first) {
        // Between parameters: OWS "," OWS, then a parameter or the next challenge.
        r.skipSpace();
        if (r.done()) break;
        if (r.peek() != ',') {
          fail(c, "expected ',' at byte " + std::to_string(r.i));
          out.push_back(std::move(c));
          return out;
        }
        while (!r.done() && (r.peek() == ',' || r.peek() == ' ' || r.peek() == '\t')) ++r.i;
        if (r.done() || !r.paramAhead()) break;
      } else if (r.done() || r.peek() == ',') {
        break;  // a scheme without parameters
      } else if (!r.paramAhead()) {
        // token68: letters, digits and -._~+/ then any number of '='.
        const std::size_t from = r.i;
        while (!r.done() && (IsTokenChar(r.peek()) || r.peek() == '/')) ++r.i;
        while (!r.done() && r.peek() == '=') ++r.i;
        if (r.i == from) {
          fail(c, "unexpected character at byte " + std::to_string(r.i));
          out.push_back(std::move(c));
          return out;
        }
        c.params.emplace_back("", std::string(value.substr(from, r.i - from)));
        first = false;
        continue;
      }
      first = false;
      const std::string name = Lower(r.token());
      r.skipSpace();
      ++r.i;  // '=', as paramAhead() found
      r.skipSpace();
      std::string v;
      if (r.peek() == '"') {
        if (!r.quoted(v)) {
          fail(c, "unterminated quoted string");
          out.push_back(std::move(c));
          return out;
        }
      } else {
        v = std::string(r.token());
        if (v.empty()) {
          fail(c, "missing value of " + CutText(name, 200));  // a name as long as the header
          out.push_back(std::move(c));
          return out;
        }
      }
      c.params.emplace_back(name, std::move(v));
    }
    out.push_back(std::move(c));
  }
}

Result<DigestAnswer> ChooseDigest(const std::vector<std::string>& wwwAuthenticate) {
  Error firstMalformed;
  for (const auto& value : wwwAuthenticate) {
    for (const Challenge& c : ParseChallenges(value)) {
      if (!EqualFold(c.scheme, "Digest")) continue;
      Error bad = c.malformed;
      const std::string* realm = c.param("realm");
      const std::string* nonce = c.param("nonce");
      if (bad.ok() && (realm == nullptr || nonce == nullptr)) {
        bad = Error::New(std::string("malformed Digest challenge: missing ") +
                         (realm == nullptr ? "realm" : "nonce"));
      }
      if (!bad.ok()) {
        if (firstMalformed.ok()) firstMalformed = bad;
        continue;
      }
      const std::string* algorithm = c.param("algorithm");
      if (!SupportedAlgorithm(algorithm ? *algorithm : "")) continue;
      DigestAnswer a;
      if (const std::string* qop = c.param("qop")) {
        bool auth = false, authInt = false;
        std::size_t at = 0;
        while (at <= qop->size()) {
          std::size_t comma = qop->find(',', at);
          if (comma == std::string::npos) comma = qop->size();
          std::string item = Lower(qop->substr(at, comma - at));
          const auto b = item.find_first_not_of(" \t");
          const auto e = item.find_last_not_of(" \t");
          item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
          auth |= item == "auth";
          authInt |= item == "auth-int";
          at = comma + 1;
        }
        if (!auth && !authInt) continue;
        a.qop = auth ? "auth" : "auth-int";
      }
      a.algorithm = algorithm ? *algorithm : "";
      a.realm = *realm;
      a.nonce = *nonce;
      if (const std::string* opaque = c.param("opaque")) {
        a.opaque = *opaque;
        a.has_opaque = true;
      }
      if (const std::string* uh = c.param("userhash")) a.userhash = EqualFold(*uh, "true");
      return {a, Error()};
    }
  }
  if (!firstMalformed.ok()) return {{}, firstMalformed};
  return {{}, Error::New("")};
}

std::string DigestHash(std::string_view algorithm, std::string_view text) {
  crypto::Hash hash;
  if (!HashOf(algorithm, hash)) return "";
  auto digest = crypto::Digest(hash, text);
  if (!digest.ok()) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest.value) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

std::string DigestAuthorization(const DigestAnswer& a, std::string_view username,
                                std::string_view password, std::string_view method,
                                std::string_view uri, std::string_view cnonce) {
  auto H = [&](std::string_view s) { return DigestHash(a.algorithm, s); };
  const std::string ha1 =
      H(std::string(username) + ":" + a.realm + ":" + std::string(password));
  std::string a2 = std::string(method) + ":" + std::string(uri);
  if (a.qop == "auth-int") a2 += ":" + H("");  // the request has no body
  const std::string ha2 = H(a2);
  const std::string nc = "00000001";
  const std::string response =
      a.qop.empty() ? H(ha1 + ":" + a.nonce + ":" + ha2)
                    : H(ha1 + ":" + a.nonce + ":" + nc + ":" + std::string(cnonce) + ":" + a.qop +
                        ":" + ha2);
  const std::string user =
      a.userhash ? H(std::string(username) + ":" + a.realm) : std::string(username);
  std::string h = "Digest username=" + Quoted(user) + ", realm=" + Quoted(a.realm) +
                  ", uri=" + Quoted(uri);
  if (!a.algorithm.empty()) h += ", algorithm=" + a.algorithm;
  h += ", nonce=" + Quoted(a.nonce);
  if (!a.qop.empty()) {
    h += ", nc=" + nc + ", cnonce=" + Quoted(cnonce) + ", qop=" + a.qop;
  }
  h += ", response=" + Quoted(response);
  if (a.has_opaque) h += ", opaque=" + Quoted(a.opaque);
  if (a.userhash) h += ", userhash=true";
  return h;
}

Result<std::string> NewClientNonce() {
  unsigned char b[8];
  if (Error err = crypto::RandomBytes(b, sizeof b)) {
    return {"", Error::Wrap("no random bytes for the client nonce", err)};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return {out, Error()};
}

}  // namespace qv::camera
