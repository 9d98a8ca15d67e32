// The codec is libjpeg-turbo through the libjpeg API. Colour images are
// decoded straight to YCbCr, the encoder's own colour space, so neither side
// converts colours; greyscale stays greyscale and CMYK stays CMYK. The
// encoding is baseline with optimised Huffman tables and 4:2:0 subsampling,
// which jpeg_set_defaults() chooses for YCbCr.
//
// The image is decoded and transformed once (jpeg_coding.h); each quality
// tried is only measured, and libjpeg writes the one kept from its quantised
// coefficients (jpeg_write_coefficients) with the Huffman tables measured.
//
// libjpeg reports errors through a handler that must not return; ours jumps
// back (longjmp) to the call that began the work. The functions that set the
// jump point create no C++ objects after it, so the jump skips no destructor,
// and no C++ exception ever crosses libjpeg: an allocation of ours that fails
// becomes libjpeg's own out-of-memory error.
//
// The image's size comes from its header, which a camera controls: it is
// checked against kMaxPixels before any pixel memory is taken, libjpeg's own
// memory is capped, and the coefficients grow only as rows are decoded.
#include "camera/jpeg.h"

#include "camera/jpeg_coding.h"
#include "camera/jpeg_library.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// Resizes `v` without letting an exception reach
// libjpeg: a failed allocation becomes libjpeg's own out-of-memory error,
// raised once the exception is over.
void Allocate(j_common_ptr c, Bytes& v, std::size_t n) {
  bool ok = true;
  try {
    v.resize(n);
  } catch (...) {
    ok = false;
  }
  if (!ok) OutOfMemory(c);
}

void Trap(const JpegApi& jpeg, ErrorTrap& trap) {
  jpeg.std_error(&trap.mgr);
  trap.mgr.error_exit = Fail;
  trap.mgr.emit_message = Message;
  trap.message[0] = '\0';
}

// Transforms bands of pixels on a thread of its own while the next ones are
// decoded: a ring of bands, filled by the decoding thread and emptied in
// order by the transform. Without a thread, each band is transformed as it
// is published.
class BandPipeline {
 public:
  // Bands in the ring: at most 16 rows of 65535 pixels of 4 bytes each.
  static constexpr int kRing = 4;

  ~BandPipeline() { Stop(); }

  // Room for the bands; false when there is no memory.
  bool Reserve(std::size_t bandBytes) {
    try {
      buffer_.resize(bandBytes * kRing);
    } catch (...) {
      return false;
    }
    bandBytes_ = bandBytes;
    return true;
  }
  void Start(coding::Coefficients* coef, std::size_t stride) {
    coef_ = coef;
    stride_ = stride;
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (...) {
      // No thread to be had: bands are transformed as they come.
    }
  }
  // The band to fill next, once the transform has let go of it.
  std::uint8_t* Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return published_ - done_ < kRing; });
    return Slot(published_);
  }
  void Publish() {
    if (!worker_.joinable()) {
      coef_->AddBand(published_, Slot(published_), stride_);
      ++published_;
      done_ = published_;
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++published_;
    }
    cv_.notify_all();
  }
  // Waits until every band published is transformed, and ends the thread.
  void Stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

 private:
  std::uint8_t* Slot(int band) { return buffer_.data() + bandBytes_ * static_cast<std::size_t>(band % kRing); }
  void Run() {
    for (;;) {
      int band;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ < published_ || finished_; });
        if (done_ == published_) return;
        band = done_;
      }
      coef_->AddBand(band, Slot(band), stride_);
      {
        std::lock_guard lock(mu_);
        ++done_;
      }
      cv_.notify_all();
    }
  }

  Bytes buffer_;
  std::size_t bandBytes_ = 0, stride_ = 0;
  coding::Coefficients* coef_ = nullptr;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  int published_ = 0, done_ = 0;
  bool finished_ = false;
};

// The decoded image: its coefficients at the encoding's sampling, and the
// colour space the encoder is told it has.
struct Decoded {
  std::unique_ptr<coding::Coefficients> coef;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  BandPipeline bands;  // after `coef`: its thread is joined before `coef` goes
};

// Runs `fn`, turning a failed allocation into libjpeg's out-of-memory error
// once the exception is over.
template <class F>
void Guarded(j_common_ptr c, F&& fn) {
  bool ok = true;
  try {
    fn();
  } catch (...) {
    ok = false;
  }
  if (!ok) OutOfMemory(c);
}

// Decodes one MCU row of pixels at a time into `band`, extends it to whole
// blocks (repeating the last column and row) and transforms it.
Error Decode(const JpegApi& jpeg, const Bytes& data, Decoded& img) {
  jpeg_decompress_struct d;
  ErrorTrap trap;
  Trap(jpeg, trap);
  d.err = &trap.mgr;
  if (setjmp(trap.jump)) {
    img.bands.Stop();
    jpeg.destroy_decompress(&d);
    return Error::New(trap.message);
  }
  jpeg.create_decompress(&d, JPEG_LIB_VERSION, sizeof d);
  d.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg.mem_src(&d, data.data(), static_cast<unsigned long>(data.size()));
  jpeg.read_header(&d, TRUE);
  if (std::uint64_t{d.image_width} * d.image_height > kMaxPixels) {
    std::snprintf(trap.message, sizeof trap.message,
                  "image of %ux%u pixels is larger than the %llu pixels a snapshot may have",
                  static_cast<unsigned>(d.image_width), static_cast<unsigned>(d.image_height),
                  static_cast<unsigned long long>(kMaxPixels));
    jpeg.destroy_decompress(&d);
    return Error::New(trap.message);
  }
  switch (d.jpeg_color_space) {
    case JCS_GRAYSCALE: d.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: d.out_color_space = JCS_CMYK; break;
    default: d.out_color_space = JCS_YCbCr; break;
  }
  jpeg.start_decompress(&d);
  img.space = d.out_color_space;
  const j_common_ptr common = reinterpret_cast<j_common_ptr>(&d);
  // Blocks come in whole MCUs of up to 16×16 pixels; with JPEG's sides of
  // at most 65535 pixels that adds little to kMaxPixels.
  Guarded(common, [&] {
    img.coef = std::make_unique<coding::Coefficients>(
        coding::MakeLayout(static_cast<int>(d.output_width), static_cast<int>(d.output_height), d.output_components));
  });
  const coding::Layout& layout = img.coef->layout();
  const std::size_t comps = static_cast<std::size_t>(d.output_components);
  const std::size_t width = d.output_width, padded = static_cast<std::size_t>(layout.paddedWidth());
  const std::size_t stride = padded * comps;
  const JDIMENSION bandRows = static_cast<JDIMENSION>(layout.bandRows());
  if (!img.bands.Reserve(stride * bandRows)) OutOfMemory(common);
  img.bands.Start(img.coef.get(), stride);
  while (d.output_scanline < d.output_height) {
    std::uint8_t* band = img.bands.Next();
    const JDIMENSION first = d.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(bandRows, d.output_height - first);
    while (d.output_scanline < first + n) {
      JSAMPROW rows[16];
      const JDIMENSION want = first + n - d.output_scanline;
      for (JDIMENSION i = 0; i < want; ++i) rows[i] = band + stride * (d.output_scanline - first + i);
      jpeg.read_scanlines(&d, rows, want);
    }
    for (JDIMENSION y = 0; y < n; ++y) {
      std::uint8_t* line = band + stride * y;
      for (std::size_t x = width; x < padded; ++x) std::copy_n(line + (width - 1) * comps, comps, line + x * comps);
    }
    for (JDIMENSION y = n; y < bandRows; ++y) std::copy_n(band + stride * (n - 1), stride, band + stride * y);
    img.bands.Publish();
  }
  img.bands.Stop();
  jpeg.finish_decompress(&d);
  jpeg.destroy_decompress(&d);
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

// The encoder's settings for `quality`, as every encoding here has them.
void Configure(const JpegApi& jpeg, jpeg_compress_struct& c, const coding::Layout& layout, J_COLOR_SPACE space, int quality) {
  c.image_width = static_cast<JDIMENSION>(layout.width);
  c.image_height = static_cast<JDIMENSION>(layout.height);
  c.input_components = static_cast<int>(layout.comps.size());
  c.in_color_space = space;
  jpeg.set_defaults(&c);
  jpeg.set_quality(&c, quality, TRUE);
}

// The quantisation tables libjpeg makes for `quality`.
Error QuantTables(const JpegApi& jpeg, const coding::Layout& layout, J_COLOR_SPACE space, int quality, coding::QuantTables& out) {
  jpeg_compress_struct c;
  ErrorTrap trap;
  Trap(jpeg, trap);
  c.err = &trap.mgr;
  if (setjmp(trap.jump)) {
    jpeg.destroy_compress(&c);
    return Error::New(trap.message);
  }
  jpeg.create_compress(&c, JPEG_LIB_VERSION, sizeof c);
  Configure(jpeg, c, layout, space, quality);
  for (std::size_t t = 0; t < out.size(); ++t) {
    const JQUANT_TBL* table = c.quant_tbl_ptrs[t];
    for (std::size_t i = 0; i < 64; ++i) out[t][i] = table ? static_cast<std::uint16_t>(table->quantval[i]) : 1;
  }
  jpeg.destroy_compress(&c);
  return Error();
}

void SetTable(const JpegApi& jpeg, j_common_ptr c, JHUFF_TBL*& slot, const coding::HuffTable& table) {
  if (!slot) slot = jpeg.alloc_huff_table(c);
  std::copy(table.bits.begin(), table.bits.end(), slot->bits);
  std::copy(table.values.begin(), table.values.end(), slot->huffval);
  slot->sent_table = FALSE;
}

// The coefficient arrays handed to jpeg_write_coefficients: rather than
// whole-image arrays of the library's own (a second copy of the image), each
// is one MCU row of a component, quantised when the library asks for it
// through its memory manager's access_virt_barray, which is wrapped here.
// The library only passes the arrays back to that function.
class RowArrays {
 public:
  RowArrays(const coding::Coefficients& coef, const coding::Quantiser& quant) : coef_(coef), quant_(quant) {
    const coding::Layout& l = coef.layout();
    for (std::size_t ci = 0; ci < l.comps.size(); ++ci) {
      const coding::Component& c = l.comps[ci];
      Comp& comp = comps_[ci];
      comp.width = static_cast<std::size_t>((c.widthInBlocks + c.h - 1) / c.h * c.h);
      comp.coefs.resize(comp.width * static_cast<std::size_t>(c.v) * DCTSIZE2);
      for (int v = 0; v < c.v; ++v) {
        comp.rows.push_back(reinterpret_cast<JBLOCKROW>(comp.coefs.data() + comp.width * static_cast<std::size_t>(v) * DCTSIZE2));
      }
    }
    for (std::size_t s = 0; s < l.slots.size(); ++s) slotOf_[l.slots[s].comp][l.slots[s].by][l.slots[s].bx] = static_cast<int>(s);
  }

  jvirt_barray_ptr Handle(std::size_t ci) { return reinterpret_cast<jvirt_barray_ptr>(&comps_[ci]); }

  // Takes over the library's accessor for this compression.
  void Install(j_compress_ptr c) {
    c->client_data = this;
    libraryAccess_ = c->mem->access_virt_barray;
    c->mem->access_virt_barray = Access;
  }

 private:
  struct Comp {
    std::size_t width = 0;
    std::vector<JCOEF> coefs;  // v rows of `width` blocks
    std::vector<JBLOCKROW> rows;
  };

  static JBLOCKARRAY Access(j_common_ptr c, jvirt_barray_ptr ptr, JDIMENSION start, JDIMENSION count,
                            boolean writable) {
    auto* self = static_cast<RowArrays*>(c->client_data);
    const coding::Layout& l = self->coef_.layout();
    for (std::size_t ci = 0; ci < l.comps.size(); ++ci) {
      if (ptr == self->Handle(ci)) return self->Fill(c, ci, start, count);
    }
    return self->libraryAccess_(c, ptr, start, count, writable);
  }

  JBLOCKARRAY Fill(j_common_ptr c, std::size_t ci, JDIMENSION start, JDIMENSION count) {
    const coding::Layout& l = coef_.layout();
    const coding::Component& cc = l.comps[ci];
    Comp& comp = comps_[ci];
    if (count > static_cast<JDIMENSION>(cc.v)) {
      c->err->msg_code = JERR_BAD_VIRTUAL_ACCESS;
      c->err->error_exit(c);
    }
    const std::size_t nslots = l.slots.size();
    for (JDIMENSION r = 0; r < count; ++r) {
      const int brow = static_cast<int>(start + r);
      if (brow >= cc.heightInBlocks) continue;  // below the image: never read
      const int row = brow / cc.v, by = brow % cc.v;
      for (int bcol = 0; bcol < cc.widthInBlocks; ++bcol) {
        const std::size_t index = static_cast<std::size_t>(bcol / cc.h) * nslots +
                                  static_cast<std::size_t>(slotOf_[ci][by][bcol % cc.h]);
        coef_.Quantised(row, index, quant_, comp.rows[r][bcol]);
      }
    }
    return comp.rows.data();
  }

  const coding::Coefficients& coef_;
  const coding::Quantiser& quant_;
  Comp comps_[4];
  int slotOf_[4][2][2] = {};
  decltype(jpeg_memory_mgr::access_virt_barray) libraryAccess_ = nullptr;
};

// Writes the encoding of `trial` at `quality`: its quantised coefficients and
// its Huffman tables, in one pass.
Error Write(const JpegApi& jpeg, const Decoded& img, int quality, const coding::Quantiser& quant, const coding::Trial& trial,
            Bytes& out) {
  const coding::Layout& layout = img.coef->layout();
  RowArrays rows(*img.coef, quant);
  jpeg_compress_struct c;
  ErrorTrap trap;
  Trap(jpeg, trap);
  c.err = &trap.mgr;
  VectorDest dest{{}, &out};
  dest.mgr.init_destination = VectorDest::Init;
  dest.mgr.empty_output_buffer = VectorDest::Grow;
  dest.mgr.term_destination = VectorDest::Term;
  jvirt_barray_ptr arrays[4] = {};
  for (std::size_t ci = 0; ci < layout.comps.size(); ++ci) arrays[ci] = rows.Handle(ci);
  if (setjmp(trap.jump)) {
    jpeg.destroy_compress(&c);
    return Error::New(trap.message);
  }
  jpeg.create_compress(&c, JPEG_LIB_VERSION, sizeof c);
  c.mem->max_memory_to_use = kMaxDecoderMemory;
  c.dest = &dest.mgr;
  Configure(jpeg, c, layout, img.space, quality);
  c.optimize_coding = FALSE;
  const j_common_ptr common = reinterpret_cast<j_common_ptr>(&c);
  for (int t = 0; t < layout.tables; ++t) {
    SetTable(jpeg, common, c.dc_huff_tbl_ptrs[t], trial.dc[static_cast<std::size_t>(t)]);
    SetTable(jpeg, common, c.ac_huff_tbl_ptrs[t], trial.ac[static_cast<std::size_t>(t)]);
  }
  rows.Install(&c);
  jpeg.write_coefficients(&c, arrays);
  jpeg.finish_compress(&c);
  jpeg.destroy_compress(&c);
  return Error();
}

// Threads to measure one trial on: the cores there are, up to eight.
int Threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

// The highest quality whose encoding is under `limit`: a binary search over
// measured sizes, then one encoding of the quality found.
Result<Bytes> Search(const Bytes& jpegData, std::size_t limit) {
  auto loaded = Jpeg();
  if (!loaded.ok()) return {{}, Error::Wrap("reducing JPEG data", loaded.error)};
  const JpegApi& jpeg = *loaded.value;
  Decoded img;
  if (Error e = Decode(jpeg, jpegData, img)) return {{}, Error::Wrap("decoding JPEG data", e)};
  const coding::Layout& layout = img.coef->layout();
  const int threads = Threads();
  int lo = 1, hi = 95, best = 0;
  coding::Trial bestTrial;
  coding::QuantTables tables, bestTables;
  while (lo <= hi) {
    const int quality = (lo + hi) / 2;
    if (Error e = QuantTables(jpeg, layout, img.space, quality, tables)) {
      return {{}, Error::Wrap("encoding JPEG data during compression", e)};
    }
    coding::Trial trial = img.coef->Measure(coding::Quantiser(tables), limit, threads);
    if (trial.fits) {
      best = quality;
      bestTrial = trial;
      bestTables = tables;
      lo = quality + 1;
    } else {
      hi = quality - 1;
    }
  }
  if (best == 0) {
    return {{}, Error::New("cannot compress image below " + std::to_string(limit) + " bytes")};
  }
  Bytes out;
  out.reserve(bestTrial.bytes);
  if (Error e = Write(jpeg, img, best, coding::Quantiser(bestTables), bestTrial, out)) {
    return {{}, Error::Wrap("encoding JPEG data during compression", e)};
  }
  if (out.size() >= limit) {
    return {{}, Error::New("encoding JPEG data during compression: " + std::to_string(out.size()) +
                               " bytes written where " + std::to_string(bestTrial.bytes) + " were measured")};
  }
  return {std::move(out), Error()};
}

}  // namespace

namespace detail {

Result<std::vector<std::pair<std::size_t, std::size_t>>> MeasuredAndWritten(const Bytes& jpegData, int threads) {
  auto loaded = Jpeg();
  if (!loaded.ok()) return {{}, loaded.error};
  const JpegApi& jpeg = *loaded.value;
  Decoded img;
  if (Error e = Decode(jpeg, jpegData, img)) return {{}, e};
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  coding::QuantTables tables;
  for (int quality = 1; quality <= 95; ++quality) {
    if (Error e = QuantTables(jpeg, img.coef->layout(), img.space, quality, tables)) return {{}, e};
    const coding::Quantiser quant(tables);
    // A limit no encoding reaches: every trial is measured whole.
    const coding::Trial trial = img.coef->Measure(quant, std::size_t{1} << 40, threads);
    Bytes out;
    if (Error e = Write(jpeg, img, quality, quant, trial, out)) return {{}, e};
    sizes.emplace_back(trial.bytes, out.size());
  }
  return {std::move(sizes), Error()};
}

}  // namespace detail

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
