// The codec is libjpeg-turbo through the libjpeg API. Colour images are
// decoded straight to YCbCr, the encoder's own colour space, so neither side
// converts colours; greyscale stays greyscale and CMYK stays CMYK. Trials use
// optimised Huffman tables (still baseline) and 4:2:0 subsampling, which
// jpeg_set_defaults() chooses for YCbCr.
//
// libjpeg reports errors through a handler that must not return; ours jumps
// back (longjmp) to the call that began the work. The functions that set the
// jump point create no C++ objects after it, so the jump skips no destructor,
// and no C++ exception ever crosses libjpeg: an allocation of ours that fails
// becomes libjpeg's own out-of-memory error.
//
// The image's size comes from its header, which a camera controls: it is
// checked against kMaxPixels before any pixel memory is taken, libjpeg's own
// memory is capped, and the pixel buffer grows only as rows are decoded.
#include "camera/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace qv::camera {

namespace {

struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void Fail(j_common_ptr c) {
  auto* trap = reinterpret_cast<ErrorTrap*>(c->err);
  (*c->err->format_message)(c, trap->message);
  std::longjmp(trap->jump, 1);
}

// Warnings are failures too (truncated or corrupt data), except stray bytes
// between segments, which cameras often leave and which harm nothing.
void Message(j_common_ptr c, int level) {
  if (level == -1 && c->err->msg_code != JWRN_EXTRANEOUS_DATA) Fail(c);
}

[[noreturn]] void OutOfMemory(j_common_ptr c) {
  c->err->msg_code = JERR_OUT_OF_MEMORY;
  c->err->msg_parm.i[0] = 0;
  Fail(c);
}

// Resizes (or only reserves) `v` without letting an exception reach
// libjpeg: a failed allocation becomes libjpeg's own out-of-memory error,
// raised once the exception is over.
void Allocate(j_common_ptr c, Bytes& v, std::size_t n, bool reserveOnly = false) {
  bool ok = true;
  try {
    if (reserveOnly) {
      v.reserve(n);
    } else {
      v.resize(n);
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) OutOfMemory(c);
}

void Trap(ErrorTrap& trap) {
  jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = Fail;
  trap.mgr.emit_message = Message;
  trap.message[0] = '\0';
}

struct Image {
  JDIMENSION width = 0, height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  Bytes pixels;
};

Error Decode(const Bytes& data, Image& img) {
  jpeg_decompress_struct d;
  ErrorTrap trap;
  Trap(trap);
  d.err = &trap.mgr;
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&d);
    return Error::New(trap.message);
  }
  jpeg_create_decompress(&d);
  d.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d, TRUE);
  if (std::uint64_t{d.image_width} * d.image_height > kMaxPixels) {
    std::snprintf(trap.message, sizeof trap.message,
                  "image of %ux%u pixels is larger than the %llu pixels a snapshot may have",
                  static_cast<unsigned>(d.image_width), static_cast<unsigned>(d.image_height),
                  static_cast<unsigned long long>(kMaxPixels));
    jpeg_destroy_decompress(&d);
    return Error::New(trap.message);
  }
  switch (d.jpeg_color_space) {
    case JCS_GRAYSCALE: d.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: d.out_color_space = JCS_CMYK; break;
    default: d.out_color_space = JCS_YCbCr; break;
  }
  jpeg_start_decompress(&d);
  img.width = d.output_width;
  img.height = d.output_height;
  img.components = d.output_components;
  img.space = d.out_color_space;
  const std::size_t stride = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.components);
  // Room for the whole image is set aside, but rows are only filled (and the
  // memory only touched) as the data delivers them.
  Allocate(reinterpret_cast<j_common_ptr>(&d), img.pixels, stride * img.height, true);
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[16];
    const JDIMENSION n = std::min<JDIMENSION>(16, d.output_height - d.output_scanline);
    Allocate(reinterpret_cast<j_common_ptr>(&d), img.pixels, stride * (d.output_scanline + n));
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = img.pixels.data() + stride * (d.output_scanline + i);
    jpeg_read_scanlines(&d, rows, n);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return Error();
}

// Writes into a byte vector that keeps its storage from one trial to the next.
struct VectorDest {
  jpeg_destination_mgr mgr;
  Bytes* out;

  static void Init(j_compress_ptr c) {
    auto* self = reinterpret_cast<VectorDest*>(c->dest);
    Allocate(reinterpret_cast<j_common_ptr>(c), *self->out,
             std::max<std::size_t>(self->out->capacity(), 64 * 1024));
    self->mgr.next_output_byte = self->out->data();
    self->mgr.free_in_buffer = self->out->size();
  }
  static boolean Grow(j_compress_ptr c) {
    auto* self = reinterpret_cast<VectorDest*>(c->dest);
    const std::size_t used = self->out->size();
    Allocate(reinterpret_cast<j_common_ptr>(c), *self->out, used * 2);
    self->mgr.next_output_byte = self->out->data() + used;
    self->mgr.free_in_buffer = self->out->size() - used;
    return TRUE;
  }
  static void Term(j_compress_ptr c) {
    auto* self = reinterpret_cast<VectorDest*>(c->dest);
    self->out->resize(self->out->size() - self->mgr.free_in_buffer);
  }
};

Error Encode(const Image& img, int quality, Bytes& out) {
  jpeg_compress_struct c;
  ErrorTrap trap;
  Trap(trap);
  c.err = &trap.mgr;
  VectorDest dest{{}, &out};
  dest.mgr.init_destination = VectorDest::Init;
  dest.mgr.empty_output_buffer = VectorDest::Grow;
  dest.mgr.term_destination = VectorDest::Term;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&c);
    return Error::New(trap.message);
  }
  jpeg_create_compress(&c);
  c.mem->max_memory_to_use = kMaxDecoderMemory;
  c.dest = &dest.mgr;
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = img.components;
  c.in_color_space = img.space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = TRUE;
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[16];
    const JDIMENSION n = std::min<JDIMENSION>(16, c.image_height - c.next_scanline);
    for (JDIMENSION i = 0; i < n; ++i) {
      rows[i] = const_cast<JSAMPLE*>(img.pixels.data() + stride * (c.next_scanline + i));
    }
    jpeg_write_scanlines(&c, rows, n);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return Error();
}

// The highest quality whose encoding is under `limit`.
Result<Bytes> Search(const Bytes& jpegData, std::size_t limit) {
  Image img;
  if (Error e = Decode(jpegData, img)) return {{}, Error::Wrap("decoding JPEG data", e)};
  Bytes buf, best;
  int lo = 1, hi = 95;
  while (lo <= hi) {
    const int quality = (lo + hi) / 2;
    buf.clear();
    if (Error e = Encode(img, quality, buf)) {
      return {{}, Error::Wrap("encoding JPEG data during compression", e)};
    }
    if (buf.size() < limit) {
      best.assign(buf.begin(), buf.end());
      lo = quality + 1;
    } else {
      hi = quality - 1;
    }
  }
  if (best.empty()) {
    return {{}, Error::New("cannot compress image below " + std::to_string(limit) + " bytes")};
  }
  return {std::move(best), Error()};
}

}  // namespace

Result<Bytes> compressUnder200KB(Bytes jpegData) { return compressUnder(std::move(jpegData), kImageLimit); }

Result<Bytes> compressUnder(Bytes jpegData, std::size_t limit) {
  if (jpegData.size() <= limit) return {std::move(jpegData), Error()};
  try {
    return Search(jpegData, limit);
  } catch (const std::bad_alloc&) {
    return {{}, Error::New("reducing JPEG data: out of memory")};
  }
}

}  // namespace qv::camera
