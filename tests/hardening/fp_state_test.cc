// The built module, loaded by path through the stand-in host, under every
// hostile floating-point state a host may call with: every export and
// operation leaves both control words exactly as the caller set them, and
// every conversion gives the tone engine's bytes.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/fp_state.h"
#include "host/plugin_host.h"
#include "tests/support/tone_paths.h"
#include "tone/apply_tone.h"

namespace sepia {
namespace {

class HostileFpState : public ::testing::TestWithParam<NamedFpState> {
 protected:
  void SetUp() override {
    std::string error;
    module_ = PluginModule::Load(SEPIA_MODULE_PATH, &error);
    ASSERT_NE(module_, nullptr) << error;
  }

  // Runs `call` under the state of the test and expects it back exactly.
  template <typename Call>
  void ExpectStateKept(const std::string& what, Call call) {
    const FpState state = GetParam().state;
    EXPECT_EQ(RunUnderFpState(state, call), state) << what;
  }

  std::unique_ptr<PluginModule> module_;
};

TEST_P(HostileFpState, EveryExportAndOperationKeepsIt) {
  ExpectStateKept("GetPluginName", [&] { module_->PluginName(); });
  ExpectStateKept("GetPluginID", [&] { module_->PluginId(); });
  ExpectStateKept("GetCategory", [&] { module_->Category(); });
  IPlugin* plugin = nullptr;
  ExpectStateKept("Create_Plugin", [&] { plugin = module_->Create(); });
  ASSERT_NE(plugin, nullptr);
  ParameterInfo record{};
  for (const OperationCall& op : kOperationCalls) {
    ExpectStateKept(op.name, [&] { op.call(plugin, &record); });
  }
  ExpectStateKept("Release_Plugin", [&] { module_->Release(plugin); });
  ExpectStateKept("Release_Plugin(null)", [&] { module_->Release(nullptr); });
}

// Widths around every vector length, presets selected by fractional values
// (truncated) and values that select nothing, into a separate buffer and in
// place: the bytes of the reference path under the default state.
TEST_P(HostileFpState, ConversionsAreExact) {
  IPlugin* plugin = module_->Create();
  ASSERT_NE(plugin, nullptr);
  std::mt19937 random(7);
  const int32_t kWidths[] = {1, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 257};
  std::vector<double> values = {
      -0.5, 10.9, 11.0, -1.0, std::nan(""), std::numeric_limits<double>::signaling_NaN(), 1e300};
  for (int preset = 0; preset < 11; ++preset) values.push_back(preset + 0.75);

  for (int32_t width : kWidths) {
    const int32_t height = 3;
    const std::size_t bytes = 4 * PixelCount(width, height);
    std::vector<uint8_t> src(bytes);
    for (uint8_t& b : src) b = static_cast<uint8_t>(random());
    for (double value : values) {
      const int32_t preset = value > -1.0 && value < 11.0 ? static_cast<int32_t>(value) : -1;
      std::vector<uint8_t> want(bytes, 0x5A);
      {
        ScopedTonePath reference(AvailableTonePaths()[0]);
        ApplyTone(want.data(), src.data(), width, height, preset);
      }
      std::vector<uint8_t> want_in_place = want;
      for (std::size_t i = 3; i < bytes; i += 4) want_in_place[i] = src[i];
      if (preset < 0) want_in_place = src;

      ParameterInfo record{};
      record.value = value;
      std::vector<uint8_t> dst(bytes, 0x5A);
      std::vector<uint8_t> image = src;
      const std::string what = "width " + std::to_string(width) + " value " + std::to_string(value);
      ExpectStateKept(what,
                      [&] { plugin->Process(dst.data(), src.data(), width, height, &record); });
      ExpectStateKept(what + " in place",
                      [&] { plugin->Process(image.data(), image.data(), width, height, &record); });
      EXPECT_EQ(dst, want) << what;
      EXPECT_EQ(image, want_in_place) << what << " in place";
    }
  }
  module_->Release(plugin);
}

// An image large enough for the module to convert on several threads, and
// its bytes from the reference path under the default state.
struct LargeImage {
  static constexpr int32_t kWidth = 3000, kHeight = 2000;
  std::vector<uint8_t> src, want;

  LargeImage() : src(4 * PixelCount(kWidth, kHeight)), want(src.size(), 0x5A) {
    std::mt19937 random(9);
    for (uint8_t& b : src) b = static_cast<uint8_t>(random());
    ScopedTonePath reference(AvailableTonePaths()[0]);
    ApplyToneThreads(want.data(), src.data(), kWidth, kHeight, 4, 1);
  }
};

// Threads the module starts inherit the caller's state (on Linux) or the
// system's: each sets its own, and the caller's comes back exactly.
TEST_P(HostileFpState, LargeConversionsOnSeveralThreadsAreExact) {
  static const LargeImage image;
  IPlugin* plugin = module_->Create();
  ASSERT_NE(plugin, nullptr);
  ParameterInfo record{};
  record.value = 4;
  std::vector<uint8_t> dst(image.src.size(), 0x5A);
  ExpectStateKept("large image", [&] {
    plugin->Process(dst.data(), image.src.data(), LargeImage::kWidth, LargeImage::kHeight, &record);
  });
  EXPECT_TRUE(dst == image.want);
  module_->Release(plugin);
}

INSTANTIATE_TEST_SUITE_P(States, HostileFpState, ::testing::ValuesIn(HostileFpStates()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sepia
