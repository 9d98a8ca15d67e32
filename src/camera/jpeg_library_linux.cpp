#include "base/libraries.h"
#include "camera/jpeg_library.h"

namespace qv::camera {

namespace {

// The runtime library of libjpeg62-turbo, by its shared-object name: the
// ABI of the headers built against (each create call checks the version and
// the structures' sizes).
Result<const JpegApi*> Load() {
  auto lib = net::OpenLibrary("libjpeg", {"libjpeg.so.62"});
  if (!lib.ok()) return {nullptr, lib.error};
  void* l = lib.value;
  auto* api = new JpegApi{};  // kept for the life of the process
  using net::Bind;
  const bool ok =
      Bind(l, "jpeg_std_error", api->std_error) && Bind(l, "jpeg_CreateDecompress", api->create_decompress) &&
      Bind(l, "jpeg_destroy_decompress", api->destroy_decompress) && Bind(l, "jpeg_mem_src", api->mem_src) &&
      Bind(l, "jpeg_read_header", api->read_header) && Bind(l, "jpeg_start_decompress", api->start_decompress) &&
      Bind(l, "jpeg_read_scanlines", api->read_scanlines) &&
      Bind(l, "jpeg_finish_decompress", api->finish_decompress) &&
      Bind(l, "jpeg_CreateCompress", api->create_compress) &&
      Bind(l, "jpeg_destroy_compress", api->destroy_compress) && Bind(l, "jpeg_set_defaults", api->set_defaults) &&
      Bind(l, "jpeg_set_quality", api->set_quality) && Bind(l, "jpeg_alloc_huff_table", api->alloc_huff_table) &&
      Bind(l, "jpeg_write_coefficients", api->write_coefficients) &&
      Bind(l, "jpeg_finish_compress", api->finish_compress);
  if (!ok) return {nullptr, Error::New("cannot load libjpeg: a libjpeg with jpeg_mem_src is needed")};
  return {api, Error()};
}

}  // namespace

Result<const JpegApi*> Jpeg() {
  static const Result<const JpegApi*> loaded = Load();
  return loaded;
}

}  // namespace qv::camera
