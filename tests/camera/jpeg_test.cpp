// Keeping snapshots under 200 KB, on images made here.
#include <gtest/gtest.h>

#include "camera/camera_fixture.h"
#include "camera/jpeg.h"

namespace qv::camera {
namespace {

using namespace testing;

TEST(CompressUnder200KB, SmallInputsPassUntouchedLargeOnesAreReencoded) {
  // Up to the limit nothing is looked at, JPEG or not.
  const Bytes exact(204800, 'x');
  auto r = compressUnder200KB(exact);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, exact);
  r = compressUnder200KB(Bytes(204801, 'x'));
  EXPECT_EQ(r.error.message(), "decoding JPEG data: Not a JPEG file: starts with 0x78 0x78");
  EXPECT_TRUE(r.value.empty());

  const struct {
    const char* name;
    Scene scene;
  } cases[] = {
      {"colour", {.width = 1920, .height = 1080, .quality = 98, .detail = 60}},
      {"greyscale stays greyscale", {.width = 2400, .height = 1600, .components = 1, .quality = 98,
                                     .detail = 80}},
      {"progressive in, baseline out", {.width = 1920, .height = 1080, .quality = 97,
                                        .progressive = true, .detail = 60}},
      {"CMYK keeps its four components", {.width = 1200, .height = 900, .components = 4,
                                          .quality = 95, .detail = 60}},
      {"a 12 MP photo is within the decoding limits", {.width = 4000, .height = 3000, .quality = 92,
                                                       .detail = 40}},
  };
  for (const auto& c : cases) {
    const Bytes in = MakeJpeg(c.scene);
    ASSERT_GT(in.size(), kImageLimit) << c.name;
    auto out = compressUnder200KB(in);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error.message();
    EXPECT_LT(out.value.size(), kImageLimit) << c.name;
    const JpegInfo info = Inspect(out.value);
    ASSERT_TRUE(info.ok) << c.name;
    EXPECT_EQ(info.width, c.scene.width) << c.name;
    EXPECT_EQ(info.height, c.scene.height) << c.name;
    EXPECT_EQ(info.components, c.scene.components) << c.name;
    EXPECT_FALSE(info.progressive) << c.name;
    EXPECT_GE(info.quality, 1) << c.name;
    EXPECT_LE(info.quality, 95) << c.name;
  }
}

TEST(CompressUnder200KB, HighestFittingQualityAndNeverAbove95) {
  // A smooth image, made large by a quality of 100: it fits at every
  // quality, so the search ends at 95.
  const Bytes smooth = MakeJpeg({.width = 1600, .height = 1200, .quality = 100, .detail = 0});
  ASSERT_GT(smooth.size(), kImageLimit);
  auto r = compressUnder200KB(smooth);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(Inspect(r.value).quality, 95);

  // The quality found is the highest whose encoding fits: one step up does not.
  const Bytes busy = MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60});
  r = compressUnder200KB(busy);
  ASSERT_TRUE(r.ok()) << r.error.message();
  const int q = Inspect(r.value).quality;
  ASSERT_GT(q, 1);
  ASSERT_LT(q, 95);
  auto above = compressUnder(busy, r.value.size() + 1);  // what the next quality would need
  EXPECT_EQ(Inspect(above.value).quality, q);
}

TEST(CompressUnder200KB, Failures) {
  Bytes cut = MakeJpeg({.width = 1920, .height = 1080, .quality = 98, .detail = 60});
  cut.resize(cut.size() * 2 / 3);
  ASSERT_GT(cut.size(), kImageLimit);
  auto r = compressUnder200KB(cut);
  EXPECT_EQ(r.error.message(), "decoding JPEG data: Premature end of JPEG file");

  // A header that claims more pixels than a snapshot may have is refused
  // before any pixel memory is taken (12.9 GB and 768 MB here).
  const Bytes small = MakeJpeg({.width = 64, .height = 48});
  for (const int side : {65500, 16000}) {
    r = compressUnder200KB(ClaimSize(small, side, side, 210000));
    const std::string n = std::to_string(side);
    EXPECT_EQ(r.error.message(), "decoding JPEG data: image of " + n + "x" + n +
                                     " pixels is larger than the 64000000 pixels a snapshot may have");
  }
  // Within the limit, a header that claims more than the data holds fails
  // when the data runs out.
  r = compressUnder200KB(ClaimSize(small, 8000, 8000, 210000));
  EXPECT_EQ(r.error.message(), "decoding JPEG data: Corrupt JPEG data: premature end of data segment");

  // Noise does not fit a small limit even at quality 1.
  const Bytes noise = MakeJpeg({.width = 1920, .height = 1080, .quality = 90, .detail = 255});
  r = compressUnder(noise, 20000);
  EXPECT_EQ(r.error.message(), "cannot compress image below 20000 bytes");
  EXPECT_TRUE(r.value.empty());
}

}  // namespace
}  // namespace qv::camera
