// The arithmetic of a baseline JPEG encoding, done once per image and cheaply
// per quality: the image is transformed (forward DCT) once at the encoding's
// sampling, and a quality is then tried by quantising those coefficients and
// counting what its optimised Huffman coding would take, to the byte (0xFF
// stuffing included), without writing anything. The library writes only the
// encoding that is kept, from the same quantised coefficients and with the
// Huffman tables worked out here, so that its size is the one predicted.
//
// The layout is libjpeg's for a baseline encoding after jpeg_set_defaults():
// colour is YCbCr 4:2:0 (luminance tables 0, chrominance tables 1), greyscale
// one component, CMYK four components at full resolution (tables 0); one
// interleaved scan; blocks outside the image at the right and bottom edges of
// the last MCUs are dummies with no AC and the DC of the block before them.
// Pixels beyond the image's edges repeat its last column and row; 4:2:0
// chrominance is the mean of each 2×2 square with the library's alternating
// rounding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.h"

namespace qv::camera::coding {

// Natural (row-major) index of the k-th coefficient in zigzag order.
extern const std::array<std::uint8_t, 64> kZigzag;

struct Component {
  int h = 1, v = 1;  // sampling factors
  int table = 0;     // quantisation and Huffman table number
  int widthInBlocks = 0, heightInBlocks = 0;
};

struct Layout {
  int width = 0, height = 0;
  std::vector<Component> comps;
  int maxH = 1, maxV = 1;
  int mcusPerRow = 0, mcuRows = 0;
  int tables = 1;  // quantisation (and Huffman) tables in use: 1 or 2
  // For each block of an MCU, in coding order: its component and its place
  // within the MCU (block row, block column).
  struct Slot {
    int comp, by, bx;
  };
  std::vector<Slot> slots;
  // Pixel rows of one MCU row, and the pixel columns the transform reads
  // (the image's width extended to whole blocks of every component).
  int bandRows() const { return 8 * maxV; }
  int paddedWidth() const;
  std::size_t blocksPerMcuRow() const { return slots.size() * static_cast<std::size_t>(mcusPerRow); }
  // Whether the block of `slot` in MCU (row, col) lies outside its component.
  bool Dummy(const Slot& slot, int row, int col) const;
  // Bytes of everything but the entropy-coded data and the Huffman tables'
  // symbol lists.
  std::size_t FixedBytes() const;
};

// The layout of an encoding of `components` (1 greyscale, 3 YCbCr, 4 CMYK).
Layout MakeLayout(int width, int height, int components);

// Quantisation tables in natural order, as the library made them for one
// quality.
using QuantTables = std::array<std::array<std::uint16_t, 64>, 2>;

// Divides by a quality's quantisation tables (rounding halves away from
// zero); the same arithmetic for measuring and for the encoding kept.
struct Quantiser {
  explicit Quantiser(const QuantTables& tables);
  std::array<std::array<float, 64>, 2> reciprocal;  // zigzag order
};

// Huffman tables in the library's form: counts of codes of each length (1 to
// 16) and the symbols in code order.
struct HuffTable {
  std::array<std::uint8_t, 17> bits{};
  std::array<std::uint8_t, 256> values{};
  int count = 0;
};

struct Trial {
  std::size_t bytes = 0;  // the whole file's size
  bool fits = false;      // bytes < the limit asked about
  // DC then AC table of each table number in use.
  std::array<HuffTable, 2> dc, ac;
};

// The image's coefficients: per MCU row, its blocks in coding order, each 64
// coefficients in zigzag order at 16 times the DCT's value.
class Coefficients {
 public:
  // Sets the memory aside (std::bad_alloc when there is none); it is taken
  // only as bands are added.
  explicit Coefficients(const Layout& layout);
  Coefficients(Coefficients&&) noexcept;
  ~Coefficients();
  const Layout& layout() const { return layout_; }

  // Transforms MCU row `row` from `band`: bandRows() rows of paddedWidth()
  // interleaved pixels of the layout's components, `stride` bytes apart
  // (edges already extended). Allocates nothing; one thread at a time.
  void AddBand(int row, const std::uint8_t* band, std::size_t stride);

  // What an encoding with `quant` would take, and its Huffman tables; exact
  // only when it fits under `limit` (otherwise a lower bound). Spreads the
  // work over `threads` threads when it is worth it. std::bad_alloc when
  // there is no memory for the count.
  Trial Measure(const Quantiser& quant, std::size_t limit, int threads);

  // Block `index` (coding order) of MCU row `row`, quantised with `quant`,
  // in natural order.
  void Quantised(int row, std::size_t index, const Quantiser& quant, std::int16_t* out) const;

 private:
  struct Tally;
  const std::int16_t* Row(int row) const { return data_ + static_cast<std::size_t>(row) * rowSize_; }

  Layout layout_;
  std::size_t rowSize_;
  memory::Buffer buffer_;
  std::int16_t* data_;
  std::vector<Tally> tallies_;  // kept from one measurement to the next
  std::vector<std::vector<std::uint8_t>> planes_;  // one band of each component
};

}  // namespace qv::camera::coding
