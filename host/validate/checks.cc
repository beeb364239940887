/*
 * Joins the three groups of checks into one list, built on first use, and carries progress as
 * text: Step writes call and circumstance with a tab between them, and ParseStep splits at the
 * first tab.
 */
#include "host/validate/checks.h"

#include <cstdio>

namespace sepia {
namespace validate {

void Step(const std::string& call, const std::string& circumstance) {
  std::printf("step: %s\t%s\n", call.c_str(), circumstance.c_str());
  // Output to a pipe is buffered, and a crash would lose a line not yet flushed.
  std::fflush(stdout);
}

StepText ParseStep(const std::string& text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string::npos) return {text, ""};
  return {text.substr(0, tab), text.substr(tab + 1)};
}

const std::vector<Check>& Checks() {
  static const std::vector<Check> checks = [] {
    std::vector<Check> all = InterfaceChecks();
    for (const auto& part : {ConventionChecks(), SepiaChecks()}) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }();
  return checks;
}

}  // namespace validate
}  // namespace sepia
