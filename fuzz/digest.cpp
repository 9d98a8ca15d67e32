// WWW-Authenticate headers from a camera: the challenge parser and the
// choice of a Digest answer.
#include "camera/digest.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  (void)qv::camera::ParseChallenges(text);
  // Several headers: split at line breaks.
  std::vector<std::string> headers;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      headers.emplace_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  (void)qv::camera::ChooseDigest(headers);
  return 0;
}
