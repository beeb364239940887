/* Loaded into sepia with LD_PRELOAD: open() with O_TMPFILE fails as it does
   on file systems without unnamed files, so that the named temporary files
   are used. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

int open(const char* path, int flags, ...) {
  static int (*real_open)(const char*, int, ...);
  va_list args;
  va_start(args, flags);
  const int mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, int) : 0;
  va_end(args);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (real_open == 0) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return real_open(path, flags, mode);
}
