// What the validator needs of the operating system: running itself as a
// child with a time limit, reporting a child's crash, and pages that fault
// when touched.
#ifndef SEPIA_HOST_VALIDATE_PLATFORM_H_
#define SEPIA_HOST_VALIDATE_PLATFORM_H_

#include <cstddef>
#include <string>
#include <vector>

namespace sepia {
namespace validate {

// How a child process ended.
struct ChildEnd {
  bool exited = false;     // returned an exit status (else crashed or killed)
  bool timed_out = false;  // killed after the time limit
  int status = 0;          // the exit status when `exited`
  std::string how;         // when not `exited`: "signal 11 (SIGSEGV)", ...
  std::string output;      // everything it wrote to standard output
};

// Runs this program again with `args` (not including its own name), its
// standard output captured, its standard error shared. Kills it after
// `timeout_seconds`.
ChildEnd RunSelf(const std::vector<std::string>& args, double timeout_seconds);

// In a child: a crash ends the process at once with a status the parent
// recognises, without a debugger or a dialog box.
void ReportCrashesToParent();

// Memory in whole pages, mapped at once and freed when destroyed.
class Pages {
 public:
  enum Access { kNone, kRead, kReadWrite };

  explicit Pages(std::size_t count);
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  static std::size_t Size();  // bytes in a page
  unsigned char* data() const { return base_; }
  // Sets the access of `count` pages from page `first`.
  void Protect(std::size_t first, std::size_t count, Access access);

 private:
  unsigned char* base_;
  std::size_t count_;
};

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_PLATFORM_H_
