"""Whether a call lets go of the GIL, told by steps rather than durations."""
import threading
import time


def python_ran_during(call):
    """Runs call() on a thread of its own while this thread takes Python
    steps, noting when. True when a step fell in the middle half of the call,
    which cannot happen while the call holds the GIL; times of steps rather
    than durations of runs keep the answer sound on a loaded machine."""
    span = []

    def timed():
        span.append(time.perf_counter())
        call()
        span.append(time.perf_counter())

    worker = threading.Thread(target=timed)
    steps = []
    worker.start()
    while worker.is_alive():
        steps.append(time.perf_counter())
    worker.join()
    start, end = span
    quarter = (end - start) / 4
    return any(start + quarter < t < end - quarter for t in steps)
