// The built module as a host sees it: loaded by path through the stand-in
// host, every export and operation, the record's bytes, and conversions
// compared with the tone engine.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "host/plugin_host.h"
#include "tone/apply_tone.h"
#include "tone/tone_presets.h"

namespace sepia {
namespace {

// Checks the built module by loading it and calling it through PluginModule and IPlugin. SetUp
// loads the module anew for each fixture test; a test then gets objects from Create, calls them
// and hands them back with Release while module_ still holds the module. Expected images come from
// calling ApplyTone directly in the test, and the comparison covers whole buffers, so a byte
// written outside the expected result also fails. The tests of the identifier and of a missing
// module stand outside the fixture and call Load themselves.
class HostModule : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = PluginModule::Load(SEPIA_MODULE_PATH, &error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the fixture's tests can use
    // module_ without a null check.
    ASSERT_NE(module_, nullptr) << error;
  }

  IPlugin* Create() {
    IPlugin* plugin = module_->Create();
    // ASSERT macros need a void function, so this one only records the failure and still returns
    // the null. Callers assert again before they use the pointer.
    EXPECT_NE(plugin, nullptr);
    return plugin;
  }

  std::unique_ptr<PluginModule> module_;
};

void ExpectQueryAnswers(const PluginModule& module) {
  EXPECT_STREQ(module.PluginName(), "Sepia");
  EXPECT_STREQ(module.PluginId(), "com.toning.sepia");
  EXPECT_EQ(module.Category(), 0);
}

TEST_F(HostModule, QueriesAnswerAlikeBeforeDuringAndAfterObjects) {
  ExpectQueryAnswers(*module_);
  IPlugin* first = Create();
  IPlugin* second = Create();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  EXPECT_NE(first, second);
  ExpectQueryAnswers(*module_);
  module_->Release(first);
  module_->Release(second);
  // Releasing null has to be harmless, and the queries that follow must still answer after it.
  module_->Release(nullptr);
  ExpectQueryAnswers(*module_);
}

TEST(PluginId, IsThreeLowerCaseSegmentsComMakerSepia) {
  std::string error;
  auto module = PluginModule::Load(SEPIA_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  const std::string id = module->PluginId();
  // For "com.toning.sepia" the dots are at 3 and 10, so the maker is the 6 characters from index
  // 4, "toning". Different first and last positions prove at least two dots; a third dot would end
  // up in the maker and fail the letter check.
  const std::size_t first = id.find('.'), last = id.rfind('.');
  ASSERT_TRUE(first != std::string::npos && first != last);
  EXPECT_EQ(id.substr(0, first), "com");
  EXPECT_EQ(id.substr(last + 1), "sepia");
  const std::string maker = id.substr(first + 1, last - first - 1);
  EXPECT_FALSE(maker.empty());
  for (char c : maker) EXPECT_TRUE(c >= 'a' && c <= 'z') << id;
}

// The numeric answers in table order.
std::vector<int32_t> Numbers(const PluginAnswers& a) {
  // Gathering the answers in one vector lets a single comparison cover all 13 and print both lists
  // when they differ. The order matters only in that both sides go through this function.
  return {a.flag_a,    a.flag_b,         a.number_a, a.number_b,  a.number_c,
          a.flag_c,    a.parameter_info, a.flag_d,   a.request_b, a.request_e,
          a.request_f, a.request_g,      a.request_h};
}

TEST_F(HostModule, EveryOperationAnswersTheSameOnEveryObject) {
  // The initializers are matched to the fields by position, so reordering the fields of
  // PluginAnswers means reordering this list too.
  const PluginAnswers want = {
      "Sepia",  "Simulates Sepia and other tones",
      1,        1,
      0x483D38, 0x828282,
      70,       1,  // places 3 to 8
      1,        0,  // GetParameterInfo, GetFlagD
      0,        0,
      0,        1,
      1,  // RequestB, RequestE to RequestH
  };
  IPlugin* plugins[] = {Create(), Create()};
  for (IPlugin* plugin : plugins) {
    ASSERT_NE(plugin, nullptr);
    // The second round catches an operation whose answer changes once it has been called on the
    // same object.
    for (int round = 0; round < 2; ++round) {
      ParameterInfo record;
      const PluginAnswers got = AskEveryOperation(plugin, &record);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.description, want.description);
      EXPECT_EQ(Numbers(got), Numbers(want));
    }
  }
  EXPECT_STREQ(plugins[0]->GetName(), module_->PluginName());
  for (IPlugin* plugin : plugins) module_->Release(plugin);
}

TEST_F(HostModule, GetParameterInfoWritesOnlyItsBytes) {
  IPlugin* plugin = Create();
  ASSERT_NE(plugin, nullptr);
  // The host's record runs past byte 291 (the padding of a 296-byte record,
  // then more); its text field held a longer text and its value selected
  // preset 7.
  alignas(8) uint8_t bytes[512];
  std::memset(bytes, 0xA5, sizeof(bytes));
  // Only 255 of the 256 text bytes become 'x'; byte 255 stays 0xA5, so the old text has no
  // terminator inside its field.
  std::memset(bytes, 'x', 255);
  const double seven = 7.0;
  std::memcpy(bytes + 256, &seven, 8);
  uint8_t want[512];
  // The expectation starts as a copy of the prepared bytes, so whatever is not overwritten below
  // must survive the call: the old text from byte 108 to 255 and everything from byte 292 on.
  std::memcpy(want, bytes, sizeof(want));
  const char kLabels[] =
      "Sepia 1|Sepia 2|Sepia 3|Sepia 4|Sepia 5|Sepia 6|"
      "Cyanotype 1|Cyanotype 2|Cyanotype 3|Cyanotype 4|Cyanotype 5";
  static_assert(sizeof(kLabels) == 108, "107 characters and the NUL");
  std::memcpy(want, kLabels, sizeof(kLabels));
  const double numbers[4] = {0.0, 0.0, 10.0, 0.0};
  // Four doubles fill bytes 256 to 287 and the integer takes 288 to 291. The first double replaces
  // the 7.0 stored above, so the call must reset the selected value.
  std::memcpy(want + 256, numbers, sizeof(numbers));
  const int32_t three = 3;
  std::memcpy(want + 288, &three, 4);

  EXPECT_EQ(plugin->GetParameterInfo(reinterpret_cast<ParameterInfo*>(bytes)), 1);
  for (std::size_t i = 0; i < sizeof(bytes); ++i) {
    ASSERT_EQ(bytes[i], want[i]) << "byte " << i;
  }
  module_->Release(plugin);
}

// A random image with every fourth byte set, and its conversion by the tone
// engine into a destination of another pattern.
struct Images {
  int32_t width, height;
  std::vector<uint8_t> src, dst_before;
  std::vector<uint8_t> Expected(int32_t preset) const {
    // Starting from dst_before gives bytes that ApplyTone leaves alone the same value as in the
    // destination handed to Process.
    std::vector<uint8_t> out = dst_before;
    ApplyTone(out.data(), src.data(), width, height, preset);
    return out;
  }
};

Images MakeImages(int32_t width, int32_t height, unsigned seed) {
  Images im{width, height, {}, {}};
  std::mt19937 rng(seed);
  // The cast comes first so that the product is computed in size_t, not in 32 bits. Sizes must not
  // be negative here.
  const std::size_t bytes = 4 * static_cast<std::size_t>(width) * height;
  im.src.resize(bytes);
  im.dst_before.resize(bytes);
  for (auto& b : im.src) b = static_cast<uint8_t>(rng());
  for (auto& b : im.dst_before) b = static_cast<uint8_t>(rng());
  return im;
}

ParameterInfo RecordWithValue(double value) {
  ParameterInfo record;
  // With all else zeroed, the value is the only thing that tells one record from another.
  std::memset(&record, 0, sizeof(record));
  record.value = value;
  return record;
}

TEST_F(HostModule, ProcessConvertsLikeTheToneEngine) {
  IPlugin* plugin = Create();
  ASSERT_NE(plugin, nullptr);
  const Images im = MakeImages(37, 13, 1);
  // The fraction is dropped toward zero before the range is judged: 10.9 selects 10 and -0.9
  // selects 0, while 11.0 and -1.0 select nothing. NaN, the infinity and 1e300 do not fit an
  // integer, and converting them to one is undefined in C++; they must leave the destination as it
  // was.
  const struct {
    double value;
    int32_t preset;  // -1: nothing converts
  } kCases[] = {
      {0.0, 0},    {1.0, 1},     {2.0, 2},
      {3.0, 3},    {4.0, 4},     {5.0, 5},
      {6.0, 6},    {7.0, 7},     {8.0, 8},
      {9.0, 9},    {10.0, 10},   {10.9, 10},
      {-0.9, 0},   {0.5, 0},     {6.99, 6},
      {11.0, -1},  {-1.0, -1},   {std::nan(""), -1},
      {1e300, -1}, {-1e300, -1}, {std::numeric_limits<double>::infinity(), -1},
  };
  for (const auto& c : kCases) {
    std::vector<uint8_t> dst = im.dst_before;
    const ParameterInfo record = RecordWithValue(c.value);
    plugin->Process(dst.data(), im.src.data(), im.width, im.height, &record);
    if (c.preset < 0) {
      EXPECT_EQ(dst, im.dst_before) << "value " << c.value;
    } else {
      EXPECT_EQ(dst, im.Expected(c.preset)) << "value " << c.value;
    }
  }
  module_->Release(plugin);
}

TEST_F(HostModule, ProcessConvertsInPlace) {
  IPlugin* plugin = Create();
  ASSERT_NE(plugin, nullptr);
  const Images im = MakeImages(29, 7, 2);
  for (int32_t preset : {0, 6, 10}) {
    // In place, the destination's earlier content is the source itself, so the expectation starts
    // from im.src and not from dst_before.
    std::vector<uint8_t> want = im.src;
    ApplyTone(want.data(), im.src.data(), im.width, im.height, preset);
    std::vector<uint8_t> image = im.src;
    const ParameterInfo record = RecordWithValue(preset);
    plugin->Process(image.data(), image.data(), im.width, im.height, &record);
    EXPECT_EQ(image, want) << "preset " << preset;
  }
  module_->Release(plugin);
}

TEST_F(HostModule, ProcessOfAnEmptyImageTouchesNothing) {
  IPlugin* plugin = Create();
  ASSERT_NE(plugin, nullptr);
  const Images im = MakeImages(4, 4, 3);
  const ParameterInfo record = RecordWithValue(0.0);
  // For -4 by -4 the product is a positive 16, so testing only the product would let it through.
  // INT32_MIN has no positive counterpart in 32 bits.
  const int32_t kSizes[][2] = {{0, 4},  {4, 0},   {0, 0},         {-1, 4},
                               {4, -1}, {-4, -4}, {INT32_MIN, 1}, {1, INT32_MIN}};
  for (const auto& size : kSizes) {
    std::vector<uint8_t> src = im.src, dst = im.dst_before;
    plugin->Process(dst.data(), src.data(), size[0], size[1], &record);
    EXPECT_EQ(dst, im.dst_before) << size[0] << "x" << size[1];
    EXPECT_EQ(src, im.src);
  }
  module_->Release(plugin);
}

TEST_F(HostModule, ProcessKeepsTheCallersFloatingPointSettings) {
  IPlugin* plugin = Create();
  ASSERT_NE(plugin, nullptr);
  const Images im = MakeImages(33, 5, 4);
  const unsigned saved = _mm_getcsr();
  // Round toward zero (bits 13-14) and flush-to-zero (bit 15).
  const unsigned host_csr = saved | 0xE000u;
  _mm_setcsr(host_csr);
  std::vector<uint8_t> dst = im.dst_before;
  const ParameterInfo record = RecordWithValue(3.0);
  plugin->Process(dst.data(), im.src.data(), im.width, im.height, &record);
  const unsigned after = _mm_getcsr();
  // The saved settings return before the checks, so Expected runs under them. The bytes must then
  // match although Process was entered with another rounding mode.
  _mm_setcsr(saved);
  // The low six bits are sticky exception flags that arithmetic may raise, so they are left out of
  // the comparison.
  EXPECT_EQ(after & ~0x3Fu, host_csr & ~0x3Fu);
  EXPECT_EQ(dst, im.Expected(3));
  module_->Release(plugin);
}

TEST_F(HostModule, ThreadsConvertAtOnceOnOneObjectAndOnSeveral) {
  constexpr int kThreads = 8;
  const Images im = MakeImages(509, 203, 5);
  std::vector<std::vector<uint8_t>> want(kPresetCount);
  for (int32_t p = 0; p < kPresetCount; ++p) want[p] = im.Expected(p);
  IPlugin* shared = Create();
  ASSERT_NE(shared, nullptr);
  for (bool one_object : {true, false}) {
    std::vector<std::vector<uint8_t>> out(kThreads);
    // Every slot first holds the shared object; the second pass replaces them all with objects of
    // their own, which are released at the end of that pass.
    std::vector<IPlugin*> plugins(kThreads, shared);
    if (!one_object) {
      for (IPlugin*& p : plugins) p = module_->Create();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. Each thread writes only
      // out[t] and reads the shared source, so the test needs no lock.
      threads.emplace_back([&, t] {
        const ParameterInfo record = RecordWithValue(t % kPresetCount);
        for (int round = 0; round < 20; ++round) {
          // Each round starts again from the original destination, so the final check sees the
          // last round's result alone.
          out[t] = im.dst_before;
          plugins[t]->Process(out[t].data(), im.src.data(), im.width, im.height, &record);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(out[t], want[t % kPresetCount])
          << "thread " << t << (one_object ? ", one object" : ", own object");
    }
    if (!one_object) {
      for (IPlugin* p : plugins) module_->Release(p);
    }
  }
  module_->Release(shared);
}

TEST_F(HostModule, ConvertDrivesProcessWithAPresetIndex) {
  const Images im = MakeImages(9, 3, 6);
  std::vector<uint8_t> dst = im.dst_before;
  std::string error;
  ASSERT_TRUE(module_->Convert(dst.data(), im.src.data(), im.width, im.height, 8, &error)) << error;
  EXPECT_EQ(dst, im.Expected(8));
}

TEST(PluginModuleLoad, ExplainsAMissingModule) {
  std::string error;
  EXPECT_EQ(PluginModule::Load("no-such-dir/NoSuchModule.bin", &error), nullptr);
  // The message has to name the file that could not be loaded.
  EXPECT_NE(error.find("NoSuchModule.bin"), std::string::npos) << error;
}

}  // namespace
}  // namespace sepia
