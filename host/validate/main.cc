// sepia-validate: checks that a module of the plug-in interface keeps its
// contract, each check in a child process of its own with a time limit.
//
//   sepia-validate [--expect sepia] [--junit FILE] [--timeout SECONDS] MODULE
//   sepia-validate --list
//
// One line per check, then "N passed, N failed" (and ", N skipped" for
// checks that could not run because of an earlier failure). Exit status 0
// when every check passes, 1 when any fails, 2 for a usage error or a module
// that cannot be loaded.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "host/validate/checks.h"
#include "host/validate/module_imports.h"
#include "host/validate/platform.h"

namespace sepia {
namespace validate {
namespace {

constexpr const char* kUsage =
    "usage: sepia-validate [--expect sepia] [--junit FILE] [--timeout SECONDS] MODULE\n"
    "       sepia-validate --list\n";

#if defined(_WIN32) && defined(_WIN64)
constexpr const char* kPlatform = "64-bit Windows";
#elif defined(_WIN32)
constexpr const char* kPlatform = "32-bit Windows";
#else
constexpr const char* kPlatform = "x86-64 Linux";
#endif

struct Options {
  std::string module;
  std::string junit;
  bool expect_sepia = false;
  double timeout = 120;
};

struct Outcome {
  const Check* check;
  bool passed;
  bool skipped;      // could not run: an earlier check found why
  std::string seen;  // when not passed
  double seconds;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "sepia-validate: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// In the child: runs one check and says "pass" or "fail: what was seen".
int RunInChild(const std::string& name, const std::string& module) {
  ReportCrashesToParent();
  for (const Check& check : Checks()) {
    if (name != check.name) continue;
    try {
      check.run(module);
      std::printf("pass\n");
      std::fflush(stdout);  // before anything at exit can crash
      return 0;
    } catch (const std::exception& e) {
      std::printf("fail: %s\n", e.what());
      std::fflush(stdout);
      return 1;
    }
  }
  std::printf("fail: no check is named %s\n", name.c_str());
  return 1;
}

// On Windows, why a module of the other width cannot load: its PE header's
// machine field. Empty when the width is this program's, or elsewhere.
std::string OtherWidth(const std::string& module) {
#if defined(_WIN32)
  std::ifstream file(module, std::ios::binary);
  unsigned char dos[64] = {}, pe[6] = {};
  if (!file.read(reinterpret_cast<char*>(dos), sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z') {
    return "";
  }
  const uint32_t offset = dos[60] | dos[61] << 8 | dos[62] << 16 | uint32_t{dos[63]} << 24;
  if (!file.seekg(offset) || !file.read(reinterpret_cast<char*>(pe), sizeof(pe))) return "";
  const unsigned machine = pe[4] | pe[5] << 8;
  const unsigned mine = sizeof(void*) == 8 ? 0x8664 : 0x14C;
  if (pe[0] != 'P' || pe[1] != 'E' || machine == mine) return "";
  if (machine == 0x8664) return "; it is a 64-bit module: check it with the 64-bit sepia-validate";
  if (machine == 0x14C) return "; it is a 32-bit module: check it with the 32-bit sepia-validate";
#else
  (void)module;
#endif
  return "";
}

// In the child: loads the module, nothing more.
int TryLoad(const std::string& module) {
  ReportCrashesToParent();
  std::vector<std::string> missing;
  std::string error;
  if (!FindMissingExports(module, &missing, &error)) {
    std::string needs;
    for (const std::string& name : MissingLibraries(module)) {
      needs += (needs.empty() ? "; it imports " : ", ") + name;
    }
    if (!needs.empty()) needs += ", which cannot be found";
    std::printf("fail: %s%s%s\n", error.c_str(), needs.c_str(), OtherWidth(module).c_str());
    return 1;
  }
  std::printf("pass\n");
  return 0;
}

// What a child's output and end say: passed, or what was seen. `crashed_in`
// gets the call a crash or hang happened in, if any.
bool Verdict(const ChildEnd& end, std::string* seen, std::string* crashed_in = nullptr) {
  std::string step, last;
  std::size_t start = 0;
  while (start < end.output.size()) {
    std::size_t stop = end.output.find('\n', start);
    if (stop == std::string::npos) stop = end.output.size();
    std::string line = end.output.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("step: ", 0) == 0) {
      step = line.substr(6);
    } else if (!line.empty()) {
      last = line;
    }
    start = stop + 1;
  }
  if (end.exited && end.status == 0 && last == "pass") return true;
  const bool failed = last.rfind("fail: ", 0) == 0;
  if (end.exited && end.status == 1 && failed) {
    *seen = last.substr(6);
    return false;
  }
  const std::string ending =
      end.exited ? "ended with status " + std::to_string(end.status) : end.how;
  if (failed || last == "pass") {
    // The check had finished: the module failed while the process ended.
    *seen = (failed ? last.substr(6) : "passed") + ", then at exit: " + ending;
  } else {
    *seen = ending + (end.exited ? " without a verdict" : "");
    if (!step.empty()) {
      const StepText text = ParseStep(step);
      *seen += " during: " + text.call;
      if (!text.circumstance.empty()) *seen += ", " + text.circumstance;
      if (crashed_in != nullptr) *crashed_in = text.call;
    }
  }
  return false;
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (c < 0x20 && c != '\t') {
          out += ' ';  // not allowed in XML 1.0
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The JUnit report, written beside FILE first and renamed over it whole.
bool WriteJunit(const Options& options, const std::string& full_path,
                const std::vector<Outcome>& outcomes, int failed, int skipped, double seconds) {
  const std::string temporary = options.junit + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    char time[32];
    std::snprintf(time, sizeof(time), "%.3f", seconds);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites tests=\"" << outcomes.size() << "\" failures=\"" << failed << "\" time=\""
        << time << "\">\n"
        << "  <testsuite name=\"sepia-validate\" tests=\"" << outcomes.size() << "\" failures=\""
        << failed << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << time << "\">\n"
        << "    <properties>\n"
        << "      <property name=\"module\" value=\"" << XmlEscaped(full_path) << "\"/>\n"
        << "      <property name=\"platform\" value=\"" << kPlatform << "\"/>\n"
        << "    </properties>\n";
    for (const Outcome& o : outcomes) {
      std::snprintf(time, sizeof(time), "%.3f", o.seconds);
      out << "    <testcase classname=\"sepia-validate\" name=\"" << o.check->name << "\" time=\""
          << time << "\"";
      if (o.passed) {
        out << "/>\n";
      } else if (o.skipped) {
        out << ">\n      <skipped message=\"" << XmlEscaped(o.seen) << "\"/>\n    </testcase>\n";
      } else {
        out << ">\n      <failure message=\"" << XmlEscaped(o.seen) << "\">"
            << XmlEscaped(o.check->proves) << "</failure>\n    </testcase>\n";
      }
    }
    out << "  </testsuite>\n</testsuites>\n";
    out.close();
    if (!out) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, options.junit, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

int Validate(const Options& options) {
  std::string seen;
  if (!Verdict(RunSelf({"--try-load", options.module}, options.timeout), &seen)) {
    std::fprintf(stderr, "sepia-validate: %s\n", seen.c_str());
    return 2;
  }
  const std::string full_path = FullPath(options.module);
  std::printf("%s: %s module%s\n", full_path.c_str(), kPlatform,
              options.expect_sepia ? ", expected to be Sepia" : "");
  const auto started = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes;
  int failed = 0, skipped = 0;
  std::string missing_export;
  // Calls that crashed or hung, and the check that found each: a later
  // check stopped by the same call could not run, and says so.
  std::vector<std::pair<std::string, std::string>> crashes;
  for (const Check& check : Checks()) {
    if (check.sepia_only && !options.expect_sepia) continue;
    const auto begin = std::chrono::steady_clock::now();
    Outcome o{&check, false, false, "", 0};
    if (!missing_export.empty()) {
      // Every other check drives the module through its exports.
      o.skipped = true;
      o.seen = "not run: " + missing_export;
    } else {
      std::string crashed_in;
      try {
        o.passed = Verdict(RunSelf({"--run-check", check.name, full_path}, options.timeout),
                           &o.seen, &crashed_in);
      } catch (const std::exception& e) {
        o.seen = std::string("not run: ") + e.what();
      }
      for (const auto& crash : crashes) {
        if (!crashed_in.empty() && crash.first == crashed_in) {
          o.skipped = true;
          o.seen = "not run to the end: " + crashed_in + " crashed or hung, as " + crash.second +
                   " found";
        }
      }
      if (!crashed_in.empty() && !o.skipped) crashes.push_back({crashed_in, check.name});
      if (!o.passed && std::string(check.name) == "exports") {
        missing_export = "the module lacks an export (see exports)";
      }
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (o.passed) {
      std::printf("%-22s pass\n", check.name);
    } else if (o.skipped) {
      std::printf("%-22s skip  %s\n", check.name, o.seen.c_str());
      ++skipped;
    } else {
      std::printf("%-22s FAIL  %s\n", check.name, o.seen.c_str());
      ++failed;
    }
    std::fflush(stdout);
    outcomes.push_back(o);
  }
  const int passed = static_cast<int>(outcomes.size()) - failed - skipped;
  if (skipped > 0) {
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  } else {
    std::printf("%d passed, %d failed\n", passed, failed);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.junit.empty() &&
      !WriteJunit(options, full_path, outcomes, failed, skipped, seconds)) {
    std::fprintf(stderr, "sepia-validate: cannot write %s\n", options.junit.c_str());
    return 2;
  }
  return failed == 0 && skipped == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--run-check") return RunInChild(args[1], args[2]);
  if (args.size() == 2 && args[0] == "--try-load") return TryLoad(args[1]);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--list") {
    for (const Check& check : Checks()) {
      std::printf("%-22s %s%s\n", check.name, check.proves,
                  check.sepia_only ? " (--expect sepia)" : "");
    }
    return 0;
  }
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--expect") {
      if (!has_value) return UsageError("--expect needs a value");
      if (args[++i] != "sepia") return UsageError("--expect knows only \"sepia\"");
      options.expect_sepia = true;
    } else if (arg == "--junit") {
      if (!has_value) return UsageError("--junit needs a file");
      options.junit = args[++i];
    } else if (arg == "--timeout") {
      if (!has_value) return UsageError("--timeout needs a number of seconds");
      char* end = nullptr;
      options.timeout = std::strtod(args[++i].c_str(), &end);
      if (*end != '\0' || !(options.timeout > 0 && options.timeout < 1e6)) {
        return UsageError("--timeout needs a positive number of seconds");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option " + arg);
    } else if (options.module.empty()) {
      options.module = arg;
    } else {
      return UsageError("one module at a time");
    }
  }
  if (options.module.empty()) return UsageError("no module given");
  return Validate(options);
}

}  // namespace
}  // namespace validate
}  // namespace sepia

int main(int argc, char** argv) {
  try {
    return sepia::validate::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sepia-validate: %s\n", e.what());
    return 2;
  }
}
