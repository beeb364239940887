// The manual lists the options of the table: the same names, short names
// and values, in the same order as --help.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/cli/options.h"

namespace sepia {
namespace {

// An option as a line of text: "-p --preset VALUE", "--null".
std::string Describe(char short_name, const std::string& long_name, bool takes_value) {
  return (short_name != 0 ? std::string("-") + short_name + " " : "") + "--" + long_name +
         (takes_value ? " VALUE" : "");
}

// The options of the manual's OPTIONS section, from the line after each .TP:
// ".BR \-p \", \" \-\-preset \" \fIP\fR\"" gives "-p --preset VALUE".
std::vector<std::string> ManualOptions(const std::string& path) {
  std::ifstream manual(path);
  EXPECT_TRUE(manual) << path;
  std::vector<std::string> options;
  bool in_options = false;
  for (std::string line, previous; std::getline(manual, line); previous = line) {
    if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
    if (!in_options || previous != ".TP") continue;
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        plain += '-';
        ++i;
      } else if (line.compare(i, 3, "\\fI") == 0 || line.compare(i, 3, "\\fR") == 0) {
        i += 2;
      } else if (line[i] != '"' && line[i] != ',') {
        plain += line[i];
      }
    }
    std::istringstream words(plain);
    std::string word, long_name;
    char short_name = 0;
    bool takes_value = false;
    words >> word;  // the macro
    while (words >> word) {
      if (word.rfind("--", 0) == 0) {
        long_name = word.substr(2);
      } else if (word.size() == 2 && word[0] == '-') {
        short_name = word[1];
      } else {
        takes_value = true;
      }
    }
    options.push_back(Describe(short_name, long_name, takes_value));
  }
  return options;
}

TEST(OptionTable, TheManualListsEveryOptionInOrder) {
  std::vector<std::string> table;
  for (const OptionRow<Options>& row : OptionTable()) {
    table.push_back(Describe(row.short_name, row.long_name, row.argument != nullptr));
  }
  EXPECT_EQ(ManualOptions(SEPIA_MAN_PAGE), table);
}

}  // namespace
}  // namespace sepia
