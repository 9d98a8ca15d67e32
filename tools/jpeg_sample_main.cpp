// jpeg-sample: writes a photo-like JPEG to standard output, for trying the
// camera commands against a local web server.
//
//   jpeg-sample [WIDTH HEIGHT [QUALITY]]     (default 1920 1080 92)
#include <cstdio>
#include <cstdlib>

#include "tools/jpeg_sample.h"

int main(int argc, char** argv) {
  qv::camera::testing::Scene scene{.width = 1920, .height = 1080, .quality = 92, .detail = 70};
  if (argc > 2) {
    scene.width = std::atoi(argv[1]);
    scene.height = std::atoi(argv[2]);
  }
  if (argc > 3) scene.quality = std::atoi(argv[3]);
  if (scene.width <= 0 || scene.height <= 0 || scene.quality < 1 || scene.quality > 100) {
    std::fprintf(stderr, "usage: jpeg-sample [WIDTH HEIGHT [QUALITY]]\n");
    return 2;
  }
  const auto image = qv::camera::testing::MakeJpeg(scene);
  return std::fwrite(image.data(), 1, image.size(), stdout) == image.size() ? 0 : 1;
}
