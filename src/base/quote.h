// Double-quoted text with backslash escapes, the form our logs and messages
// use to show data that may hold control bytes or invalid UTF-8.
#pragma once

#include <string>
#include <string_view>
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
// Secrets shorter than three bytes are left alone: too short to tell from
// ordinary text.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace qv
