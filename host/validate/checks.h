// The validator's checks. Each runs on its own in a child process and either
// returns (pass) or throws Broken with what it saw.
#ifndef SEPIA_HOST_VALIDATE_CHECKS_H_
#define SEPIA_HOST_VALIDATE_CHECKS_H_

#include <stdexcept>
#include <string>
#include <vector>

namespace sepia {
namespace validate {

struct Check {
  const char* name;
  const char* proves;  // one line: what passing shows
  bool sepia_only;     // one of this module's own promises (--expect sepia)
  void (*run)(const std::string& module_path);
};

// The checks that apply to this build's width, in the order they run.
const std::vector<Check>& Checks();

// What a check saw when the module broke the contract.
class Broken : public std::runtime_error {
 public:
  explicit Broken(const std::string& what) : std::runtime_error(what) {}
};

// Writes "step: WHAT" to standard output at once: if the module crashes or
// hangs next, the parent names the step.
void Step(const std::string& what);

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_CHECKS_H_
