// Converting many files: where each output goes, and the work spread over
// the cores.
#ifndef SEPIA_TOOLS_CLI_BATCH_H_
#define SEPIA_TOOLS_CLI_BATCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli/options.h"
#include "tools/cli/reporter.h"
#include "tools/toner.h"

namespace sepia {

struct Job {
  std::string input;
  std::string output;
  std::string refusal;                // the message why the job must not run; empty when it may
  bool refused_with_another = false;  // must not run; another job's refusal says why
  bool duplicate = false;  // an earlier job has the same input and output: skipped, noted
};

// Creates the --out-dir folder when it does not exist. Throws ImageError.
void PrepareOutDir(const std::string& out_dir);

// True when `a` and `b` name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

// One job per input. Refuses an output that would replace an input (unless
// in place is allowed), one named for two inputs, one of an unknown format,
// and with --keep-tree an input outside its folder. Throws ImageError when
// the --keep-tree folder cannot be resolved.
std::vector<Job> PlanJobs(const Options& options);

struct BatchTotals {
  int converted = 0;
  int failed = 0;
  double megapixels = 0;
};

// The memory a batch may fill when --memory-limit is not given: three
// quarters of what is available at start (the system's, and within the
// cgroup's and the address-space limits).
uint64_t DefaultMemoryLimit();

// Runs the jobs, `jobs` files at a time (or one file in `jobs` bands),
// reporting each failure and carrying on with the rest. A file is started
// only when the memory its header says it needs fits beside the files under
// way within the memory limit; one that needs more than the whole limit is
// refused.
BatchTotals RunJobs(const std::vector<Job>& jobs, const Toner& toner, const Options& options,
                    Reporter* reporter);

}  // namespace sepia

#endif  // SEPIA_TOOLS_CLI_BATCH_H_
