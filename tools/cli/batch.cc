#include "tools/cli/batch.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "tone/worker_pool.h"
#include "tools/atomic_file.h"
#include "tools/formats/image_files.h"
#include "tools/formats/input_file.h"
#include "tools/formats/jpeg/jpeg_trailer.h"
#include "tools/formats/memory_estimate.h"
#include "tools/metadata/exif_thumbnail.h"
#include "tools/shown_name.h"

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

// `needed` (rounded up) and `limit` (rounded down) in the largest unit
// that tells them apart and shows the limit as at least 1.
std::pair<std::string, std::string> SizesApart(uint64_t needed, uint64_t limit) {
  static constexpr std::pair<int, const char*> kUnits[] = {
      {30, " GiB"}, {20, " MiB"}, {10, " KiB"}, {0, " bytes"}};
  for (const auto& [shift, name] : kUnits) {
    const uint64_t up = (needed + (uint64_t{1} << shift) - 1) >> shift;
    const uint64_t down = limit >> shift;
    if (shift == 0 || (down >= 1 && up != down)) {
      return {std::to_string(up) + name, std::to_string(down) + name};
    }
  }
  return {};
}

// The first number in the file at `path`, or nothing.
std::optional<uint64_t> ReadNumber(const std::string& path, const std::string& key = "") {
  std::ifstream file(path);
  std::string word;
  while (file >> word) {
    if (!key.empty() && word != key) continue;
    if (!key.empty() && !(file >> word)) break;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
    if (end != word.c_str() && *end == '\0') return value;
    if (key.empty()) break;
  }
  return std::nullopt;
}

// Room left under the memory limits of this process's cgroup and its
// parents (cgroup v2), or nothing when none is set.
std::optional<uint64_t> CgroupRoom() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::optional<uint64_t> room;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    for (std::string group = line.substr(3); !group.empty();
         group = group.substr(0, group.rfind('/'))) {
      const std::string folder = "/sys/fs/cgroup" + group;
      const std::optional<uint64_t> max = ReadNumber(folder + "/memory.max");
      const std::optional<uint64_t> current = ReadNumber(folder + "/memory.current");
      if (max && current)
        room = std::min(room.value_or(UINT64_MAX), *max - std::min(*max, *current));
      if (group == "/") break;
    }
  }
  return room;
}

// Admits jobs in their order, each when the memory it needs fits beside that
// of the jobs under way.
class MemoryGate {
 public:
  explicit MemoryGate(uint64_t limit) : limit_(limit) {}

  // Waits for job `ticket`'s turn and for `bytes` (at most the limit) to fit.
  void Enter(std::size_t ticket, uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ticket == next_ && in_use_ + bytes <= limit_; });
    in_use_ += bytes;
    ++next_;
    changed_.notify_all();
  }
  // Lets the jobs after `ticket` go ahead without it.
  void Pass(std::size_t ticket) { Enter(ticket, 0); }
  void Leave(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= bytes;
    changed_.notify_all();
  }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  uint64_t in_use_ = 0;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// What one job needs from the rest of the batch.
struct JobContext {
  const Toner& toner;
  const Options& options;
  int threads_per_file;  // for toning and compressing one image
  Reporter* reporter;
  MemoryGate* gate;
};

// The path of `input`'s file relative to `root` (a real path), through the
// real path of its folder, so that it holds no "..", no "." and no link;
// false when the file is not inside `root`.
bool PathBelow(const std::string& root, const std::string& input, std::string* relative) {
  const std::string name = BaseName(input);
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t slash = input.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : input.substr(0, slash + 1);
  char real[PATH_MAX];
  if (realpath(folder.c_str(), real) == nullptr) return false;
  const std::string path = real;
  if (path == root) {
    *relative = name;
    return true;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  *relative = path.substr(prefix.size()) + "/" + name;
  return true;
}

// Creates the folders of `output` below `out_dir` that are missing. A folder
// there that is a link is not followed: the output stays inside `out_dir`.
void MakeOutputFolders(const std::string& out_dir, const std::string& output) {
  for (std::size_t slash = output.find('/', out_dir.size() + 1); slash != std::string::npos;
       slash = output.find('/', slash + 1)) {
    const std::string folder = output.substr(0, slash);
    struct stat info;
    if (lstat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        throw ImageError("cannot create the folder " + ShownName(folder) + ": not a folder");
      }
      continue;
    }
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      throw ImageError("cannot create the folder " + ShownName(folder) + ": " +
                       std::strerror(errno));
    }
  }
}

// Notes told once each, in the order first given.
class Notes {
 public:
  void Add(std::string text) {
    if (std::find(texts_.begin(), texts_.end(), text) == texts_.end()) {
      texts_.push_back(std::move(text));
    }
  }
  void Add(std::vector<std::string> texts) {
    for (std::string& text : texts) Add(std::move(text));
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
};

// The format of `job`'s output: by extension, or --format for standard output.
std::optional<FileFormat> OutputFormat(const Job& job, const Options& options) {
  return job.output == "-" ? options.format : FormatFromExtension(job.output);
}

// The most pixels an image may declare: --max-megapixels or, when not given,
// the default for an image held whole; one read and written a strip at a
// time is not held, and the memory limit bounds its strips.
uint64_t MaxPixels(const Options& options, bool in_strips) {
  if (options.max_pixels) return *options.max_pixels;
  return in_strips ? UINT64_MAX : kDefaultMaxMegapixels * 1000000;
}

// Reads (from `reader`, its header read), tones (every page or frame) and
// writes one admitted job, replacing an existing output by `replace`: held
// whole or, `in_strips`, a strip at a time, read, toned and written in turn.
// Any failure becomes a message naming the file it concerns. Held whole,
// reading is the first half of its progress, toning the next tenth, encoding
// the rest.
bool ConvertFile(const Job& job, std::unique_ptr<ImageReader> reader, bool in_strips,
                 const ReplaceRules& replace, std::size_t index, const JobContext& context,
                 double* megapixels) {
  const Options& options = context.options;
  Reporter* reporter = context.reporter;
  const std::string* subject = &job.input;
  try {
    DecodeOptions decode;
    decode.max_pixels = MaxPixels(options, in_strips);
    const std::optional<FileFormat> output_format = OutputFormat(job, options);
    decode.keep_associated_alpha = output_format == FileFormat::kTiff;
    decode.threads = context.threads_per_file;
    decode.rows_done = [&](int32_t done, int32_t rows) {
      reporter->Progress(index, 0.5 * done / rows);
    };
    Image image = in_strips ? reader->Start(decode) : reader->Read(decode);
    if (!in_strips) reader.reset();  // the input is closed before the output is written
    if (output_format) CheckSequenceFits(FormatRow(*output_format), image);
    const std::vector<Image*> pages = image.pages();
    Notes tone_notes;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (options.no_tone) break;
      if (!in_strips) {
        ToneImage(
            context.toner, pages[i], options.preset, context.threads_per_file,
            [&](std::size_t done, std::size_t pixels) {
              reporter->Progress(
                  index, 0.5 + 0.1 * (i + static_cast<double>(done) / pixels) / pages.size());
            },
            options.amount);
      }
      tone_notes.Add(ToneExifThumbnail(context.toner, options.preset, pages[i], options.amount));
    }
    reporter->Progress(index, in_strips ? 0.0 : 0.6);
    subject = &job.output;
    if (!options.keep_tree.empty()) MakeOutputFolders(options.out_dir, job.output);
    EncodeContext encode;
    encode.threads = context.threads_per_file;
    encode.rows_done = [&, base = in_strips ? 0.0 : 0.6](int32_t done, int32_t rows) {
      reporter->Progress(index, base + (1 - base) * done / rows);
    };
    // In strips, each strip is read and toned as the writer asks for it, on
    // a thread of its own; the input is finished with its last rows, before
    // the output is. A failure there is the input's: that thread has ended
    // (its result taken, or waited for as the writer's failure unwinds)
    // before `subject` is read.
    int32_t rows_read = 0;
    const RowSource source = [&](uint8_t* rows, int32_t count) {
      try {
        reader->ReadRows(rows, count);
        if (!options.no_tone) {
          TonePixels(context.toner, rows, static_cast<std::size_t>(count) * image.width,
                     options.preset, context.threads_per_file, {}, options.amount);
        }
        if ((rows_read += count) == image.height) reader->Finish(&image);
      } catch (...) {
        subject = &job.input;
        throw;
      }
    };
    const std::vector<std::string> write_notes =
        WriteImageFile(job.output, image, options.save, encode, options.format, replace,
                       in_strips ? source : RowSource());
    Notes notes;
    for (Image* page : pages) notes.Add(std::move(page->read_notes));
    notes.Add(tone_notes.texts());
    notes.Add(write_notes);
    if (output_format != FileFormat::kJpeg && !image.jpeg_trailer.bytes.empty()) {
      notes.Add(DroppedTrailerNote(image));
    }
    for (const std::string& text : notes.texts())
      reporter->Message(index, ShownName(job.output) + ": " + text);
    *megapixels = 0;
    for (const Image* page : pages) {
      *megapixels += static_cast<double>(page->byte_count() / 4) / 1e6;
    }
    return true;
  } catch (const ImageError& error) {
    reporter->Message(index, ShownName(*subject) + ": " + error.what());
  } catch (const std::bad_alloc&) {
    reporter->Message(index, ShownName(*subject) + ": out of memory");
  } catch (const std::exception& error) {
    reporter->Message(index, ShownName(*subject) + ": unexpected error: " + error.what());
  } catch (...) {
    reporter->Message(index, ShownName(*subject) + ": unexpected error");
  }
  return false;
}

// Checks, admits and converts job `index`: refused jobs and files that cannot
// be read pass the gate at once; the rest wait for their memory.
bool RunJob(const Job& job, std::size_t index, const JobContext& context, double* megapixels) {
  Reporter* reporter = context.reporter;
  if (job.duplicate) {
    context.gate->Pass(index);
    reporter->Message(index, ShownName(job.input) + ": listed more than once; converted once");
    return true;
  }
  if (!job.refusal.empty() || job.refused_with_another) {
    context.gate->Pass(index);
    if (!job.refusal.empty()) reporter->Message(index, job.refusal);
    return false;
  }
  std::unique_ptr<ImageReader> reader;
  ReplaceRules replace;
  replace.force = context.options.force;
  uint64_t needed = 0;
  bool in_strips = false;
  std::string refusal;
  try {
    // An input replaced by its own output must still be the file read: its
    // identity is taken before it is opened, so that a file renamed over it
    // meanwhile is not replaced by the old one's image.
    if (SameFile(job.input, job.output)) replace.unchanged = IdentityOf(job.input);
    reader = std::make_unique<ImageReader>(job.input, context.options.raw_size,
                                           MaxPixels(context.options, true));
    const std::optional<FileFormat> output_format = OutputFormat(job, context.options);
    in_strips = reader->InOrder() && output_format && WritesInStrips(*output_format);
    const ImageSize& size = reader->header().size;
    CheckDeclaredSize(size.width, size.height, MaxPixels(context.options, in_strips));
    needed = ConversionBytes(reader->header(), job.output, context.threads_per_file,
                             context.options.format, in_strips);
    if (needed > context.gate->limit()) {
      const auto [need, limit] = SizesApart(needed, context.gate->limit());
      refusal = "needs " + need + " to convert, more than the memory limit of " + limit +
                " (--memory-limit)";
    }
  } catch (const ImageError& error) {
    refusal = error.what();
  } catch (const std::exception& error) {
    refusal = std::string("unexpected error: ") + error.what();
  }
  if (!refusal.empty()) {
    context.gate->Pass(index);
    reporter->Message(index, ShownName(job.input) + ": " + refusal);
    return false;
  }
  context.gate->Enter(index, needed);
  const bool converted =
      ConvertFile(job, std::move(reader), in_strips, replace, index, context, megapixels);
  context.gate->Leave(needed);
  return converted;
}

}  // namespace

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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::vector<Job> PlanJobs(const Options& options) {
  std::vector<Job> jobs;
  std::string root;  // the real path of --keep-tree
  if (!options.keep_tree.empty()) {
    char real[PATH_MAX];
    if (realpath(options.keep_tree.c_str(), real) == nullptr) {
      throw ImageError("--keep-tree " + ShownName(options.keep_tree) + ": " + std::strerror(errno));
    }
    root = real;
  }
  for (const std::string& input : options.inputs) {
    Job job{input, input, "", false};
    if (!options.output.empty()) job.output = options.output;
    if (!options.out_dir.empty()) {
      std::string relative = BaseName(input);
      if (!root.empty() && !PathBelow(root, input, &relative)) {
        job.refusal = ShownName(input) + ": not inside the --keep-tree folder " +
                      ShownName(options.keep_tree);
      }
      job.output = options.out_dir + "/" + relative;
    }
    jobs.push_back(job);
  }
  // Inputs by device and inode, so that each output is checked against all
  // of them in one look-up rather than a stat per input.
  std::multimap<std::pair<dev_t, ino_t>, const std::string*> inputs_by_inode;
  for (const std::string& input : options.inputs) {
    struct stat info;
    if (stat(input.c_str(), &info) == 0) {
      inputs_by_inode.emplace(std::make_pair(info.st_dev, info.st_ino), &input);
    }
  }
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (!job.refusal.empty()) continue;
    by_output[FileKey(job.output)].push_back(i);
    if (job.output == "-") continue;  // standard output, in the format of --format
    if (!FormatFromExtension(job.output)) {
      // Under its own name the output has the input's type: that is the
      // file to name.
      job.refusal =
          options.output.empty()
              ? ShownName(job.input) + ": not a file type sepia converts (" + ExtensionList() +
                    "; the output keeps the input's name)"
              : ShownName(job.output) + ": unknown output format (use " + ExtensionList() + ")";
      continue;
    }
    // --in-place lets an output replace its own input only: replacing
    // another job's input would depend on which job runs first.
    struct stat output;
    if (stat(job.output.c_str(), &output) != 0) continue;
    const auto [first, last] = inputs_by_inode.equal_range({output.st_dev, output.st_ino});
    for (auto it = first; it != last; ++it) {
      const std::string& input = *it->second;
      if (!options.in_place) {
        job.refusal = ShownName(job.output) + ": would overwrite the input " + ShownName(input) +
                      " (add --in-place to allow it)";
      } else if (!SameFile(job.input, input)) {
        job.refusal = ShownName(job.output) + ": would overwrite " + ShownName(input) +
                      ", an input of another file";
      } else if (const std::string why = InPlaceRefusal(job.output, options.force); !why.empty()) {
        job.refusal = ShownName(job.output) + ": " + why;
      }
    }
  }
  // One message for all the inputs of a shared output; a file listed more
  // than once (the same input for the same output) is converted once.
  for (const auto& [key, users] : by_output) {
    if (users.size() < 2) continue;
    const Job& once = jobs[users[0]];
    const std::string once_input = FileKey(once.input);
    if (std::all_of(users.begin(), users.end(),
                    [&](std::size_t i) { return FileKey(jobs[i].input) == once_input; })) {
      for (std::size_t k = 1; k < users.size(); ++k) {
        (once.refusal.empty() ? jobs[users[k]].duplicate : jobs[users[k]].refused_with_another) =
            true;
      }
      continue;
    }
    for (std::size_t i : users) {
      jobs[i].refusal.clear();
      jobs[i].refused_with_another = true;
    }
    Job& first = jobs[users[0]];
    first.refused_with_another = false;
    first.refusal = ShownName(first.output) + ": named as the output of " +
                    std::to_string(users.size()) + " inputs (" + ShownName(first.input) + ", " +
                    ShownName(jobs[users[1]].input) + (users.size() > 2 ? ", ..." : "") + ")";
  }
  return jobs;
}

uint64_t DefaultMemoryLimit() {
  uint64_t available = UINT64_MAX;
  if (const std::optional<uint64_t> kib = ReadNumber("/proc/meminfo", "MemAvailable:")) {
    available = *kib * 1024;
  } else {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) available = static_cast<uint64_t>(pages) * page_size;
  }
  if (const std::optional<uint64_t> room = CgroupRoom()) available = std::min(available, *room);
  rlimit address_space{};
  if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
    const std::optional<uint64_t> pages = ReadNumber("/proc/self/statm");
    const uint64_t used = pages.value_or(0) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    available = std::min<uint64_t>(
        available, address_space.rlim_cur - std::min<uint64_t>(address_space.rlim_cur, used));
  }
  return available / 4 * 3;
}

BatchTotals RunJobs(const std::vector<Job>& jobs, const Toner& toner, const Options& options,
                    Reporter* reporter) {
  const int threads = options.jobs > 0 ? options.jobs : UsableCores();
  const int workers = std::max(1, std::min<int>(threads, static_cast<int>(jobs.size())));
  MemoryGate gate(options.memory_limit > 0 ? options.memory_limit : DefaultMemoryLimit());
  LimitStandardInput(MaxPixels(options, false), gate.limit());
  const JobContext context{toner, options, std::max(1, threads / workers), reporter, &gate};

  std::atomic<int> converted{0};
  std::atomic<int> failed{0};
  std::vector<double> megapixels(jobs.size(), 0.0);
  // As many files at once as asked, however many processors: a file may
  // wait on its disk or its memory.
  ForEachIndex(jobs.size(), workers, HelperLimit::kAsAsked, [&](std::size_t i) {
    const bool ok = RunJob(jobs[i], i, context, &megapixels[i]);
    ++(ok ? converted : failed);
    reporter->FileDone(i, ok, megapixels[i]);
  });

  BatchTotals totals;
  totals.converted = converted;
  totals.failed = failed;
  for (double m : megapixels) totals.megapixels += m;
  return totals;
}

}  // namespace sepia
