// Camera figures, on the release build:
//  1. CaptureImage of a 1920×1080 photo-like JPEG from a camera on loopback,
//     through the release host (fetch, reduction under 200 KB, reply),
//     against a floor of the reduction alone done plainly in this process:
//     one libjpeg-turbo decode plus the same binary search of encodes with
//     the standard Huffman tables (target: within 1.0x); beside it the same
//     floor with optimised tables, which is what the host's output has.
//  2. compressUnder200KB alone on that photo and on a 12-megapixel one,
//     against both floors; with the quality reached.
//  3. CaptureImages of four cameras with different delays and large images,
//     through the release host (one allocator arena, as it runs), against the
//     slowest camera alone (target: within 1.2x).
//
//   camera_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "camera/jpeg.h"
#include "tools/fake_camera.h"
#include "tools/jpeg_sample.h"
#include "tools/proc.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::camera::testing::Bytes;
using qv::camera::testing::FakeCamera;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Floors {
  double standard = 0, optimised = 0;
  int quality = 0;
};

// Medians of both floors over `runs`, interleaved.
Floors MeasureFloors(const Bytes& image, int runs) {
  std::vector<double> standard, optimised;
  Floors f;
  for (int i = 0; i < runs; ++i) {
    // The floors: the same search done plainly (tools/jpeg_sample.h).
    auto t0 = Clock::now();
    const Bytes standardOut = qv::camera::testing::PlainReduction(image, qv::camera::kImageLimit, false);
    standard.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    const Bytes optimisedOut = qv::camera::testing::PlainReduction(image, qv::camera::kImageLimit, true);
    optimised.push_back(Ms(Clock::now() - t0));
    if (standardOut.empty() || optimisedOut.empty()) {
      std::printf("the plain reduction failed\n");
      std::exit(1);
    }
    f.quality = qv::camera::testing::Inspect(optimisedOut).quality;
  }
  f.standard = Median(standard);
  f.optimised = Median(optimised);
  return f;
}

void Reduction(const char* what, const Bytes& image, int runs) {
  std::vector<double> ours;
  int quality = 0;
  std::size_t out = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto r = qv::camera::compressUnder200KB(image);
    ours.push_back(Ms(Clock::now() - t0));
    if (!r.ok()) {
      std::printf("%s: %s\n", what, r.error.message().c_str());
      std::exit(1);
    }
    out = r.value.size();
    quality = qv::camera::testing::Inspect(r.value).quality;
  }
  const Floors f = MeasureFloors(image, runs);
  std::printf("compressUnder200KB, %s (%zu bytes in): %.0f ms; floors: standard tables %.0f ms (ratio %.3f), "
              "optimised tables %.0f ms (ratio %.3f); quality %d (floor %d), %zu bytes out\n",
              what, image.size(), Median(ours), f.standard, Median(ours) / f.standard, f.optimised,
              Median(ours) / f.optimised, quality, f.quality, out);
}

// One command through the release host; its wall time in ms.
double Command(const std::string& request) {
  qv::proc::Options o;
  o.argv = {QV_HOST_BIN};
  o.cwd = "/tmp";
  // This process holds images and the floors' buffers: a forked child would
  // copy its page tables, and the floor measured next would fault on every
  // page it writes.
  o.without_copy = true;
  const auto t0 = Clock::now();
  auto r = qv::proc::Run(o, qv::proc::Frame(request), std::chrono::seconds(60));
  const double ms = Ms(Clock::now() - t0);
  const auto frames = qv::proc::SplitFrames(r.out);
  if (frames.empty() || frames[0].find("\"imageData\"") == std::string::npos ||
      frames[0].find("\"hasError\":true") != std::string::npos) {
    std::printf("capture failed: %.300s\n", frames.empty() ? r.err.c_str() : frames[0].c_str());
    std::exit(1);
  }
  return ms;
}

// CaptureImage of `image` through the host, interleaved with the floors.
void Capture(FakeCamera& server, const Bytes& image, int runs) {
  server.Route("/one", FakeCamera::Jpeg(image));
  const std::string request = R"({"command":"CaptureImage","requestData":{"url":")" + server.Url("/one") +
                              R"(","name":"hd"}})";
  std::vector<double> host, standard, optimised;
  for (int i = 0; i < runs; ++i) {
    host.push_back(Command(request));
    const Floors f = MeasureFloors(image, 1);
    standard.push_back(f.standard);
    optimised.push_back(f.optimised);
  }
  const double h = Median(host), s = Median(standard), o = Median(optimised);
  std::sort(host.begin(), host.end());
  std::printf("CaptureImage of a 1920x1080 photo (%zu bytes) through the host: %.0f ms (runs %.0f-%.0f); "
              "floor with standard tables %.0f ms, ratio %.3f (target: 1.0 or less); "
              "floor with optimised tables %.0f ms, ratio %.3f\n",
              image.size(), h, host.front(), host.back(), s, h / s, o, h / o);
}

// One CaptureImages command through the release host; its wall time in ms.
double Captures(const std::string& cameras) {
  return Command(R"({"command":"CaptureImages","requestData":{"cameras":[)" + cameras + "]}}");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::camera::testing;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const Bytes photo12 = MakeJpeg({.width = 4000, .height = 3000, .quality = 92, .detail = 70});
  const Bytes photoHd = MakeJpeg({.width = 1920, .height = 1080, .quality = 92, .detail = 70});
  FakeCamera server;
  Capture(server, photoHd, runs);
  Reduction("1920x1080", photoHd, runs);
  Reduction("12 MP", photo12, std::max(3, runs / 2));

  const int delays[] = {100, 250, 400, 550};
  std::string all, slowest;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/cam" + std::to_string(i);
    server.Route(path, [ms = delays[i], h = FakeCamera::Jpeg(photoHd)](const Request& req, int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      h(req, fd);
    });
    const std::string cam = R"({"url":")" + server.Url(path) + R"(","name":"cam)" + std::to_string(i) + R"("})";
    all += (i ? "," : "") + cam;
    if (i == 3) slowest = cam;
  }
  std::vector<double> alone, four;
  for (int i = 0; i < runs; ++i) {
    alone.push_back(Captures(slowest));
    four.push_back(Captures(all));
  }
  std::printf("CaptureImages of 4 cameras (delays 100-550 ms, 1920x1080 images of %zu bytes): "
              "%.0f ms, the slowest alone %.0f ms, ratio %.3f (target: 1.2 or less)\n",
              photoHd.size(), Median(four), Median(alone), Median(four) / Median(alone));
  return 0;
}
