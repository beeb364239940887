"""sepia on Dask: tone_array tones an image held as a Dask array of chunks,
each chunk on whichever worker holds it (the tone is per pixel, so the
chunking never changes a byte); tone_files converts a collection of files
on a cluster, a few hundred files to a task."""

from __future__ import annotations

import os
from collections import defaultdict
from typing import TYPE_CHECKING, Iterable, Optional

import numpy as np
from dask.array.core import Array

from ._files import MAX_THREADS, OptionValue, Path, Summary, _argument
from ._files import tone_files as _tone_files
from ._tone import Preset, check_options, tone

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["tone_array", "tone_files"]


def tone_array(array: Array, preset: Preset, amount: int = 100, threads: int = 0,
               order: str = "rgb") -> Array:
    """A lazy Dask array of the toned image: array is (h, w, 3) or (h, w, 4)
    uint8, chunked in any way along rows and columns (its channels are put
    in one chunk). preset, amount, threads and order as for sepia.tone; the
    arguments are checked now, not when the result is computed."""
    if not isinstance(array, Array):
        raise TypeError(f"array must be a dask.array.Array, not {type(array).__name__}")
    if array.dtype != np.uint8:
        raise TypeError(f"array must have dtype uint8, not {array.dtype}")
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"array must have shape (height, width, 3 or 4), not {array.shape}")
    index, amount, threads, order = check_options(preset, amount, threads, order)
    if len(array.chunks[2]) != 1:
        array = array.rechunk({2: -1})
    return array.map_blocks(tone, index, amount=amount, threads=threads, order=order,
                            dtype=np.uint8, meta=np.empty((0, 0, array.shape[2]), np.uint8))


def _output_key(path: str, keep_tree: Optional[str]) -> str:
    """What decides path's output: its name, or with keep_tree its real
    folder and name; inputs of one key go to one task, where the tool
    refuses a shared output rather than letting one replace the other."""
    if keep_tree is None:
        return os.path.basename(path)
    folder, name = os.path.split(path)
    return os.path.join(os.path.realpath(folder or "."), name)


def _tasks(paths: list[str], files_per_task: int, keep_tree: Optional[str]) -> list[list[str]]:
    """The paths in their order, about files_per_task to a task, those of
    one output key always together."""
    by_key: dict[str, list[str]] = defaultdict(list)
    for path in paths:
        by_key[_output_key(path, keep_tree)].append(path)
    tasks: list[list[str]] = [[]]
    for group in by_key.values():
        if len(tasks[-1]) >= files_per_task:
            tasks.append([])
        tasks[-1].extend(group)
    return [task for task in tasks if task]


def _worker_threads() -> int:
    """The cores of this machine shared among the threads of the Dask
    worker this runs in, or all of them outside a worker."""
    cores = len(os.sched_getaffinity(0))
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):  # no distributed, or not in a worker
        return min(MAX_THREADS, cores)
    return min(MAX_THREADS, max(1, cores // getattr(worker, "state", worker).nthreads))


def _task(paths: list[str], out_dir: str, preset: Preset, amount: int, threads: int,
          keep_tree: Optional[str], skip_existing: bool,
          options: dict[str, OptionValue]) -> Summary:
    return _tone_files(paths, out_dir, preset, amount, threads=threads or _worker_threads(),
                       keep_tree=keep_tree, skip_existing=skip_existing, **options)


def tone_files(client: Optional[Client], paths: Iterable[Path], out_dir: Path,
               preset: Preset = 0, amount: int = 100, *, files_per_task: int = 250,
               threads: int = 0, keep_tree: Optional[Path] = None, skip_existing: bool = False,
               retries: int = 2, **options: OptionValue) -> Summary:
    """Tones the files of paths into out_dir as sepia.tone_files does, on
    the workers of a distributed Client, files_per_task files to a task; with
    client None, here, one task after another. out_dir (and keep_tree) must
    be the same folder on every worker, as a shared file system gives.

    Each task runs sepia.tone_files with threads threads (0: the worker's
    share of its machine's cores). A task lost with its worker runs again
    elsewhere, and one that raised up to `retries` times more: outputs are
    put in place complete or not at all, so a task run twice leaves the same
    files; skip_existing=True makes a run after one cut short convert only
    what is missing. Returns the summary of all tasks; arguments are checked
    before any task starts.
    """
    names = [os.fsdecode(path) for path in paths]
    for name in names:
        _argument(name, "each path")
    folder = os.fsdecode(out_dir)
    root = None if keep_tree is None else os.fsdecode(keep_tree)
    # The options checked here, with no file to convert.
    _tone_files([], folder, preset, amount, threads=threads, keep_tree=root,
                skip_existing=skip_existing, **options)
    if isinstance(files_per_task, bool) or not isinstance(files_per_task, int) or files_per_task < 1:
        raise ValueError(f"files_per_task must be a whole number from 1, not {files_per_task!r}")
    tasks = _tasks(names, files_per_task, root)
    arguments = (folder, preset, amount, threads, root, skip_existing, options)
    if client is None:
        parts = [_task(task, *arguments) for task in tasks]
    else:
        futures = client.map(_task, tasks, *[[argument] * len(tasks) for argument in arguments],
                             pure=False, retries=retries)
        parts = client.gather(futures)
    summary = Summary()
    for part in parts:
        summary.update(part)
    return summary
