// PluginMatrix and the exports in-process: the value-to-index rule at its
// edges and allocation failure in Create_Plugin.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "plugin/plugin_matrix.h"
#include "sepia/plugin_api.h"

namespace {
bool g_fail_allocation = false;
}  // namespace

// Fails while g_fail_allocation is set, as an exhausted heap would. Not
// inlined, so that the compiler does not pair a new expression with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (g_fail_allocation) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sepia {
namespace {

TEST(PresetIndexOf, TruncatesTowardZeroAndMapsTheRestOutside) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int32_t index;
  } kCases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.9, 0},
      {2.5, 2},
      {10.9, 10},
      {-0.5, 0},
      {-0.9, 0},
      {-1.0, -1},
      {11.0, 11},
      {7.0, 7},
      {2147483647.0, 2147483647},
      {2147483647.99, 2147483647},
      {-2147483648.0, -2147483647 - 1},
      {-2147483648.99, -2147483647 - 1},
      // Truncation does not fit in int32_t, or there is no number.
      {2147483648.0, -1},
      {-2147483649.0, -1},
      {1e300, -1},
      {-1e300, -1},
      {kInf, -1},
      {-kInf, -1},
      {std::nan(""), -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PresetIndexOf(c.value), c.index) << "value " << c.value;
  }
}

TEST(CreatePlugin, ReturnsNullWhenMemoryIsExhausted) {
  g_fail_allocation = true;
  IPlugin* plugin = Create_Plugin();
  g_fail_allocation = false;
  EXPECT_EQ(plugin, nullptr);
  Release_Plugin(plugin);  // null does nothing

  plugin = Create_Plugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(plugin->GetName(), "Sepia");
  Release_Plugin(plugin);
}

TEST(PluginMatrix, IsItsTablePointerAtTheSameAddress) {
  IPlugin* plugin = Create_Plugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(static_cast<void*>(static_cast<PluginMatrix*>(plugin)), static_cast<void*>(plugin));
  Release_Plugin(plugin);
}

}  // namespace
}  // namespace sepia
