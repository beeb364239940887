/*
 * Turns the options into a list of jobs and converts them on several threads. PlanJobs settles
 * each output path and marks clashing jobs with a refusal before any file is written. RunJobs then
 * lets its workers draw jobs from a shared atomic index; a refused job is only reported, the
 * others go through Convert. A job that fails with an image error or lack of memory becomes a
 * message and a failed count, and the rest go on.
 */
#include "tools/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <thread>

#include "tools/exif_thumbnail.h"
#include "tools/image_files.h"

namespace sepia {
namespace {

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A key equal for two paths exactly when they name the same file, existing
// or not: device and inode when it exists, else the real path of its folder
// and its name.
std::string FileKey(const std::string& path) {
  // stat follows symbolic links, so a link and its target share a key. The "inode" and "path"
  // prefixes keep the two kinds of key apart.
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == nullptr) return "path " + path;
  return "path " + std::string(real) + "/" + BaseName(path);
}

// Reads, tones and writes one job; any failure becomes a message naming the
// file it concerns.
bool Convert(const Job& job, const Toner& toner, const Options& options, int bands,
             Reporter* reporter, double* megapixels) {
  // Names the file to blame in the handlers below: the input while reading and toning, the output
  // once writing starts.
  const std::string* subject = &job.input;
  try {
    Image image = ReadImageFile(job.input, options.raw_size);
    std::vector<std::string> notes;
    if (!options.no_tone) {
      ToneImage(toner, &image, options.preset, bands);
      notes = ToneExifThumbnail(toner, options.preset, &image);
    }
    subject = &job.output;
    for (std::string& note : WriteImageFile(job.output, image, WriteSettingsFor(options, bands))) {
      notes.push_back(std::move(note));
    }
    for (const std::string& note : notes) reporter->Message(job.output + ": " + note);
    *megapixels = static_cast<double>(image.byte_count() / 4) / 1e6;
    return true;
  } catch (const ImageError& error) {
    reporter->Message(*subject + ": " + error.what());
  } catch (const std::bad_alloc&) {
    reporter->Message(*subject + ": out of memory");
  }
  return false;
}

}  // namespace

// Accepts a folder that exists and otherwise creates the last part of the path only; mkdir fails
// when the parent is missing.
void PrepareOutDir(const std::string& out_dir) {
  struct stat info;
  if (stat(out_dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw ImageError("not a folder");
    return;
  }
  if (mkdir(out_dir.c_str(), 0777) != 0) {
    throw ImageError(std::string("cannot create the folder: ") + std::strerror(errno));
  }
}

// False when either path cannot be examined, so an output that does not exist yet matches no
// input.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::vector<Job> PlanJobs(const Options& options) {
  std::vector<Job> jobs;
  for (const std::string& input : options.inputs) {
    Job job{input, input, ""};
    // The output folder is applied last and wins over a single output name: "in/a.png" with folder
    // "out" gives "out/a.png". With neither set, the output stays the input itself, which the
    // checks below refuse without --in-place.
    if (!options.output.empty()) job.output = options.output;
    if (!options.out_dir.empty()) job.output = options.out_dir + "/" + BaseName(input);
    jobs.push_back(job);
  }
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    // Recorded before the other checks, so a job refused for its format still counts as a user of
    // its output.
    by_output[FileKey(job.output)].push_back(i);
    if (!FormatFromExtension(job.output)) {
      job.refusal = "unknown output format (use .png, .jpg, .jpeg or .bgra)";
      continue;
    }
    // --in-place lets an output replace its own input only: replacing
    // another job's input would depend on which job runs first.
    for (const std::string& input : options.inputs) {
      if (!SameFile(job.output, input)) continue;
      if (!options.in_place) {
        job.refusal = "would overwrite the input " + input + " (add --in-place to allow it)";
      } else if (!SameFile(job.input, input)) {
        job.refusal = "would overwrite " + input + ", an input of another file";
      }
    }
  }
  // Refuses every job of a shared output, not just the later ones, so that the result does not
  // depend on which runs first. This replaces a refusal set above.
  for (const auto& [key, users] : by_output) {
    if (users.size() < 2) continue;
    for (std::size_t i : users) {
      jobs[i].refusal = "named as the output of " + std::to_string(users.size()) +
                        " inputs (" + jobs[users[0]].input + ", " + jobs[users[1]].input +
                        (users.size() > 2 ? ", ..." : "") + ")";
    }
  }
  return jobs;
}

BatchTotals RunJobs(const std::vector<Job>& jobs, const Toner& toner, const Options& options,
                    Reporter* reporter) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = options.jobs > 0 ? options.jobs : cores;
  const int workers = std::max(1, std::min<int>(threads, static_cast<int>(jobs.size())));
  // Threads left over by a short job list go into each image: 8 threads and 3 jobs give 3 workers
  // with 2 bands each, while 20 jobs give 8 workers with 1 band.
  const int bands = std::max(1, threads / workers);

  std::atomic<std::size_t> next{0};
  std::atomic<int> converted{0};
  std::atomic<int> failed{0};
  // One slot for each job, written only by the worker that drew that index, so no lock is needed;
  // a failed job leaves its 0.
  std::vector<double> megapixels(jobs.size(), 0.0);
  auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      bool ok = false;
      if (job.refusal.empty()) {
        ok = Convert(job, toner, options, bands, reporter, &megapixels[i]);
      } else {
        reporter->Message(job.output + ": " + job.refusal);
      }
      ++(ok ? converted : failed);
      reporter->FileDone();
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for; the rest share the work
    }
  }
  // This thread works too, so the batch finishes even when no helper could be started. The joins
  // must come before the totals are read and before the locals captured by reference go away.
  work();
  for (std::thread& helper : helpers) helper.join();

  BatchTotals totals;
  totals.converted = converted;
  totals.failed = failed;
  for (double m : megapixels) totals.megapixels += m;
  return totals;
}

}  // namespace sepia
