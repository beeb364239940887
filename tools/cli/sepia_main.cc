/*
 * Runs one command line from its arguments to an exit status. SepiaMain sets up the allocator and
 * the signal handling, then Run parses the options, answers help, version and list at once, and
 * otherwise builds one Toner for WriteContactSheet or ConvertAll to use. Expected errors are
 * caught near where they arise and become 1 for failed work or 2 for a request that can't be
 * carried out as given. Other exceptions end in SepiaMain as 1.
 */
#include "tools/cli/sepia_main.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tone/tone_presets.h"
#include "tools/cli/batch.h"
#include "tools/cli/options.h"
#include "tools/cli/reporter.h"
#include "tools/contact_sheet.h"
#include "tools/formats/image_files.h"
#include "tools/shown_name.h"
#include "tools/signals.h"
#include "tools/toner.h"

namespace sepia {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

int ListPresets() {
  for (int32_t i = 0; i < kPresetCount; ++i) std::printf("%2d  %s\n", i, TonePresets[i].label);
  return 0;
}

int WriteContactSheet(const Options& options, const Toner& toner) {
  const std::string& input = options.inputs[0];
  const std::string& output = options.contact_sheet;
  if (FormatFromExtension(output) != FileFormat::kPng) {
    std::fprintf(stderr, "sepia: %s: a contact sheet is a .png\n", ShownName(output).c_str());
    return kUsage;
  }
  // Refused even with --force, which only reaches the replace rules of the write below.
  if (SameFile(input, output)) {
    std::fprintf(stderr, "sepia: %s: would overwrite the input\n", ShownName(output).c_str());
    return kFailed;
  }
  // Names the file an error is about: the input until the sheet is made, then the output.
  const std::string* subject = &input;
  try {
    DecodeOptions decode;
    // The photo is held whole in memory, so a pixel limit applies even when the user gave none.
    decode.max_pixels = options.max_pixels.value_or(kDefaultMaxMegapixels * 1000000);
    const Image photo = ReadImageFile(input, options.raw_size, decode);
    const Image sheet = MakeContactSheet(photo, toner);
    subject = &output;
    ReplaceRules replace;
    replace.force = options.force;
    WriteImageFile(output, sheet, options.save, {}, std::nullopt, replace);
    return 0;
  } catch (const ImageError& error) {
    std::fprintf(stderr, "sepia: %s: %s\n", ShownName(*subject).c_str(), error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "sepia: %s: out of memory\n", ShownName(*subject).c_str());
  }
  return kFailed;
}

int ConvertAll(const Options& options, const Toner& toner) {
  if (!options.out_dir.empty()) {
    try {
      PrepareOutDir(options.out_dir);
    } catch (const ImageError& error) {
      std::fprintf(stderr, "sepia: %s: %s\n", ShownName(options.out_dir).c_str(), error.what());
      return kFailed;
    }
  }
  std::vector<Job> jobs;
  try {
    // A plan that can't be made counts as a usage error, unlike a folder that can't be prepared.
    // No file has been converted at this point.
    jobs = PlanJobs(options);
  } catch (const ImageError& error) {
    std::fprintf(stderr, "sepia: %s\n", error.what());
    return kUsage;
  }
  // Progress and messages go to stderr, which leaves stdout to an image written with -o -.
  Reporter reporter(stderr, static_cast<int>(jobs.size()));
  SignalWatch::OnResize([&reporter] { reporter.Resize(); });
  SignalWatch::OnInterrupt(
      [&reporter](const char* name) { reporter.Summary(std::string("interrupted by ") + name); });
  const BatchTotals totals = RunJobs(jobs, toner, options, &reporter);
  // Both callbacks refer to the local reporter, so they are replaced by empty ones before it goes
  // out of scope.
  SignalWatch::OnInterrupt({});
  SignalWatch::OnResize({});
  reporter.Summary();
  return totals.failed == 0 ? 0 : kFailed;
}

int Run(int argc, char** argv) {
  Options options;
  try {
    options = ParseCommandLine(argc, argv);
  } catch (const CommandLineError& error) {
    std::fprintf(stderr, "sepia: %s\nTry 'sepia --help'.\n", error.what());
    return kUsage;
  }
  switch (options.action) {
    case Action::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    case Action::kVersion:
      std::printf("sepia %s\n", SEPIA_VERSION);
      return 0;
    case Action::kList:
      return ListPresets();
    case Action::kConvert:
    case Action::kContactSheet:
      break;
  }
  // Made only after the switch, so help, version and list work whatever --module names.
  std::unique_ptr<Toner> toner;
  try {
    toner = options.module.empty() ? MakeEngineToner() : MakeModuleToner(options.module);
  } catch (const ImageError& error) {
    std::fprintf(stderr, "sepia: %s\n", error.what());
    return kFailed;
  }
  return options.action == Action::kContactSheet ? WriteContactSheet(options, *toner)
                                                 : ConvertAll(options, *toner);
}

}  // namespace
}  // namespace sepia

int sepia::SepiaMain(int argc, char** argv) {
  // Large buffers (pixels, whole files) come from the system and go back to
  // it when freed. By default glibc raises this threshold after the first
  // such free and then keeps freed buffers in per-thread arenas, so a batch
  // admitting one large file at a time would still hold one per thread.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Once, before any other thread, so that every thread leaves the signals
  // to it.
  static const sepia::SignalWatch signals;
  // This may run inside another program, so an exception becomes a message and status 1 instead of
  // leaving the function.
  try {
    return sepia::Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sepia: unexpected error: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "sepia: unexpected error\n");
  }
  return 1;
}
