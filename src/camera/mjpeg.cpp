/*
 * Parses a multipart/x-mixed-replace stream, the form MJPEG cameras send, to pull out its first
 * JPEG part. The free functions read the stream's Content-Type: whether it is that multipart type,
 * and which boundary it names. The reader is fed bytes as they arrive. Each Feed appends to one
 * buffer and runs a state machine of preamble, part head and body, which consumes what it can and
 * returns false until a JPEG body is whole. A body ends at its Content-Length when one is given,
 * and otherwise at the next delimiter line. Parts that are not JPEG are dropped, and caps on part
 * and head sizes turn endless input into errors.
 */
#include "camera/mjpeg.h"

#include <algorithm>

namespace qv::camera {

namespace {

// The most bytes of one part's head (its header lines).
constexpr std::size_t kMaxPartHead = 16 * 1024;

// Lowers ASCII letters only and ignores the locale, which is all that header names and media types
// need.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A carriage return is stripped only at the back, so a line split at its line feed loses the CR of
// its CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The media type of a content type: before any parameter, lower case.
std::string MediaType(std::string_view contentType) {
  // When there is no ';', find returns npos and substr keeps the whole string.
  return LowerText(Trim(contentType.substr(0, contentType.find(';'))));
}

}  // namespace

bool IsMjpeg(std::string_view contentType) { return MediaType(contentType) == "multipart/x-mixed-replace"; }

std::string BoundaryOf(std::string_view contentType) {
  std::size_t at = contentType.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = contentType.substr(at + 1);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return "";
    const std::string name = LowerText(Trim(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string value;
    std::size_t next;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      next = rest.find(';', i);
    } else {
      next = rest.find(';');
      value = std::string(Trim(rest.substr(0, next)));
    }
    if (name == "boundary") return value;
    // rest is a suffix of contentType, so its offset is the size difference. For
    // "multipart/x-mixed-replace; a=1; boundary=x" (42 bytes), after "a" rest is "1; boundary=x"
    // (13 bytes) and next is 1, so at is 42 − 13 + 1 = 30, the second ';'.
    at = next == std::string_view::npos ? next : contentType.size() - rest.size() + next;
  }
  return "";
}

MjpegReader::MjpegReader(std::string boundary, std::size_t maxPart)
    : boundary_(std::move(boundary)), maxPart_(maxPart) {}

std::size_t MjpegReader::FindDelimiter(std::size_t from, std::size_t* length) const {
  // The delimiter is "--" and the boundary on a line of its own; many
  // cameras announce a boundary that already begins with "--" and write it
  // as it is, so that line counts as well.
  std::size_t best = std::string::npos;
  auto consider = [&](const std::string& marker) {
    for (std::size_t at = buf_.find(marker, from); at != std::string::npos && at < best;
         at = buf_.find(marker, at + 1)) {
      // A delimiter must start a line: either at the buffer's start or right after a line feed.
      if (at != 0 && buf_[at - 1] != '\n') continue;
      const std::size_t end = buf_.find('\n', at + marker.size());
      if (end == std::string::npos) {
        // Not whole yet, unless what follows already shows it is no delimiter.
        std::string_view tail = std::string_view(buf_).substr(at + marker.size());
        // More than 64 bytes with no line end can't be a delimiter's tail, so the search moves on.
        // A shorter tail makes it stop and wait for more data.
        if (tail.size() > 64) continue;
        return;
      }
      std::string_view tail = Trim(std::string_view(buf_).substr(at + marker.size(), end - at - marker.size()));
      // Only trailing blanks, or "--" for the closing delimiter, may follow the marker.
      if (!tail.empty() && tail != "--") continue;
      best = at;
      *length = end + 1 - at;
      return;
    }
  };
  consider("--" + boundary_);
  if (boundary_.size() > 2 && boundary_.compare(0, 2, "--") == 0) consider(boundary_);
  return best;
}

Result<bool> MjpegReader::Feed(std::string_view data) {
  // Once a JPEG is taken, further data is ignored and true is returned again.
  if (done_) return {true, Error()};
  buf_.append(data.data(), data.size());
  return Step();
}

Result<bool> MjpegReader::Step() {
  // Bytes at the buffer's end that are searched again on the next call, so a delimiter split
  // across two reads is still found.
  const std::size_t margin = boundary_.size() + 72;  // a delimiter line cut by a read
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        std::size_t length = 0;
        const std::size_t at = FindDelimiter(scan_, &length);
        if (at == std::string::npos) {
          // For example, with boundary "frame" the margin is 77, and a 1000-byte buffer with no
          // delimiter resumes the search at 923.
          scan_ = buf_.size() > margin ? buf_.size() - margin : 0;
          if (buf_.size() > maxPart_ + margin) {
            return {false, Error::New("MJPEG stream has no part boundary in its first " +
                                      std::to_string(maxPart_) + " bytes")};
          }
          return {false, Error()};
        }
        buf_.erase(0, at + length);
        state_ = State::kHeaders;
        scan_ = 0;
        length_.reset();
        // A part with no Content-Type is taken as JPEG.
        jpeg_ = true;
        break;
      }
      case State::kHeaders: {
        const std::size_t end = buf_.find('\n');
        if (end == std::string::npos) {
          if (buf_.size() > kMaxPartHead) {
            return {false, Error::New("MJPEG part head is longer than " + std::to_string(kMaxPartHead) + " bytes")};
          }
          return {false, Error()};
        }
        const std::string line(Trim(std::string_view(buf_).substr(0, end)));
        buf_.erase(0, end + 1);
        if (line.empty()) {
          state_ = State::kBody;
          // Keeps the body's search off offset 0, so at − 1 below can't wrap.
          scan_ = 1;
          break;
        }
        const std::size_t colon = line.find(':');
        // Head lines without a colon are skipped.
        if (colon == std::string::npos) break;
        const std::string name = LowerText(Trim(std::string_view(line).substr(0, colon)));
        const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
        if (name == "content-type") {
          jpeg_ = MediaType(value) == "image/jpeg";
        } else if (name == "content-length") {
          std::size_t n = 0;
          bool digits = !value.empty();
          for (char c : value) {
            if (c < '0' || c > '9') {
              digits = false;
              break;
            }
            // Stopping here leaves n above maxPart_ with digits still true, so the size error
            // follows.
            if (n > maxPart_) break;  // too large already: no overflow
            n = n * 10 + static_cast<std::size_t>(c - '0');
          }
          if (!digits) return {false, Error::New("MJPEG part has a bad Content-Length")};
          if (n > maxPart_) {
            return {false, Error::New("MJPEG part is larger than " + std::to_string(maxPart_) + " bytes")};
          }
          length_ = n;
        }
        break;
      }
      case State::kBody: {
        if (length_) {
          if (buf_.size() < *length_) return {false, Error()};
          if (jpeg_) {
            // Only the first n bytes are taken. Whatever follows them stays in buf_.
            image_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*length_));
            done_ = true;
            return {true, Error()};
          }
          buf_.erase(0, *length_);
          // After a skipped part of known length, the preamble search passes over its trailing
          // line end to find the next delimiter.
          state_ = State::kPreamble;
          scan_ = 0;
          break;
        }
        std::size_t length = 0;
        // A delimiter inside the part begins after a line end that belongs
        // to it; the earliest candidate is one byte in.
        const std::size_t at = FindDelimiter(scan_, &length);
        if (at == std::string::npos) {
          scan_ = std::max<std::size_t>(1, buf_.size() > margin ? buf_.size() - margin : 0);
          if (buf_.size() > maxPart_ + margin) {
            return {false, Error::New("MJPEG part is larger than " + std::to_string(maxPart_) + " bytes")};
          }
          return {false, Error()};
        }
        std::size_t end = at - 1;  // the line feed before the delimiter
        // For a body ending "\xFF\xD9\r\n--frame", end first points at the line feed and then at
        // the CR, so neither byte is kept.
        if (end > 0 && buf_[end - 1] == '\r') --end;
        if (end > maxPart_) {
          return {false, Error::New("MJPEG part is larger than " + std::to_string(maxPart_) + " bytes")};
        }
        if (jpeg_) {
          image_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end));
          done_ = true;
          return {true, Error()};
        }
        // The delimiter line is consumed here, so the next part's head follows directly.
        buf_.erase(0, at + length);
        state_ = State::kHeaders;
        length_.reset();
        jpeg_ = true;
        break;
      }
    }
  }
}

}  // namespace qv::camera
