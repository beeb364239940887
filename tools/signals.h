// SIGINT, SIGTERM, SIGHUP and SIGWINCH, taken from every thread and handled
// in one thread of their own, where ordinary code may run.
#ifndef SEPIA_TOOLS_SIGNALS_H_
#define SEPIA_TOOLS_SIGNALS_H_

#include <functional>

namespace sepia {

// Blocks the four signals in the calling thread, and so in every thread it
// starts afterwards: construct it before any other thread. Its thread waits
// for them for the rest of the process. On an interruption it removes the
// temporary files of outputs under way, calls the interrupt action (if one
// is set) and ends the process with status 128 + the signal number.
class SignalWatch {
 public:
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // What to do on an interruption, given the signal's name ("SIGINT"),
  // before the process ends; and on a change of the terminal's size. Empty
  // functions for nothing.
  static void OnInterrupt(std::function<void(const char* name)> action);
  static void OnResize(std::function<void()> action);
};

}  // namespace sepia

#endif  // SEPIA_TOOLS_SIGNALS_H_
