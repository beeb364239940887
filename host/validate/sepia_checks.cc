// The Sepia module's own choices, checked with --expect sepia: its exact
// texts, numbers and record, what it does with a value outside 0 to 10
// (converts nothing), and the exact bytes of every preset. The identifier's
// maker segment is not pinned: any "com.<maker>.sepia" passes.
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/validate/check_support.h"
#include "host/validate/sepia_promises.h"
#include "tone/tone_row.h"

namespace sepia {
namespace validate {
namespace {

// Compares the characters, not the addresses, and throws at a mismatch, so the first wrong text
// ends the calling check.
void ExpectText(const std::string& what, const char* got, const char* want) {
  const std::string text = Text(got, what.c_str());
  if (text != want) throw Broken(what + " is \"" + text + "\", not \"" + want + "\"");
}

void ExpectNumber(const std::string& what, int32_t got, int32_t want) {
  if (got != want) {
    throw Broken(what + " returned " + std::to_string(got) + ", not " + std::to_string(want));
  }
}

// "com.<maker>.sepia", the maker a lower-case word of letters and digits.
bool IsSepiaIdentifier(const std::string& id) {
  const std::string head = "com.", tail = ".sepia";
  // "com.sepia" has 9 characters, but head and tail together need 10: without the length test they
  // would share its dot and both match. Testing the length first also keeps the tail's start from
  // wrapping below zero and leaves the maker at least one character.
  if (id.size() <= head.size() + tail.size() || id.compare(0, head.size(), head) != 0 ||
      id.compare(id.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string maker = id.substr(head.size(), id.size() - head.size() - tail.size());
  // For "com.toning.sepia" the maker is "toning". A digit may follow the first letter but not
  // replace it; a further dot or a capital fails. The casts are needed because the <cctype>
  // functions are undefined for negative char values other than EOF.
  if (!std::islower(static_cast<unsigned char>(maker[0]))) return false;
  for (char c : maker) {
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

void CheckSepiaAnswers(const std::string& path) {
  auto module = Load(path);
  Step("GetPluginName(), GetPluginID(), GetCategory()");
  ExpectText("GetPluginName", module->PluginName(), "Sepia");
  const std::string id = Text(module->PluginId(), "GetPluginID");
  if (!IsSepiaIdentifier(id)) {
    throw Broken("GetPluginID is \"" + id + "\", not \"com.<maker>.sepia\" in lower case");
  }
  ExpectNumber("GetCategory", module->Category(), 0);
  // Declared after `module`, so destroyed before it: an object has to go back before its module is
  // unloaded.
  Object object(*module);

  // The record, in a host buffer that continues past byte 291.
  alignas(8) uint8_t bytes[512];
  // A byte the module leaves alone still holds 0xA5, so the comparison below also shows stray
  // writes between the labels and byte 256, or past byte 291.
  std::memset(bytes, 0xA5, sizeof(bytes));
  Step("every operation", "in table order");
  const PluginAnswers got =
      AskEveryOperation(object.get(), reinterpret_cast<ParameterInfo*>(bytes));
  ExpectText("GetName", got.name.c_str(), "Sepia");
  ExpectText("GetDescription", got.description.c_str(), "Simulates Sepia and other tones");
  const struct {
    const char* name;
    int32_t got, want;
  } numbers[] = {
      {"GetFlagA", got.flag_a, 1},
      {"GetFlagB", got.flag_b, 1},
      {"GetNumberA", got.number_a, 0x483D38},
      {"GetNumberB", got.number_b, 0x828282},
      {"GetNumberC", got.number_c, 70},
      {"GetFlagC", got.flag_c, 1},
      {"GetParameterInfo", got.parameter_info, 1},
      {"GetFlagD", got.flag_d, 0},
      {"RequestB", got.request_b, 0},
      {"RequestE", got.request_e, 0},
      {"RequestF", got.request_f, 0},
      {"RequestG", got.request_g, 1},
      {"RequestH", got.request_h, 1},
  };
  for (const auto& n : numbers) ExpectNumber(n.name, n.got, n.want);

  uint8_t want[512];
  std::memset(want, 0xA5, sizeof(want));
  std::string labels;
  for (const char* label : kSepiaPresetLabels)
    labels += (labels.empty() ? "" : "|") + std::string(label);
  // The labels take 97 characters and the 10 separators bring that to 107; the + 1 copies the NUL
  // as the 108th byte. Bytes 108-255 stay 0xA5.
  std::memcpy(want, labels.c_str(), labels.size() + 1);
  // In record order: value, firstIndex, lastIndex (11 - 1 = 10) and otherNumber. The four doubles
  // fill bytes 256-287, so the integer follows at 288.
  const double record_numbers[4] = {0.0, 0.0, kSepiaPresets - 1, 0.0};
  std::memcpy(want + 256, record_numbers, sizeof(record_numbers));
  const int32_t other_integer = 3;
  std::memcpy(want + 288, &other_integer, sizeof(other_integer));
  for (std::size_t i = 0; i < sizeof(bytes); ++i) {
    if (bytes[i] != want[i]) {
      throw Broken("record byte " + std::to_string(i) + " is " + Hex(bytes[i]) + ", not " +
                   Hex(want[i]));
    }
  }

  // Values select presets by truncation toward zero; others convert nothing.
  const Size size = {67, 3};
  const std::vector<uint8_t> image = SourceImage(size.Bytes());
  // These pairs tell truncation from other roundings: to nearest, 10.9 would become 11 and 0.999
  // would become 1; rounding down, -0.9 would become -1.
  const struct {
    double value, same_as;
  } truncated[] = {{10.9, 10}, {-0.9, 0}, {2.5, 2}, {0.999, 0}};
  for (const auto& t : truncated) {
    Step(ProcessCall(size, t.value));
    ExpectSameBytes("it does not convert as value " + Number(t.same_as), image,
                    Converted(object.get(), image, size, t.value, false),
                    Converted(object.get(), image, size, t.same_as, false), size, t.value);
  }
  // -1.0 and 11.0 are the first whole values outside the range. 2147483648.0 is one more than the
  // largest int32_t; like NaN, infinity and the 1e300 pair it has no int32_t value, so a range
  // test has to come before any such conversion.
  const double none[] = {
      std::numeric_limits<double>::quiet_NaN(), 11.0, -1.0, 1e300, -1e300, 2147483648.0,
      std::numeric_limits<double>::infinity()};
  for (double value : none) {
    Step(ProcessCall(size, value));
    ExpectSameBytes("a value that selects no preset converted", image,
                    Converted(object.get(), image, size, value, false), image, size, value);
  }
}

void CheckSepiaPresets(const std::string& path) {
  auto module = Load(path);
  Object object(*module);
  std::vector<uint8_t> src(4 * kAllColours), dst(4 * kAllColours);
  // Pixel i holds colour i, blue first: i = 0x123456 gives 56 34 12, and its fourth byte is the
  // low byte of i * 131, here 02.
  for (std::size_t i = 0; i < kAllColours; ++i) {
    src[4 * i + 0] = static_cast<uint8_t>(i);
    src[4 * i + 1] = static_cast<uint8_t>(i >> 8);
    src[4 * i + 2] = static_cast<uint8_t>(i >> 16);
    src[4 * i + 3] = static_cast<uint8_t>(i * 131);
  }
  const Size all = {kAllColoursSide, kAllColoursSide};
  std::string wrong;
  for (int preset = 0; preset < kSepiaPresets; ++preset) {
    Step(ProcessCall(all, preset), std::string("every colour with ") + kSepiaPresetLabels[preset]);
    Process(object.get(), dst.data(), src.data(), all, preset);
    const uint64_t digest = ColourDigest(dst.data(), kAllColours);
    // A matching digest settles the preset without a second conversion or a pixel comparison.
    if (digest == kPresetDigests[preset]) continue;
    // The digest is the pin; the reference kernel names the first pixel.
    std::vector<uint8_t> want = src;
    ToneRow_C(want.data(), src.data(), kAllColours, preset);
    // The digest skips the fourth byte, so it is copied from the result and cannot be reported as
    // a difference here.
    for (std::size_t i = 3; i < want.size(); i += 4) want[i] = dst[i];
    // This text stands when the comparison below finds no difference, that is, when module and
    // reference kernel agree with each other but not with the pin.
    std::string pixel = "digest " + Hex(digest) + ", not " + Hex(kPresetDigests[preset]);
    try {
      ExpectSameBytes(kSepiaPresetLabels[preset], src, dst, want, all, preset);
    } catch (const Broken& e) {
      pixel = e.what();
    }
    // Failures are gathered, not thrown at once, so one run reports each wrong preset.
    wrong += (wrong.empty() ? "" : "; ") + pixel;
  }
  if (!wrong.empty()) throw Broken(wrong);
}

}  // namespace

// Each check loads the module and makes its object itself, so neither needs the other to have run.
std::vector<Check> SepiaChecks() {
  return {
      {"sepia-answers",
       "Sepia's texts, numbers and record; values truncate toward zero, those outside 0 to 10 "
       "convert nothing",
       true, CheckSepiaAnswers},
      {"sepia-presets", "every colour under every preset gives Sepia's pinned bytes", true,
       CheckSepiaPresets},
  };
}

}  // namespace validate
}  // namespace sepia
