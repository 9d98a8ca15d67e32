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

// Images for the reduction's own arithmetic: sides that are not whole blocks
// or MCUs (dummy blocks at the right and bottom), greyscale, CMYK,
// progressive, a strip, smooth and noisy.
const struct {
  const char* name;
  Scene scene;
  std::size_t limit;  // for the exact-size test
} kVaried[] = {
    {"colour, 1366x767", {.width = 1366, .height = 767, .quality = 95, .detail = 60, .seed = 3}, kImageLimit},
    {"greyscale, 1001x999", {.width = 1001, .height = 999, .components = 1, .quality = 97, .detail = 80, .seed = 4},
     60000},
    {"CMYK", {.width = 1200, .height = 900, .components = 4, .quality = 95, .detail = 60, .seed = 5}, kImageLimit},
    {"progressive, 641x481", {.width = 641, .height = 481, .quality = 100, .progressive = true, .detail = 40, .seed = 6},
     60000},
    {"a 333x2001 strip", {.width = 333, .height = 2001, .quality = 99, .detail = 90, .seed = 8}, kImageLimit},
    {"noise", {.width = 1280, .height = 720, .quality = 98, .detail = 255, .seed = 9}, 60000},
    {"smooth", {.width = 1920, .height = 1080, .quality = 95, .detail = 10, .seed = 10}, kImageLimit},
};

TEST(CompressUnder200KB, TheSizeMeasuredIsTheSizeWritten) {
  // Qualities are judged by the size their encoding would have, measured
  // without writing it. One byte off either way shows here: an encoding of
  // S bytes is chosen under a limit of S + 1 and not under S.
  for (const auto& c : kVaried) {
    const Bytes in = MakeJpeg(c.scene);
    auto r = compressUnder(in, c.limit);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error.message();
    const std::size_t size = r.value.size();
    const int quality = Inspect(r.value).quality;
    EXPECT_FALSE(Decode(r.value).data.empty()) << c.name << ": not a valid JPEG";
    auto same = compressUnder(in, size + 1);
    ASSERT_TRUE(same.ok()) << c.name << ": " << same.error.message();
    EXPECT_EQ(same.value, r.value) << c.name << " under " << size + 1;
    auto lower = compressUnder(in, size);
    ASSERT_TRUE(lower.ok()) << c.name << ": " << lower.error.message();
    EXPECT_LT(Inspect(lower.value).quality, quality) << c.name << " under " << size;
    EXPECT_LT(lower.value.size(), size) << c.name;
  }
}

TEST(CompressUnder200KB, EveryQualityIsWrittenAtTheSizeMeasured) {
  // Beyond the qualities a search visits: at every quality, with the work
  // whole or split into runs (whose joins the DC predictions and stuffed
  // bytes cross), the size measured is the size libjpeg then writes. Small
  // odd sides: dummy blocks at the right and bottom edges.
  const struct {
    const char* name;
    Scene scene;
  } cases[] = {
      {"colour", {.width = 257, .height = 131, .quality = 97, .detail = 90, .seed = 21}},
      {"greyscale", {.width = 129, .height = 201, .components = 1, .quality = 97, .detail = 200, .seed = 22}},
      {"CMYK", {.width = 65, .height = 97, .components = 4, .quality = 97, .detail = 60, .seed = 23}},
      {"a colour strip", {.width = 33, .height = 400, .quality = 100, .detail = 255, .seed = 24}},
  };
  for (const auto& c : cases) {
    const Bytes in = MakeJpeg(c.scene);
    for (const int threads : {1, 3, 8}) {
      auto sizes = detail::MeasuredAndWritten(in, threads);
      ASSERT_TRUE(sizes.ok()) << c.name << ": " << sizes.error.message();
      for (std::size_t q = 0; q < sizes.value.size(); ++q) {
        EXPECT_EQ(sizes.value[q].first, sizes.value[q].second)
            << c.name << ", quality " << q + 1 << ", " << threads << " threads";
      }
    }
  }
  // The last byte, padded with ones, is 0xFF (and stuffed) in a few streams
  // in a thousand; tiny noisy images give thousands of endings.
  for (int seed = 1; seed <= 40; ++seed) {
    const Bytes in = MakeJpeg({.width = 8 + seed % 17, .height = 8 + seed % 5, .components = 1, .quality = 100,
                               .detail = 255, .seed = static_cast<unsigned>(seed)});
    auto sizes = detail::MeasuredAndWritten(in, 1);
    ASSERT_TRUE(sizes.ok()) << sizes.error.message();
    for (std::size_t q = 0; q < sizes.value.size(); ++q) {
      EXPECT_EQ(sizes.value[q].first, sizes.value[q].second) << "seed " << seed << ", quality " << q + 1;
    }
  }
}

TEST(CompressUnder200KB, AsFaithfulAsAPlainSearchWithTheLibrary) {
  // Beside the same search done plainly (libjpeg's own transform and
  // Huffman optimisation at every quality tried): the quality found is the
  // same, or one higher where the plain encoding of that quality lands just
  // over the limit (the transform here rounds less); the pixels differ by
  // rounding only, and are as close to the camera's image.
  for (const auto& c : kVaried) {
    const Bytes in = MakeJpeg(c.scene);
    auto ours = compressUnder200KB(in);
    ASSERT_TRUE(ours.ok()) << c.name << ": " << ours.error.message();
    const Bytes plain = PlainReduction(in, kImageLimit, true);
    ASSERT_FALSE(plain.empty()) << c.name;
    const int q = Inspect(ours.value).quality, plainQ = Inspect(plain).quality;
    EXPECT_GE(q, plainQ) << c.name;
    EXPECT_LE(q, plainQ + 1) << c.name;
    const Samples camera = Decode(in), mine = Decode(ours.value), theirs = Decode(plain);
    if (q == plainQ) {
      EXPECT_GE(Psnr(theirs, mine), 48.0) << c.name;
    }
    EXPECT_GE(Psnr(camera, mine), Psnr(camera, theirs) - 0.05) << c.name;
  }
}

}  // namespace
}  // namespace qv::camera
