/*
 * Fills the libjpeg function table straight from the linked library, so Jpeg() here never returns
 * an error.
 */
#include "camera/jpeg_library.h"

namespace qv::camera {

// Linked in whole: nothing to load.
Result<const JpegApi*> Jpeg() {
  // Built once, on the first call, under the language's rule for function-local statics.
  static const JpegApi api{jpeg_std_error,     jpeg_CreateDecompress,  jpeg_destroy_decompress,
                           jpeg_mem_src,       jpeg_read_header,       jpeg_start_decompress,
                           jpeg_read_scanlines, jpeg_finish_decompress, jpeg_CreateCompress,
                           jpeg_destroy_compress, jpeg_set_defaults,   jpeg_set_quality,
                           jpeg_alloc_huff_table, jpeg_write_coefficients, jpeg_finish_compress};
  return {&api, Error()};
}

}  // namespace qv::camera
