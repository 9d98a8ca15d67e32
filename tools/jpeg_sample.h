// Sample JPEG images for tests and benchmarks: photo-like scenes made from
// a seed, and what a decoder sees in an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::camera::testing {

using Bytes = std::vector<std::uint8_t>;

struct Scene {
  int width = 640, height = 480;
  int components = 3;  // 1 greyscale, 3 colour, 4 CMYK
  int quality = 90;
  bool progressive = false;
  int detail = 40;  // amount of fine, photo-like texture (0 smooth, 255 noise)
  unsigned seed = 1;
};
// A JPEG of a photo-like scene: gradients, shapes and texture.
Bytes MakeJpeg(const Scene& scene);

// What a decoder sees in an image: size, colour components, whether it is
// progressive, and the quality its first quantisation table was made with
// (0 when it matches none of 1 to 100).
struct JpegInfo {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  bool progressive = false;
  int quality = 0;
};
JpegInfo Inspect(const Bytes& jpeg);

// The reduction under `limit` done plainly with libjpeg: decoded once to the
// encoder's colour space (YCbCr, greyscale or CMYK), then a binary search over
// qualities 1 to 95 of whole encodings with standard or optimised Huffman
// tables. The highest quality's encoding under the limit; empty when none is.
Bytes PlainReduction(const Bytes& jpeg, std::size_t limit, bool optimise);

// The samples a decoder gets from an image, in its own colour space (YCbCr
// for colour); empty when the data is not a whole, valid JPEG.
struct Samples {
  int width = 0, height = 0, components = 0;
  std::vector<std::uint8_t> data;
};
Samples Decode(const Bytes& jpeg);
// Peak signal-to-noise ratio of `b` against `a` in dB (same size).
double Psnr(const Samples& a, const Samples& b);

// The same image with a frame header that claims another size (as a hostile
// camera's may), padded with comment segments to at least `padTo` bytes.
Bytes ClaimSize(Bytes jpeg, int width, int height, std::size_t padTo = 0);

}  // namespace qv::camera::testing
