// The libjpeg functions the JPEG code calls. On Linux the library is loaded
// when an image is first re-encoded, as libcurl is when a camera is first
// reached (src/base/libraries.h): most launches never touch an image, and
// mapping the library would cost each of them. On macOS it is linked in
// whole, and the table only points at it.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "base/error.h"

namespace qv::camera {

struct JpegApi {
  decltype(&jpeg_std_error) std_error;
  decltype(&jpeg_CreateDecompress) create_decompress;
  decltype(&jpeg_destroy_decompress) destroy_decompress;
  decltype(&jpeg_mem_src) mem_src;
  decltype(&jpeg_read_header) read_header;
  decltype(&jpeg_start_decompress) start_decompress;
  decltype(&jpeg_read_scanlines) read_scanlines;
  decltype(&jpeg_finish_decompress) finish_decompress;
  decltype(&jpeg_CreateCompress) create_compress;
  decltype(&jpeg_destroy_compress) destroy_compress;
  decltype(&jpeg_set_defaults) set_defaults;
  decltype(&jpeg_set_quality) set_quality;
  decltype(&jpeg_alloc_huff_table) alloc_huff_table;
  decltype(&jpeg_write_coefficients) write_coefficients;
  decltype(&jpeg_finish_compress) finish_compress;
};

// "cannot load libjpeg: …" when missing. Safe from any thread.
Result<const JpegApi*> Jpeg();

}  // namespace qv::camera
