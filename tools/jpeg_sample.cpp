#include "tools/jpeg_sample.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace qv::camera::testing {

namespace {

struct Trap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void Jump(j_common_ptr c) { std::longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1); }

// A small deterministic generator for texture.
struct Lcg {
  std::uint32_t s;
  int next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<int>((s >> 24) & 0xFF);
  }
};

void MemDest(j_compress_ptr c, unsigned char** buf, unsigned long* size) { jpeg_mem_dest(c, buf, size); }

// One plain encoding of `img` at `quality` into `out`; false on error.
bool Encode(const Samples& img, J_COLOR_SPACE space, int quality, bool progressive, bool optimise, Bytes& out) {
  jpeg_compress_struct c;
  Trap trap;
  c.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = Jump;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    return false;
  }
  jpeg_create_compress(&c);
  MemDest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(img.width);
  c.image_height = static_cast<JDIMENSION>(img.height);
  c.input_components = img.components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = optimise ? TRUE : FALSE;
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(img.data.data()) + stride * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  out.assign(buf, buf + size);
  std::free(buf);
  return true;
}

}  // namespace

Bytes MakeJpeg(const Scene& scene) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(scene.width) * scene.height * scene.components);
  Lcg rng{scene.seed};
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      const double fx = static_cast<double>(x) / scene.width, fy = static_cast<double>(y) / scene.height;
      // Sky-to-ground gradient, a few soft shapes, and texture.
      const bool disc = std::hypot(fx - 0.6, fy - 0.4) < 0.2;
      const bool box = fx > 0.1 && fx < 0.35 && fy > 0.55 && fy < 0.9;
      for (int c = 0; c < scene.components; ++c) {
        double v = 60 + 140 * fy + 30 * std::sin(fx * 9 + c) + (disc ? 50 : 0) - (box ? 70 : 0);
        v += (rng.next() - 128) * scene.detail / 255.0;
        pixels[(static_cast<std::size_t>(y) * scene.width + x) * scene.components + c] =
            static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  const Samples img{scene.width, scene.height, scene.components, std::move(pixels)};
  const J_COLOR_SPACE space = scene.components == 1 ? JCS_GRAYSCALE : scene.components == 4 ? JCS_CMYK : JCS_RGB;
  Bytes out;
  if (!Encode(img, space, scene.quality, scene.progressive, false, out)) throw std::runtime_error("cannot make a JPEG");
  return out;
}

namespace {
// The quality whose scaled standard luminance table `table` is; 0 for none.
int QualityOf(const UINT16* table) {
  static const unsigned kStd[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,
                                    58, 60, 55, 14, 13, 16, 24,  40,  57,  69, 56, 14, 17,
                                    22, 29, 51, 87, 80, 62, 18,  22,  37,  56, 68, 109, 103,
                                    77, 24, 35, 55, 64, 81, 104, 113, 92,  49, 64, 78, 87,
                                    103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  for (int quality = 1; quality <= 100; ++quality) {
    const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    bool same = true;
    for (int k = 0; k < 64 && same; ++k) {
      const long v = std::clamp<long>((kStd[k] * scale + 50) / 100, 1, 255);
      same = static_cast<long>(table[k]) == v;
    }
    if (same) return quality;
  }
  return 0;
}
}  // namespace

namespace {
// Opens `jpeg`, reads its header and hands the decoder to fn, which may go
// on decoding; then lets it go. False on any error on the way, and with
// `strict` on any warning too.
template <class F>
bool WithDecoder(const Bytes& jpeg, bool strict, F&& fn) {
  jpeg_decompress_struct d;
  Trap trap;
  d.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = Jump;
  if (strict) {
    trap.mgr.emit_message = [](j_common_ptr c, int level) {
      if (level < 0) Jump(c);
    };
  }
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  fn(d);
  jpeg_destroy_decompress(&d);
  return true;
}

// Reads the header into `info` and the first quantisation table into
// `table` (all zero when there is none); false when it is no JPEG.
bool ReadHeader(const Bytes& jpeg, JpegInfo& info, UINT16 (&table)[64]) {
  return WithDecoder(jpeg, false, [&](jpeg_decompress_struct& d) {
    info.width = static_cast<int>(d.image_width);
    info.height = static_cast<int>(d.image_height);
    info.components = d.num_components;
    info.progressive = d.progressive_mode;
    if (const JQUANT_TBL* q = d.quant_tbl_ptrs[0]) std::copy(q->quantval, q->quantval + 64, table);
  });
}
}  // namespace

JpegInfo Inspect(const Bytes& jpeg) {
  JpegInfo info;
  UINT16 table[64] = {};
  if (!ReadHeader(jpeg, info, table)) return JpegInfo{};
  info.ok = true;
  info.quality = QualityOf(table);
  return info;
}

Bytes ClaimSize(Bytes jpeg, int width, int height, std::size_t padTo) {
  // Segments after SOI: marker, two length bytes (counting themselves), data.
  for (std::size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    if (marker >= 0xC0 && marker <= 0xC2 && at + 9 <= jpeg.size()) {
      jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(height);
      jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(width);
      break;
    }
    at += 2 + length;
  }
  // Comment segments right after SOI, as many as it takes.
  Bytes padding;
  while (jpeg.size() + padding.size() < padTo) {
    const std::size_t n = 65533;
    padding.insert(padding.end(), {0xFF, 0xFE, static_cast<std::uint8_t>((n + 2) >> 8),
                                   static_cast<std::uint8_t>(n + 2)});
    padding.insert(padding.end(), n, 'c');
  }
  jpeg.insert(jpeg.begin() + 2, padding.begin(), padding.end());
  return jpeg;
}

namespace {

// Decodes `jpeg` into `out` in the encoder's colour space; false on any
// error or warning.
bool DecodeInto(const Bytes& jpeg, Samples& out, J_COLOR_SPACE& space) {
  return WithDecoder(jpeg, true, [&](jpeg_decompress_struct& d) {
    d.out_color_space = d.jpeg_color_space == JCS_GRAYSCALE                             ? JCS_GRAYSCALE
                        : (d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK) ? JCS_CMYK
                                                                                            : JCS_YCbCr;
    space = d.out_color_space;
    jpeg_start_decompress(&d);
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.components = d.output_components;
    const std::size_t stride = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.components);
    out.data.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = out.data.data() + stride * d.output_scanline;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
  });
}

}  // namespace

Samples Decode(const Bytes& jpeg) {
  Samples s;
  J_COLOR_SPACE space;
  if (!DecodeInto(jpeg, s, space)) return {};
  return s;
}

double Psnr(const Samples& a, const Samples& b) {
  if (a.data.size() != b.data.size() || a.data.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    const double d = static_cast<double>(a.data[i]) - static_cast<double>(b.data[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.data.size()) / sum);
}

Bytes PlainReduction(const Bytes& jpeg, std::size_t limit, bool optimise) {
  Samples img;
  J_COLOR_SPACE space;
  if (!DecodeInto(jpeg, img, space)) return {};
  Bytes best, trial;
  int lo = 1, hi = 95;
  while (lo <= hi) {
    const int quality = (lo + hi) / 2;
    if (!Encode(img, space, quality, false, optimise, trial)) return {};
    if (trial.size() < limit) {
      best.swap(trial);
      lo = quality + 1;
    } else {
      hi = quality - 1;
    }
  }
  return best;
}

}  // namespace qv::camera::testing
