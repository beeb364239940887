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
  bool sepia_only;     // one of the Sepia module's own choices (--expect sepia)
  void (*run)(const std::string& module_path);
};

// The interface's own checks (interface_checks.cc), those of the calling
// convention and processor state (convention_checks.cc), and the Sepia
// module's own choices (sepia_checks.cc).
std::vector<Check> InterfaceChecks();
std::vector<Check> ConventionChecks();
std::vector<Check> SepiaChecks();

// All of them that apply to this build's width, in the order they run.
const std::vector<Check>& Checks();

// What a check saw when the module broke the contract.
class Broken : public std::runtime_error {
 public:
  explicit Broken(const std::string& what) : std::runtime_error(what) {}
};

// Writes "step: CALL\tCIRCUMSTANCE" to standard output at once: if the
// module crashes or hangs next, the parent names the call as made (e.g.
// "Process(null, null, 0, 0, record)") and under what it was made.
void Step(const std::string& call, const std::string& circumstance = "");

// The call and the circumstance of a step line's text.
struct StepText {
  std::string call, circumstance;
};
StepText ParseStep(const std::string& text);

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_CHECKS_H_
