// Large images on several threads: the bands cover the image exactly once,
// every thread converts in round-to-nearest whatever the caller set, no
// thread outlives the call, small images stay on the calling thread, and a
// thread that cannot be created leaves the whole image converted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "tests/support/thread_count.h"
#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"
#include "tone/parallel_bands.h"
#include "tone/tone_row.h"

namespace sepia {
namespace {

// Round toward zero, flush-to-zero, denormals-are-zero, every sticky flag.
constexpr unsigned kHostileMxcsr = 0x1F80 | 0x6000 | 0x8040 | 0x003F;
// Every exception masked, round to nearest, denormals kept and no sticky flag set: the state a
// thread normally starts with on x86.
constexpr unsigned kDefaultMxcsr = 0x1F80;

// Every test leaves thread creation working.
class Threads : public ::testing::Test {
 protected:
  void TearDown() override { FailThreadStartsAfterForTesting(-1); }
};

// One RunBands call: `count` items cut into bands that start on multiples of `granule`. A
// `threads` of zero or less still has to do the work, on one thread.
struct BandCase {
  std::size_t count, granule;
  int threads;
};

// Each band's extent and thread, recorded by RunBands' callback.
struct BandLog {
  // Guards `bands` and `threads` only. `hits` needs no lock as long as the bands are disjoint,
  // because each one then writes its own bytes; a missed item stays 0 and a repeated one goes past
  // 1.
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  std::set<std::thread::id> threads;
  std::vector<uint8_t> hits;

  explicit BandLog(std::size_t count) : hits(count) {}
  void Run(std::size_t begin, std::size_t end) {
    // Counted outside the lock, so that bands on different threads can really run at the same
    // time.
    for (std::size_t i = begin; i < end; ++i) ++hits[i];
    std::lock_guard<std::mutex> lock(mutex);
    bands.push_back({begin, end});
    threads.insert(std::this_thread::get_id());
  }
};

// Counts the entries that are exactly 1, so a missed item and a doubled one both lower the total.
// Only the band that ends at `count` may hold a partial granule: 12345 items in granules of 7 are
// 1763 whole granules and 4 items left over. Called after RunBands has returned, when no thread
// writes to the log any more.
void CheckCoverage(const BandCase& c, const BandLog& log) {
  const std::size_t once =
      static_cast<std::size_t>(std::count(log.hits.begin(), log.hits.end(), 1));
  EXPECT_EQ(once, c.count) << "every item exactly once";
  for (const auto& [begin, end] : log.bands) {
    EXPECT_EQ(begin % c.granule, 0u) << begin;
    if (end != c.count) {
      EXPECT_EQ((end - begin) % c.granule, 0u) << begin << "-" << end;
    }
  }
  EXPECT_LE(log.threads.size(), static_cast<std::size_t>(std::max(c.threads, 1)));
}

// The cases cover a single item, more threads than granules (5000 items are five granules of 1000
// for eight threads), a last granule cut short (1000 is 15 * 64 + 40), thread counts of zero and
// below, fewer items than one granule, and one item beyond a whole number of granules.
const BandCase kBandCases[] = {
    {1, 1, 4},
    {1000, 1, 3},
    {1000, 64, 16},
    {5000, 1000, 8},
    {12345, 7, 64},
    {100, 10, 0},
    {100, 10, -3},
    {100, 1, 1000},
    {999, 1000, 4},
    {1 << 20, 1024, 8},
    {(1 << 20) + 1, 1024, 5},
};

TEST_F(Threads, BandsCoverEveryItemOnceInWholeGranules) {
  for (const BandCase& c : kBandCases) {
    SCOPED_TRACE(testing::Message()
                 << c.count << " items, granule " << c.granule << ", " << c.threads << " threads");
    BandLog log(c.count);
    RunBands(c.count, c.granule, c.threads, [&](std::size_t b, std::size_t e) { log.Run(b, e); });
    CheckCoverage(c, log);
  }
}

TEST_F(Threads, ThreadsThatCannotStartLeaveTheirBandsToTheOthers) {
  const BandCase c{1 << 16, 16, 8};
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << allowed << " thread starts succeed");
    FailThreadStartsAfterForTesting(allowed);
    // The counter runs on through the whole process, so only the difference across the call means
    // anything.
    const long started = BandThreadsStartedForTesting();
    BandLog log(c.count);
    RunBands(c.count, c.granule, c.threads, [&](std::size_t b, std::size_t e) { log.Run(b, e); });
    CheckCoverage(c, log);
    // The calling thread works too, which leaves room for UsableCores() - 1 helpers. With three
    // starts allowed, two cores give one helper and eight cores give three; the eight threads
    // asked for are never the tighter limit here.
    EXPECT_EQ(BandThreadsStartedForTesting() - started, std::min(allowed, UsableCores() - 1));
    if (allowed == 0) {
      EXPECT_EQ(log.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

// Calls from inside a band (as from several threads at once) share the
// helpers: never more bands at work at once than processors.
TEST_F(Threads, NestedCallsShareOneThreadPerProcessor) {
  const int cores = UsableCores();
  std::atomic<int> at_work{0}, most{0};
  // The outer call can occupy every core, and each of its bands asks for as many threads again.
  // Without sharing, 8 cores could see up to 64 bands at work.
  RunBands(cores, 1, cores, [&](std::size_t, std::size_t) {
    RunBands(4 * cores, 1, cores, [&](std::size_t, std::size_t) {
      const int now = ++at_work;
      // Raises `most` to `now` as an atomic maximum. A failed exchange reloads `seen`, so the loop
      // ends once this thread has stored its value or another has stored one at least as high.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Keeps each band at work long enough for the others to overlap with it; otherwise the peak
      // could stay at 1 on several cores.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --at_work;
    });
  });
  EXPECT_LE(most, cores);
  EXPECT_GT(most, cores > 1 ? 1 : 0);
}

// A random image and its bytes from the reference kernel, one thread.
struct LargeImage {
  static constexpr int32_t kWidth = 3000, kHeight = 2000;
  std::vector<uint8_t> src = std::vector<uint8_t>(4 * PixelCount(kWidth, kHeight));

  explicit LargeImage(unsigned seed) {
    std::mt19937 random(seed);
    for (uint8_t& b : src) b = static_cast<uint8_t>(random());
  }
  // Starts from a copy of `dst`, so any byte the kernel does not write keeps its old value.
  // In-place and separate conversions therefore need their own expected bytes, one started from
  // the source and one from the fill.
  std::vector<uint8_t> Expected(int32_t preset, const std::vector<uint8_t>& dst) const {
    std::vector<uint8_t> want = dst;
    ToneRow_C(want.data(), src.data(), PixelCount(kWidth, kHeight), preset);
    return want;
  }
};

// The bytes and the caller's MXCSR after a conversion under `mxcsr`.
struct Converted {
  std::vector<uint8_t> bytes;
  unsigned mxcsr_after;
};

Converted Convert(const LargeImage& image, const std::vector<uint8_t>& dst, bool in_place,
                  int32_t preset, int threads, unsigned mxcsr) {
  // In place, the output starts as the source and `src` points into that same buffer, so `image`
  // stays unchanged for the next run.
  Converted out{in_place ? image.src : dst, 0};
  const uint8_t* src = in_place ? out.bytes.data() : image.src.data();
  // The register is set right before the call and read right after it, before the default goes
  // back. Otherwise the test's own code would run in the wrong rounding mode, or the value read
  // would not be the one the call left.
  _mm_setcsr(mxcsr);
  ApplyToneThreads(out.bytes.data(), src, LargeImage::kWidth, LargeImage::kHeight, preset, threads);
  out.mxcsr_after = _mm_getcsr();
  _mm_setcsr(kDefaultMxcsr);
  return out;
}

// Every path, in place or not, on the threads ApplyTone decides and on more;
// the caller's floating-point state would change bytes on any thread that did
// not set round-to-nearest itself (new threads inherit it on Linux).
TEST_F(Threads, LargeImagesGiveTheReferenceBytesOnEveryPath) {
  const LargeImage image(7);
  const std::vector<uint8_t> dst(image.src.size(), 0xA5);
  const int32_t preset = 2;
  const std::vector<uint8_t> out_of_place = image.Expected(preset, dst);
  const std::vector<uint8_t> in_place = image.Expected(preset, image.src);
  for (const TonePath& path : AvailableTonePaths()) {
    ScopedTonePath forced(path);
    for (int threads : {0, 3, 16}) {
      for (unsigned mxcsr : {kDefaultMxcsr, kHostileMxcsr}) {
        for (bool place : {false, true}) {
          SCOPED_TRACE(testing::Message() << path.name << ", " << threads << " threads, MXCSR 0x"
                                          << std::hex << mxcsr << (place ? ", in place" : ""));
          const Converted got = Convert(image, dst, place, preset, threads, mxcsr);
          EXPECT_TRUE(got.bytes == (place ? in_place : out_of_place));
          // Compares the whole register: a sticky flag raised while converting and left set would
          // show, since 0x1F80 has none.
          EXPECT_EQ(got.mxcsr_after, mxcsr);
        }
      }
    }
  }
}

TEST_F(Threads, HostThreadsConvertingAtOnceEachGetExactBytes) {
  constexpr int kHostThreads = 4;
  std::vector<LargeImage> images;
  for (int t = 0; t < kHostThreads; ++t) images.emplace_back(100 + t);
  std::vector<std::vector<uint8_t>> want(kHostThreads), got(kHostThreads);
  std::vector<unsigned> mxcsr_after(kHostThreads);
  const std::vector<uint8_t> dst(images[0].src.size(), 0x3C);
  // The four threads cover each pairing once: 0 and 1 have the default state, 2 and 3 the hostile
  // one, and the odd ones convert in place. Each also has its own image and preset, so mixed-up
  // work shows in the bytes.
  for (int t = 0; t < kHostThreads; ++t)
    want[t] = images[t].Expected(t, t % 2 ? images[t].src : dst);
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHostThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The result vectors already
    // have their full size, so each thread writes only its own element.
    hosts.emplace_back([&, t] {
      const unsigned mxcsr = t < 2 ? kDefaultMxcsr : kHostileMxcsr;
      Converted c = Convert(images[t], dst, t % 2 == 1, t, 0, mxcsr);
      got[t] = std::move(c.bytes);
      mxcsr_after[t] = c.mxcsr_after;
    });
  }
  for (std::thread& host : hosts) host.join();
  for (int t = 0; t < kHostThreads; ++t) {
    EXPECT_TRUE(got[t] == want[t]) << "host thread " << t;
    EXPECT_EQ(mxcsr_after[t], t < 2 ? kDefaultMxcsr : kHostileMxcsr) << "host thread " << t;
  }
}

TEST_F(Threads, ForcedThreadStartFailuresStillConvertTheWholeImage) {
  const LargeImage image(11);
  const std::vector<uint8_t> dst(image.src.size(), 0x00);
  const std::vector<uint8_t> want = image.Expected(9, dst);
  for (int allowed : {0, 2}) {
    // Eight threads are asked for, so the bands meant for helpers that did not start must be
    // converted by the threads that did, or by the caller alone when the limit is 0.
    FailThreadStartsAfterForTesting(allowed);
    EXPECT_TRUE(Convert(image, dst, false, 9, 8, kHostileMxcsr).bytes == want)
        << allowed << " thread starts succeed";
  }
}

TEST_F(Threads, SmallImagesStayOnTheCallingThread) {
  const std::pair<int32_t, int32_t> kSmall[] = {{1, 1}, {256, 256}, {640, 480}, {1000, 500}};
  for (const auto& [width, height] : kSmall) {
    std::vector<uint8_t> pixels(4 * PixelCount(width, height), 0x80);
    const long started = BandThreadsStartedForTesting();
    ApplyTone(pixels.data(), pixels.data(), width, height, 0);
    EXPECT_EQ(BandThreadsStartedForTesting(), started) << width << " x " << height;
    EXPECT_EQ(ToneThreads(PixelCount(width, height)), 1) << width << " x " << height;
  }
}

TEST_F(Threads, LargeImagesUseThreadsThatEndWithTheCall) {
  if (UsableCores() < 2) GTEST_SKIP() << "one processor: no threads to start";
  const std::size_t pixels = PixelCount(LargeImage::kWidth, LargeImage::kHeight);
  const int threads = ToneThreads(pixels);
  EXPECT_GT(threads, 1);
  EXPECT_LE(threads, UsableCores());
  EXPECT_LE(ToneThreads(PixelCount(6000, 4000)), UsableCores());

  LargeImage image(3);
  // Taken before the call, so a helper that outlives it would push the later count above this one.
  const int before = ProcessThreadCount();
  const long started = BandThreadsStartedForTesting();
  ApplyTone(image.src.data(), image.src.data(), LargeImage::kWidth, LargeImage::kHeight, 5);
  // The caller converts a share itself, so a plan of `threads` starts one fewer.
  EXPECT_EQ(BandThreadsStartedForTesting() - started, threads - 1);
  EXPECT_LE(ProcessThreadCountSettledTo(before), before) << "threads left after the call";
}

}  // namespace
}  // namespace sepia
