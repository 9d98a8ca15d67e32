// Taking one picture from an MJPEG stream (multipart/x-mixed-replace, a
// JPEG per part): the bytes arrive as the transfer delivers them, and the
// reader says when the first whole JPEG part is in, so that the transfer can
// end there. Parts with another content type are passed over. Holds one
// part at most; used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "camera/jpeg.h"

namespace qv::camera {

// Whether `contentType` is multipart/x-mixed-replace (any letter case, any
// parameters).
bool IsMjpeg(std::string_view contentType);

// The boundary parameter of a multipart content type, unquoted; empty when
// there is none.
std::string BoundaryOf(std::string_view contentType);

class MjpegReader {
 public:
  // `maxPart`: the most bytes a part (and the text before the first part)
  // may have.
  MjpegReader(std::string boundary, std::size_t maxPart);

  // Takes the next bytes of the body. True once a whole JPEG part is in
  // (Image() then holds it); an error for a part over the limit or a part
  // head that is not one.
  Result<bool> Feed(std::string_view data);
  // The first whole JPEG part, once Feed said true.
  Bytes& Image() { return image_; }
  // Whether a whole JPEG part is in.
  bool Done() const { return done_; }

 private:
  enum class State { kPreamble, kHeaders, kBody };
  // Works through what is buffered; true when a part is complete.
  Result<bool> Step();
  // Where the next delimiter line starts at or after `from`, and its length
  // up to and including its line end; npos when none is whole yet.
  std::size_t FindDelimiter(std::size_t from, std::size_t* length) const;

  std::string boundary_;
  std::size_t maxPart_;
  State state_ = State::kPreamble;
  std::string buf_;
  std::size_t scan_ = 0;  // where the search for a delimiter goes on
  std::optional<std::size_t> length_;  // of the current part, when announced
  bool jpeg_ = true;                   // the current part is image/jpeg
  bool done_ = false;
  Bytes image_;
};

}  // namespace qv::camera
