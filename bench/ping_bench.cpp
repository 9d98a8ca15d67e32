// Whole-process time of one ping exchange (spawn, frame in, frame out, exit)
// for the host and for a minimal C program that only does the framing,
// interleaved in one run, with the ratio of the medians.
//
//   ping_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/proc.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Once(const std::string& bin, const std::string& input, const std::string& cwd) {
  qv::proc::Options o;
  o.argv = {bin};
  o.cwd = cwd;
  o.without_copy = true;  // both programs are started the same light way
  const auto t0 = std::chrono::steady_clock::now();
  auto r = qv::proc::Run(o, input, std::chrono::seconds(10));
  const auto t1 = std::chrono::steady_clock::now();
  if (r.status != 0 || r.out.size() != 44) {
    std::fprintf(stderr, "%s failed: status %d, %zu bytes\n", bin.c_str(), r.status, r.out.size());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string input = qv::proc::Frame(R"({"command":"ping"})");
  const std::string cwd = "/tmp";
  std::vector<double> host, floor;
  for (int i = 0; i < 20; ++i) {  // warm the page cache
    Once(QV_HOST_BIN, input, cwd);
    Once(QV_MIN_HOST_BIN, input, cwd);
  }
  for (int i = 0; i < runs; ++i) {
    host.push_back(Once(QV_HOST_BIN, input, cwd));
    floor.push_back(Once(QV_MIN_HOST_BIN, input, cwd));
  }
  const double h = Median(host), f = Median(floor);
  std::printf("ping exchange, median of %d runs: host %.0f us, minimal framing program %.0f us, "
              "ratio %.2f (target: 1.20 or less)\n",
              runs, h, f, h / f);
  return 0;
}
