/*
 * Runs this same program again as a child process, and hands out memory whose pages can be
 * protected one by one, with one implementation for Windows and one for Linux. RunSelf collects
 * the child's standard output through a pipe until the child ends or the deadline passes, then
 * sorts the end into an exit status, a crash or a timeout. On Windows a crash is recognized by the
 * exit code, which relies on the child having called ReportCrashesToParent first. Pages owns its
 * memory from constructor to destructor, and Protect changes the access of a range of pages in
 * between.
 */
#include "host/validate/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
extern char** environ;
#endif

namespace sepia {
namespace validate {
namespace {

using Clock = std::chrono::steady_clock;

// Built on the steady clock, so setting the system time neither shortens nor extends a child's
// limit.
Clock::time_point Deadline(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

#if defined(_WIN32)

// One argument quoted for CommandLineToArgvW and the C runtime's parser:
// backslashes are literal except before a quote.
std::string Quote(const std::string& arg) {
  // The quotes are added even when not needed, so that an empty argument still counts as one.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows what they mean. One backslash
    // before a quote becomes three and the quote; before a letter it stays one.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string ExceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION:
      return "floating-point invalid operation";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "floating-point division by zero";
    case EXCEPTION_FLT_OVERFLOW:
      return "floating-point overflow";
    case STATUS_FLOAT_MULTIPLE_TRAPS:
      return "floating-point trap";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned data";
    default:
      return "exception";
  }
}

LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* info) {
  // TerminateProcess does not flush the C runtime's buffers, so without this the parent would lose
  // the last lines printed before the crash.
  std::fflush(stdout);
  // The exception code becomes the exit code, from which RunSelf names the crash.
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::string SelfPath() {
  std::vector<char> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut, so the buffer is doubled and the
    // call repeated.
    if (n < path.size()) return std::string(path.data(), n);
    path.resize(2 * path.size());
  }
}

#else

std::string SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGKILL:
      return "SIGKILL";
    default:
      return "signal";
  }
}

#endif

}  // namespace

#if defined(_WIN32)

ChildEnd RunSelf(const std::vector<std::string>& args, double timeout_seconds) {
  std::string command = Quote(SelfPath());
  for (const std::string& arg : args) command += " " + Quote(arg);

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 16)) {
    throw std::runtime_error("CreatePipe failed with error " + std::to_string(GetLastError()));
  }
  // Only the write end is meant for the child; both were created inheritable.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  // CreateProcessA takes a non-const command line, so it gets a buffer of its own with a
  // terminating NUL.
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  // Wine, on a busy machine, now and then fails to start a process at once.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process);
    // Saved at once, because the Sleep and CloseHandle calls that follow may change the last
    // error.
    start_error = GetLastError();
  }
  // The parent's copy must go, or the final ReadFile loop would never see the pipe close and would
  // wait forever.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    throw std::runtime_error("CreateProcess failed with error " + std::to_string(start_error));
  }
  CloseHandle(process.hThread);

  // Read as the child writes, so that it never waits on a full pipe.
  ChildEnd end;
  const Clock::time_point deadline = Deadline(timeout_seconds);
  char buffer[4096];
  for (bool running = true; running;) {
    DWORD waiting = 0;
    // ReadFile blocks on an empty pipe, which would defeat the deadline, so it is called only when
    // bytes are waiting.
    while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
      DWORD got = 0;
      if (!ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
      end.output.append(buffer, got);
    }
    running = WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT;
    if (running && Clock::now() >= deadline) {
      TerminateProcess(process.hProcess, 1);
      // Termination is asynchronous; the wait makes sure the process has ended before its output
      // is drained.
      WaitForSingleObject(process.hProcess, INFINITE);
      end.timed_out = true;
      running = false;
    }
  }
  DWORD got = 0;
  // Fetches what the child wrote between the last peek and its end.
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    end.output.append(buffer, got);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(read_end);

  // Tested first, because a child stopped at the deadline has exit code 1 and would pass for an
  // ordinary failure.
  if (end.timed_out) {
    end.how = "timed out";
  } else if (code >= 0xC0000000u) {
    char hex[16];
    // An access violation reads "crashed: exception 0xC0000005 (access violation)".
    std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code));
    end.how = "crashed: exception " + std::string(hex) + " (" + ExceptionName(code) + ")";
  } else {
    end.exited = true;
    end.status = static_cast<int>(code);
  }
  return end;
}

void ReportCrashesToParent() {
  // Without these modes Windows may show an error box, and the child would sit behind it until its
  // time ran out.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(EndOnCrash);
}

std::size_t Pages::Size() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return size;
}

Pages::Pages(std::size_t count) : count_(count) {
  // The pages start zeroed and writable. A count of 0 makes the allocation fail and so throws.
  base_ = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, count * Size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base_ == nullptr) throw std::bad_alloc();
}

// MEM_RELEASE requires a size of 0 and frees the whole reservation.
Pages::~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }

void Pages::Protect(std::size_t first, std::size_t count, Access access) {
  // Indexed by access, so the values of Access must keep this order: none, read, read and write.
  // The caller keeps first + count within the pages allocated.
  const DWORD kinds[] = {PAGE_NOACCESS, PAGE_READONLY, PAGE_READWRITE};
  DWORD old = 0;
  if (count > 0 && !VirtualProtect(base_ + first * Size(), count * Size(), kinds[access], &old)) {
    throw std::runtime_error("VirtualProtect failed");
  }
}

#else

ChildEnd RunSelf(const std::vector<std::string>& args, double timeout_seconds) {
  int pipe_ends[2];
  // Both ends close when the child starts its program; only the copy made on its standard output
  // by dup2 stays open.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end, read would never report the end of the output.
  close(pipe_ends[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    close(pipe_ends[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  }

  // Read until the child closes its output or the time is up.
  ChildEnd end;
  const Clock::time_point deadline = Deadline(timeout_seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      end.timed_out = true;
      break;
    }
    pollfd fd = {pipe_ends[0], POLLIN, 0};
    // The validator's --timeout stays below 1e6 seconds, so the milliseconds stay below 1e9 and
    // fit an int.
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Nothing came in time; the top of the loop finds the deadline passed and ends it.
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t got = read(pipe_ends[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    end.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  // A child that closed its output may still be running.
  int status = 0;
  // Zero means still running. Once waitpid has collected the child, the kill below is not reached,
  // so the pid is never signalled after it was given up.
  while (!end.timed_out && waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      end.timed_out = true;
      break;
    }
    usleep(1000);
  }
  if (end.timed_out) {
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    end.how = "timed out";
  } else if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.how = "crashed: signal " + std::to_string(WTERMSIG(status)) + " (" +
              SignalName(WTERMSIG(status)) + ")";
  }
  return end;
}

// Nothing to set up: waitpid already tells the parent which signal ended the child.
void ReportCrashesToParent() {}

std::size_t Pages::Size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

Pages::Pages(std::size_t count) : count_(count) {
  void* p =
      mmap(nullptr, count * Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<unsigned char*>(p);
}

// munmap needs the length again, which is why count_ is kept.
Pages::~Pages() { munmap(base_, count_ * Size()); }

void Pages::Protect(std::size_t first, std::size_t count, Access access) {
  // The same order as in the Windows table, for the same reason.
  const int kinds[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE};
  if (count > 0 && mprotect(base_ + first * Size(), count * Size(), kinds[access]) != 0) {
    throw std::runtime_error("mprotect failed");
  }
}

#endif

}  // namespace validate
}  // namespace sepia
