/*
 * Turns asynchronous signals into ordinary calls on one detached thread that loops in sigwait. The
 * two actions are globals shared with the setters, and one mutex guards both. Watch holds it while
 * an action runs, so an action that calls OnInterrupt or OnResize would deadlock.
 */
#include "tools/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "tools/atomic_file.h"

namespace sepia {
namespace {

std::mutex actions_mutex;
std::function<void(const char*)> interrupt_action;
std::function<void()> resize_action;

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&set, signal);
  return set;
}

[[noreturn]] void Watch(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::lock_guard<std::mutex> lock(actions_mutex);
    if (signal == SIGWINCH) {
      if (resize_action) resize_action();
      continue;
    }
    AbandonTemporaryFiles();
    if (interrupt_action) interrupt_action((std::string("SIG") + sigabbrev_np(signal)).c_str());
    // Skips static destructors and atexit handlers, since other threads may still be running;
    // SIGINT (2) gives 130.
    _exit(128 + signal);
  }
}

}  // namespace

SignalWatch::SignalWatch() {
  const sigset_t set = WatchedSignals();
  // Must come before the thread starts, which inherits the mask that sigwait relies on.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(Watch, set).detach();
}

void SignalWatch::OnInterrupt(std::function<void(const char* name)> action) {
  std::lock_guard<std::mutex> lock(actions_mutex);
  interrupt_action = std::move(action);
}

void SignalWatch::OnResize(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(actions_mutex);
  resize_action = std::move(action);
}

}  // namespace sepia
