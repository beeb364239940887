// Threads of this process, for checking that none outlives a conversion.
#ifndef SEPIA_TESTS_TONE_THREAD_COUNT_H_
#define SEPIA_TESTS_TONE_THREAD_COUNT_H_

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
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

}  // namespace sepia

#endif  // SEPIA_TESTS_TONE_THREAD_COUNT_H_
