// sepia._convert: image files converted by the sepia tool's own code (its
// command line, its plan of outputs, its batch, readers, writers and
// metadata), for sepia.tone_file, sepia.tone_files and python -m sepia. The
// arguments are checked and the results told apart in sepia/_files.py.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/cli/batch.h"
#include "tools/cli/options.h"
#include "tools/cli/reporter.h"
#include "tools/cli/sepia_main.h"
#include "tools/formats/file_formats.h"
#include "tools/image.h"
#include "tone/worker_pool.h"
#include "tools/toner.h"

namespace py = pybind11;

namespace {

constexpr std::size_t kFilesPerThreadBetweenChecks = 16;

// getopt, under the command line's parsing, keeps its state in globals.
std::mutex command_line_mutex;

std::vector<char*> Argv(std::vector<std::string>* args) {
  std::vector<char*> argv;
  for (std::string& arg : *args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

sepia::Options Parse(std::vector<std::string> args) {
  std::vector<char*> argv = Argv(&args);
  std::lock_guard<std::mutex> lock(command_line_mutex);
  return sepia::ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

// Whether each option of the command line takes a value, by long name; and
// the long names of the formats' save options.
py::tuple OptionNames() {
  py::list save;
  for (const sepia::OptionRow<sepia::SaveOptions>& row : sepia::SaveOptionRows()) {
    save.append(row.long_name);
  }
  py::dict takes_value;
  for (const sepia::OptionRow<sepia::Options>& row : sepia::OptionTable()) {
    takes_value[row.long_name] = row.argument != nullptr;
  }
  return py::make_tuple(takes_value, save);
}

bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One input: its output, "converted", "failed" or "skipped", and the
// messages about it (notes for a converted file, the reason for a failed
// one), each as the tool prints it after "sepia: ".
using FileResult = std::tuple<py::bytes, py::bytes, std::string, std::vector<py::bytes>>;

// Converts as the tool does with the command line `args` (inputs and where
// they go, after the options); an input whose output exists is skipped
// when asked. Throws CommandLineError for a command line the tool refuses
// (a --keep-tree folder that cannot be resolved among them), ImageError for
// an output folder that cannot be made.
std::vector<FileResult> Convert(const std::vector<std::string>& args, bool skip_existing) {
  const sepia::Options options = Parse(args);
  std::vector<sepia::Job> jobs;
  std::vector<std::string> status;
  std::vector<sepia::Reporter::Outcome> outcomes;
  bool interrupted = false;
  {
    py::gil_scoped_release unlocked;
    static const std::unique_ptr<sepia::Toner> toner = sepia::MakeEngineToner();
    if (!options.out_dir.empty()) {
      try {
        sepia::PrepareOutDir(options.out_dir);
      } catch (const sepia::ImageError& error) {
        throw sepia::ImageError(options.out_dir + ": " + error.what());
      }
    }
    try {
      jobs = sepia::PlanJobs(options);
    } catch (const sepia::ImageError& error) {
      throw sepia::CommandLineError(error.what());  // the tool's usage error
    }
    std::vector<sepia::Job> to_run;
    std::vector<std::size_t> run_index;
    std::map<std::string, std::string> shared_refusals;  // by output
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const sepia::Job& job = jobs[i];
      if (!job.refusal.empty()) shared_refusals.emplace(job.output, job.refusal);
      if (skip_existing && job.refusal.empty() && !job.refused_with_another && IsFile(job.output)) {
        status.push_back("skipped");
        continue;
      }
      status.push_back("");
      to_run.push_back(job);
      run_index.push_back(i);
    }
    // The files run in slices of a few per thread, between which a pending
    // KeyboardInterrupt stops the run: what is done stays done, and no
    // output is left half-written.
    const std::size_t threads = options.jobs > 0 ? options.jobs : sepia::UsableCores();
    const std::size_t slice = kFilesPerThreadBetweenChecks * threads;
    outcomes.resize(jobs.size());
    for (std::size_t first = 0; first < to_run.size() && !interrupted; first += slice) {
      const std::size_t end = std::min(to_run.size(), first + slice);
      const std::vector<sepia::Job> part(to_run.begin() + first, to_run.begin() + end);
      sepia::Reporter reporter(static_cast<int>(part.size()));
      sepia::RunJobs(part, *toner, options, &reporter);
      const std::vector<sepia::Reporter::Outcome> ran = reporter.outcomes();
      for (std::size_t k = 0; k < ran.size(); ++k) {
        const std::size_t i = run_index[first + k];
        outcomes[i] = ran[k];
        status[i] = ran[k].converted ? "converted" : "failed";
        // The tool says why once for all the inputs of a shared output.
        if (jobs[i].refused_with_another) {
          const auto shared = shared_refusals.find(jobs[i].output);
          outcomes[i].messages.push_back(shared != shared_refusals.end()
                                             ? shared->second
                                             : jobs[i].output +
                                                   ": named as the output of several inputs");
        }
      }
      py::gil_scoped_acquire locked;
      interrupted = PyErr_CheckSignals() != 0;
    }
  }
  if (interrupted) throw py::error_already_set();
  std::vector<FileResult> results;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    std::vector<py::bytes> messages;
    for (const std::string& message : outcomes[i].messages) messages.emplace_back(message);
    results.emplace_back(py::bytes(jobs[i].input), py::bytes(jobs[i].output), status[i],
                         std::move(messages));
  }
  return results;
}

// The tool's whole run of the command line `args`, its messages on stderr.
int Main(std::vector<std::string> args) {
  std::vector<char*> argv = Argv(&args);
  py::gil_scoped_release unlocked;
  std::lock_guard<std::mutex> lock(command_line_mutex);
  const int status = sepia::SepiaMain(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  return status;
}

}  // namespace

PYBIND11_MODULE(_convert, m) {
  m.doc() = "The sepia tool's conversion of files; use the sepia package.";
  py::register_exception<sepia::CommandLineError>(m, "CommandLineError", PyExc_ValueError);
  py::register_exception<sepia::ImageError>(m, "ImageError", PyExc_OSError);
  m.def("option_names", &OptionNames);
  m.def("convert", &Convert, py::arg("args"), py::arg("skip_existing"));
  m.def("main", &Main, py::arg("args"));
}
