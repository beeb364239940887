"""sepia.dask: a Dask array toned chunk by chunk gives the bytes of the whole
array toned at once, whatever the chunks; files converted on a cluster give
the tool's outputs, a worker killed or not."""

import os
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from PIL import Image

import sepia
import sepia.dask


def photo(channels):
    return np.random.default_rng(channels).integers(0, 256, (301, 203, channels), np.uint8)


@pytest.mark.parametrize("channels, chunks", [
    (3, (64, 50, 3)),   # borders inside rows and columns
    (4, (301, 203, 4)),  # one chunk
    (3, (17, 203, 1)),  # channels split: put back in one chunk
])
def test_chunks_give_the_whole_array_bytes(channels, chunks):
    image = photo(channels)
    lazy = sepia.dask.tone_array(da.from_array(image, chunks=chunks), "cyanotype 4", amount=70)
    assert lazy.dtype == np.uint8 and lazy.shape == image.shape
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"),
                                  sepia.tone(image, 9, amount=70))
    swap = [2, 1, 0, 3][:channels]  # RGB(A) <-> BGR(A)
    bgr = sepia.dask.tone_array(da.from_array(image[..., swap], chunks=chunks), 9,
                                amount=70, order="bgr")
    np.testing.assert_array_equal(bgr.compute()[..., swap], sepia.tone(image, 9, amount=70))


@pytest.mark.parametrize("array, kwargs, error, message", [
    (da.zeros((4, 4, 3), dtype=np.uint8), {"preset": "sepia 9"}, ValueError, "unknown preset"),
    (da.zeros((4, 4, 3), dtype=np.uint8), {"preset": 0, "amount": 101}, ValueError, "amount"),
    (da.zeros((4, 4, 3), dtype=np.uint8), {"preset": 0, "threads": 2**40}, ValueError, "threads"),
    (da.zeros((4, 4, 3), dtype=np.uint16), {"preset": 0}, TypeError, "uint8"),
    (da.zeros((4, 4), dtype=np.uint8), {"preset": 0}, ValueError, "shape"),
    (np.zeros((4, 4, 3), np.uint8), {"preset": 0}, TypeError, "dask"),
])
def test_arguments_are_checked_before_computing(array, kwargs, error, message):
    with pytest.raises(error, match=message):
        sepia.dask.tone_array(array, **kwargs)


def small_tree(root, count):
    """count small PNGs in folders of ten, names repeating across folders."""
    paths = []
    for i in range(count):
        path = root / f"roll{i // 10:02d}" / f"frame{i % 10}.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        Image.fromarray(np.full((6, 9, 3), (i, 255 - i, 90), np.uint8)).save(path)
        paths.append(str(path))
    return paths


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


@pytest.fixture(scope="module")
def cluster():
    import distributed

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as local, \
            distributed.Client(local) as client:
        yield client


def test_files_on_a_cluster_give_the_tool_outputs_and_survive_a_killed_worker(cluster):
    """200 small files and a large one, the large one last in its task: the
    worker of that task is killed while it writes an output (the large one,
    which takes longest), and the task runs again on another."""
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        tree = folder / "photos"
        paths = small_tree(tree, 200)
        large = tree / "roll00" / "large.png"
        Image.fromarray(np.random.default_rng(3).integers(0, 256, (2000, 2400, 3), np.uint8)) \
            .save(large, compress_level=0)
        paths.insert(20, str(large))
        out = folder / "toned"

        pids = cluster.run(os.getpid)
        done = []
        run = threading.Thread(target=lambda: done.append(sepia.dask.tone_files(
            cluster, paths, out, "cyanotype 1", files_per_task=21, threads=1, keep_tree=tree)))
        run.start()
        killed = None
        while killed is None and run.is_alive():
            time.sleep(0.002)
            for pid in pids.values():
                # The worker that has an output open is writing it.
                try:
                    open_files = [os.readlink(f"/proc/{pid}/fd/{fd}")
                                  for fd in os.listdir(f"/proc/{pid}/fd")]
                except OSError:
                    continue
                if any(f.startswith(str(out / "roll00")) for f in open_files):
                    os.kill(pid, signal.SIGKILL)
                    killed = pid
                    break
        run.join()
        assert killed is not None, "no worker was caught writing"
        (summary,) = done
        assert sorted(summary.converted) == sorted(paths) and not summary.refused
        assert summary.bytes_written == sum(p.stat().st_size for p in out.rglob("*.png"))

        # The outputs, and nothing else, are the tool's on the same files.
        expected = folder / "tool"
        subprocess.run([os.environ["SEPIA_CLI"], "-p", "6", "--out-dir", str(expected),
                        "--keep-tree", str(tree), "-j", "4", *paths],
                       check=True, stderr=subprocess.DEVNULL)
        assert files_below(out) == files_below(expected)
        for relative in files_below(expected):
            assert (out / relative).read_bytes() == (expected / relative).read_bytes(), relative

        # A run again after one cut short converts only what is missing.
        (out / "roll03" / "frame4.png").unlink()
        again = sepia.dask.tone_files(cluster, paths, out, 6, keep_tree=tree, skip_existing=True)
        assert list(again.converted) == [str(tree / "roll03" / "frame4.png")]
        assert len(again.skipped) == len(paths) - 1
        assert files_below(out) == files_below(expected)


def test_files_without_a_cluster_and_shared_outputs():
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        paths = small_tree(folder / "in", 30)
        # Without keep_tree, frame0.png of each folder would share one output:
        # each is refused, whichever task it is in.
        summary = sepia.dask.tone_files(None, paths, folder / "flat", files_per_task=4)
        assert not summary.converted and len(summary.refused) == 30
        assert all("named as the output of 3 inputs" in str(e) for e in summary.refused.values())
        assert not any((folder / "flat").iterdir())
        summary = sepia.dask.tone_files(None, paths, folder / "tree", files_per_task=4,
                                        keep_tree=folder / "in")
        assert len(summary.converted) == 30


@pytest.mark.parametrize("kwargs, error, message", [
    ({"quality": 0}, sepia.UsageError, "--quality takes"),
    ({"colour": 1}, TypeError, "unexpected keyword"),
    ({"files_per_task": 0}, ValueError, "files_per_task"),
    ({"preset": 11}, ValueError, "preset"),
    ({"skip_existing": 1}, TypeError, "skip_existing"),
])
def test_file_arguments_are_checked_before_any_task(kwargs, error, message):
    with pytest.raises(error, match=message):
        sepia.dask.tone_files(None, ["a.png"], "/nonexistent/out", **kwargs)
