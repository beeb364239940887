#include "bench/bench_support.h"

#include <immintrin.h>

#include <cstring>
#include <iomanip>
#include <random>

#include "tests/tone/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/cpu_features.h"

namespace sepia {
namespace {

void CopyColourBytesScalar(uint8_t* dst, const uint8_t* src, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(dst + 4 * i, src + 4 * i, 3);
}

void CopyColourBytesSse2(uint8_t* dst, const uint8_t* src, std::size_t count) {
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    __m128i* d = reinterpret_cast<__m128i*>(dst + 4 * i);
    _mm_storeu_si128(d, _mm_or_si128(_mm_and_si128(s, colour),
                                     _mm_andnot_si128(colour, _mm_loadu_si128(d))));
  }
  CopyColourBytesScalar(dst + 4 * i, src + 4 * i, count - i);
}

__attribute__((target("avx2"))) void CopyColourBytesAvx2(uint8_t* dst, const uint8_t* src,
                                                         std::size_t count) {
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    __m256i* d = reinterpret_cast<__m256i*>(dst + 4 * i);
    _mm256_storeu_si256(d, _mm256_blendv_epi8(_mm256_loadu_si256(d), s, colour));
  }
  CopyColourBytesScalar(dst + 4 * i, src + 4 * i, count - i);
}

double RatioOf(const std::vector<Measured>& rates, const std::string& over,
               const std::string& under) {
  double a = 0, b = 0;
  for (const Measured& m : rates) {
    if (m.name == over) a = m.mpx_per_s;
    if (m.name == under) b = m.mpx_per_s;
  }
  return b > 0 ? a / b : 0;
}

}  // namespace

BenchImage::BenchImage(ImageSize size)
    : label(std::to_string(size.width) + "x" + std::to_string(size.height)),
      width(size.width),
      height(size.height),
      src(4 * PixelCount(size.width, size.height)) {
  std::mt19937 random(2024);
  for (std::size_t i = 0; i < src.size(); i += 4) {
    const uint32_t word = random();
    std::memcpy(&src[i], &word, 4);
  }
  dst = src;
}

std::vector<BenchPath> BenchPaths() {
  std::vector<BenchPath> paths;
  for (const TonePath& path : AvailableTonePaths()) paths.push_back({path.name, path.mask});
  paths.push_back({kDispatchedName, -1});
  return paths;
}

void CopyColourBytes(uint8_t* dst, const uint8_t* src, std::size_t count) {
  if (TestCpuFlag(kCpuHasAVX2)) {
    CopyColourBytesAvx2(dst, src, count);
  } else {
    CopyColourBytesSse2(dst, src, count);
  }
}

void PrintRatios(std::ostream& out, const std::string& size_label,
                 const std::vector<Measured>& rates) {
  if (rates.empty()) return;
  out << "\n" << size_label << ", single thread" << std::setw(25) << "Mpx/s"
      << std::setw(10) << "x floor\n";
  for (const Measured& m : rates) {
    out << "  " << std::left << std::setw(36) << m.name << std::right << std::fixed
        << std::setprecision(1) << std::setw(10) << m.mpx_per_s << std::setprecision(2)
        << std::setw(9) << RatioOf(rates, m.name, kFloorName) << "\n";
  }
  const double over_reference = RatioOf(rates, kDispatchedName, kReferenceName);
  if (over_reference > 0) {
    out << "  dispatched / reference: " << std::setprecision(1) << over_reference
        << "x (target >= 15 on 6000x4000)\n";
  }
  const double over_libyuv = RatioOf(rates, kDispatchedName, kLibyuvName);
  if (over_libyuv > 0) {
    out << "  dispatched / libyuv:    " << std::setprecision(2) << over_libyuv
        << "x (target >= 1 on 6000x4000)\n";
  }
}

}  // namespace sepia
