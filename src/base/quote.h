// Double-quoted text with backslash escapes, the form our logs and messages
// use to show data that may hold control bytes or invalid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Whether a character is printable; spaces and separators outside ASCII are not.
bool IsPrintable(char32_t cp);
// Whether a log key or value must be quoted.
bool NeedsQuoting(std::string_view s);
// The text in double quotes: \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and invalid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters.
std::string Quote(std::string_view s);

// `s` itself when it has at most `limit` bytes; otherwise its first `limit`
// bytes (less a UTF-8 sequence cut in two) and the mark "...(N bytes)" with
// the whole length. Texts taken from devices and requests are cut this way
// before they go into error texts, log lines and replies.
std::string CutText(std::string_view s, std::size_t limit);
// The same for `s` holding only the first bytes of a text `whole` bytes long.
std::string CutText(std::string_view s, std::size_t limit, std::size_t whole);

// `text` with every occurrence of each secret (passwords) replaced by "***".
// Every secret counts, however short: a one-character password is still a
// password (empty ones are skipped).
std::string Redact(std::string text, const std::vector<std::string>& secrets);

// Where the password of an address's user information ("scheme://user:
// password@host") stands in `url`: [first, last), or npos twice when there is
// none. Found by the text's shape alone, so that addresses which fail to
// parse (the ones whose text goes into error messages) are covered too.
std::pair<std::size_t, std::size_t> UrlPasswordSpan(std::string_view url);
// Whether a query parameter's name says its value is a secret ("password",
// "pwd", "pass", "passwd", "apikey", "api_key", "key", "token", "auth", "sig",
// "signature", "secret"; any case, %XX escapes decoded).
bool IsSecretParameter(std::string_view name);
// Where the values of such parameters stand in the query of `url` (from the
// first "?" to any "#"), by the text's shape alone as above.
std::vector<std::pair<std::size_t, std::size_t>> UrlQuerySecretSpans(std::string_view url);
// The stretches of `url` to hide when it is shown: that password, the values
// of secret query parameters, and every
// occurrence of each of `secrets` (passwords that may also stand elsewhere
// in it); sorted, overlapping ones joined.
std::vector<std::pair<std::size_t, std::size_t>> UrlSecretSpans(std::string_view url,
                                                                 const std::vector<std::string>& secrets = {});
// `url` with those stretches replaced by `mask`.
std::string RedactUrlPassword(std::string url, std::string_view mask = "***",
                              const std::vector<std::string>& secrets = {});

}  // namespace qv
