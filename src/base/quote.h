// Double-quoted text with backslash escapes, the form our logs and messages
// use to show data that may hold control bytes or invalid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Whether a character is printable; spaces and separators outside ASCII are not.
bool IsPrintable(char32_t cp);
// Whether a log key or value must be quoted.
bool NeedsQuoting(std::string_view s);
// The text in double quotes: \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and invalid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters.
std::string Quote(std::string_view s);

}  // namespace qv
