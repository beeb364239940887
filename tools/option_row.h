// One option of the command line, as the table of options holds it: its
// names, its argument, its help and what it sets. The tool's own options set
// Options (tools/cli/options.h); each format's save options set SaveOptions
// (tools/formats/file_format.h) and are rows of the same table.
#ifndef SEPIA_TOOLS_OPTION_ROW_H_
#define SEPIA_TOOLS_OPTION_ROW_H_

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sepia {

// A command line that cannot be carried out; the message says why.
class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename Target>
struct OptionRow {
  const char* long_name;  // without the dashes
  char short_name;        // 0: none
  const char* argument;   // the value's name in --help; nullptr: takes none
  // --help's text, wrapped, one line after another; an empty first line puts
  // the text under the names.
  std::string help;
  // Sets `target` from `value` (nullptr for an option without argument).
  // Throws CommandLineError for a bad value.
  std::function<void(Target* target, const char* value)> set;
};

// "a, b or c".
inline std::string ListOf(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return text;
}

// A whole decimal number from `low` to `high`, or nothing.
inline std::optional<long> ParseNumber(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The value of --`name`, a whole number from `low` to `high`. Throws
// CommandLineError.
inline long NumberOption(const char* name, const char* text, long low, long high) {
  const std::optional<long> value = ParseNumber(text, low, high);
  if (!value) {
    throw CommandLineError(std::string("--") + name + " takes a number from " +
                           std::to_string(low) + " to " + std::to_string(high) + ", not '" + text +
                           "'");
  }
  return *value;
}

// The words an option takes and what each means.
template <typename Value>
using Choices = std::vector<std::pair<const char*, Value>>;

// The words of `choices`, as a list for messages and --help: "a, b or c".
template <typename Value>
std::string ChoiceList(const Choices<Value>& choices) {
  std::vector<std::string> words;
  for (const auto& choice : choices) words.push_back(choice.first);
  return ListOf(words);
}

// The value of --`name` that `text` names among `choices`. Throws
// CommandLineError.
template <typename Value>
Value ChoiceOption(const char* name, const std::string& text, const Choices<Value>& choices) {
  for (const auto& choice : choices) {
    if (text == choice.first) return choice.second;
  }
  throw CommandLineError(std::string("--") + name + " takes " + ChoiceList(choices) + ", not '" +
                         text + "'");
}

}  // namespace sepia

#endif  // SEPIA_TOOLS_OPTION_ROW_H_
