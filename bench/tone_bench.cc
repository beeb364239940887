// The tone benchmark of the native build: the engine's jobs with two inexact
// peers doing the same job with the Sepia 1 matrix, libyuv's integer
// ARGBColorMatrix and OpenCV's single-precision cv::transform, one thread.
//   tone_bench [ROUNDS_SCALE]   (1 by default; 0.5 halves every round count)
#include <libyuv/planar_functions.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <vector>

#include "bench/bench_support.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

const TonePreset& kPeerPreset = TonePresets[0];

// The preset as libyuv wants it: weights in 1/64, output rows B, G, R, A,
// input columns B, G, R, A (the reverse of the preset's red-first order);
// the last row copies the fourth byte.
std::array<int8_t, 16> LibyuvMatrix(const TonePreset& preset) {
  std::array<int8_t, 16> m{};
  for (int out = 0; out < 3; ++out) {
    for (int in = 0; in < 3; ++in) {
      m[4 * out + in] = static_cast<int8_t>(std::lround(preset.matrix[2 - out][2 - in] * 64));
    }
  }
  m[15] = 64;
  return m;
}

// The same layout for OpenCV, in single precision.
cv::Matx44f OpenCvMatrix(const TonePreset& preset) {
  cv::Matx44f m = cv::Matx44f::zeros();
  for (int out = 0; out < 3; ++out) {
    for (int in = 0; in < 3; ++in) {
      m(out, in) = static_cast<float>(preset.matrix[2 - out][2 - in]);
    }
  }
  m(3, 3) = 1.0f;
  return m;
}

std::vector<BenchJob> Peers() {
  const std::array<int8_t, 16> yuv = LibyuvMatrix(kPeerPreset);
  const cv::Matx44f cv_matrix = OpenCvMatrix(kPeerPreset);
  return {
      {kLibyuvName,
       [yuv](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
         libyuv::ARGBColorMatrix(src, 4 * width, dst, 4 * width, yuv.data(), width, height);
       }},
      {"cv::transform",
       [cv_matrix](uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
         const cv::Mat in(height, width, CV_8UC4, const_cast<uint8_t*>(src));
         cv::Mat out(height, width, CV_8UC4, dst);
         cv::transform(in, out, cv_matrix);
       }},
  };
}

}  // namespace
}  // namespace sepia

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  sepia::RunToneBenchmark(std::cout, sepia::Peers(), scale > 0 ? scale : 1.0);
  return 0;
}
