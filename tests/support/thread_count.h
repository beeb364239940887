// Threads of this process, for checking that none outlives a conversion.
#ifndef SEPIA_TESTS_SUPPORT_THREAD_COUNT_H_
#define SEPIA_TESTS_SUPPORT_THREAD_COUNT_H_

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <time.h>
#endif

namespace sepia {

// Threads of this process now, or -1 where they cannot be counted.
inline int ProcessThreadCount() {
  int threads = 0;
#if defined(_WIN32)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
  }
  CloseHandle(snapshot);
#else
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  closedir(tasks);
#endif
  return threads;
}

// The thread count once it has fallen to `expected`, or after about two
// seconds the count then. A joined thread may still be listed for a moment:
// the kernel wakes the joiner before it removes the thread from the
// process's list (and Windows may likewise lag). A thread that really
// outlives a call is still there after the wait.
inline int ProcessThreadCountSettledTo(int expected) {
  int threads = ProcessThreadCount();
  for (int wait = 0; threads > expected && wait < 200; ++wait) {
#if defined(_WIN32)
    Sleep(10);
#else
    const timespec ten_ms{0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
#endif
    threads = ProcessThreadCount();
  }
  return threads;
}

}  // namespace sepia

#endif  // SEPIA_TESTS_SUPPORT_THREAD_COUNT_H_
