// The arithmetic behind the JPEG reduction, on its own: the measurement of a
// quality must not depend on how the work is split between threads.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera/jpeg_coding.h"
#include "tools/jpeg_sample.h"

namespace qv::camera::coding {
namespace {

using testing::Samples;

// The coefficients of `img`, fed one MCU row at a time with the edges
// extended, as the decoder does.
Coefficients Transform(const Samples& img) {
  Coefficients coef(MakeLayout(img.width, img.height, img.components));
  const Layout& l = coef.layout();
  const std::size_t comps = static_cast<std::size_t>(img.components);
  const std::size_t width = static_cast<std::size_t>(img.width), padded = static_cast<std::size_t>(l.paddedWidth());
  const std::size_t stride = padded * comps;
  std::vector<std::uint8_t> band(stride * static_cast<std::size_t>(l.bandRows()));
  for (int row = 0; row < l.mcuRows; ++row) {
    for (int y = 0; y < l.bandRows(); ++y) {
      const int from = std::min(img.height - 1, row * l.bandRows() + y);
      std::uint8_t* line = band.data() + stride * static_cast<std::size_t>(y);
      std::copy_n(img.data.data() + width * comps * static_cast<std::size_t>(from), width * comps, line);
      for (std::size_t x = width; x < padded; ++x) std::copy_n(line + (width - 1) * comps, comps, line + x * comps);
    }
    coef.AddBand(row, band.data(), stride);
  }
  return coef;
}

TEST(JpegCoding, AMeasurementIsTheSameHoweverTheWorkIsSplit) {
  // Runs of MCU rows are counted apart and joined: the DC predictions, the
  // frequencies and the 0xFF bytes that straddle two runs all cross the
  // joins. Odd sides give dummy blocks at the right and bottom.
  const struct {
    const char* name;
    testing::Scene scene;
  } cases[] = {
      {"colour", {.width = 1021, .height = 777, .quality = 95, .detail = 90}},
      {"greyscale", {.width = 999, .height = 613, .components = 1, .quality = 95, .detail = 120}},
      {"CMYK", {.width = 500, .height = 389, .components = 4, .quality = 95, .detail = 60}},
  };
  QuantTables flat{};
  for (auto& table : flat) table.fill(6);
  for (const auto& c : cases) {
    const Samples img = testing::Decode(testing::MakeJpeg(c.scene));
    ASSERT_FALSE(img.data.empty()) << c.name;
    Coefficients coef = Transform(img);
    const Quantiser quant(flat);
    const Trial one = coef.Measure(quant, std::size_t{1} << 30, 1);
    ASSERT_TRUE(one.fits) << c.name;
    for (const int threads : {2, 3, 7, 8}) {
      const Trial many = coef.Measure(quant, std::size_t{1} << 30, threads);
      EXPECT_EQ(many.bytes, one.bytes) << c.name << ", " << threads << " threads";
      for (int t = 0; t < coef.layout().tables; ++t) {
        EXPECT_EQ(many.dc[t].bits, one.dc[t].bits) << c.name;
        EXPECT_EQ(many.ac[t].values, one.ac[t].values) << c.name;
      }
    }
    // A limit at the size itself is not met; one byte more is.
    EXPECT_FALSE(coef.Measure(quant, one.bytes, 3).fits) << c.name;
    EXPECT_TRUE(coef.Measure(quant, one.bytes + 1, 3).fits) << c.name;
  }
}

}  // namespace
}  // namespace qv::camera::coding
