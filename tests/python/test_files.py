"""sepia.tone_file, sepia.tone_files and python -m sepia give the `sepia`
tool's bytes, metadata and messages on the same files."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageCms

import sepia
from gil import python_ran_during

CLI = os.environ["SEPIA_CLI"]
FORMATS = {"png": ".png", "jpeg": ".jpg", "tiff": ".tif", "webp": ".webp"}


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory() as name:
        yield Path(name)


def sepia_tool(*args):
    """The tool's exit status and its first message."""
    run = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)
    return run.returncode, run.stderr.splitlines()[0]


@pytest.fixture(scope="module")
def sources():
    """One photo per format carrying an ICC profile, EXIF with a thumbnail,
    XMP, IPTC (where the format has it), density and a comment."""
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        pixels = np.random.default_rng(5).integers(0, 256, (40, 56, 3), np.uint8)
        thumbnail = folder / "thumb.jpg"
        Image.fromarray(pixels[::4, ::4]).save(thumbnail)
        profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
        made = {}
        for fmt, extension in FORMATS.items():
            path = folder / f"photo{extension}"
            Image.fromarray(pixels).save(path, dpi=(300, 300), icc_profile=profile)
            subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Sepia test",
                            "-Orientation#=6", "-XMP-dc:Title=toned", "-IPTC:Keywords=archive",
                            "-Comment=a comment", f"-ThumbnailImage<={thumbnail}", str(path)],
                           check=True, capture_output=True)
            made[fmt] = path
        yield made


def tags(path):
    out = subprocess.run(["exiftool", "-j", "-G", str(path)], check=True, capture_output=True)
    return json.loads(out.stdout)[0]


@pytest.mark.parametrize("source", FORMATS)
@pytest.mark.parametrize("target", FORMATS)
def test_every_format_pair_gives_the_tool_bytes(folder, sources, source, target):
    src = sources[source]
    dst = folder / ("module" + FORMATS[target])
    notes = sepia.tone_file(src, dst, "Cyanotype 3", amount=90)
    expected = folder / ("tool" + FORMATS[target])
    assert sepia_tool("-p", 8, "--amount", 90, "-o", expected, src)[0] == 0
    assert dst.read_bytes() == expected.read_bytes()
    assert isinstance(notes, list) and all(isinstance(note, str) for note in notes)
    kept = tags(dst)
    assert kept.get("XMP:Title") == "toned" and kept.get("EXIF:Make") == "Sepia test"


def test_metadata_is_carried(folder, sources):
    """The fixture's items reach the output, so that the comparisons above
    compare files that carry them."""
    dst = folder / "out.jpg"
    sepia.tone_file(sources["jpeg"], dst, 2)
    kept, given = tags(dst), tags(sources["jpeg"])
    for tag in ("XMP:Title", "ICC_Profile:ProfileDescription",
                "EXIF:Orientation", "File:Comment", "JFIF:XResolution"):
        assert kept.get(tag) == given[tag], tag
    # The thumbnail is there, toned as the image is.
    toned, original = (subprocess.run(["exiftool", "-b", "-ThumbnailImage", str(path)],
                                      check=True, capture_output=True).stdout
                       for path in (dst, sources["jpeg"]))
    assert toned.startswith(b"\xff\xd8") and toned != original


@pytest.mark.parametrize("keywords, flags, extension", [
    ({"quality": 61}, ["--quality", "61"], ".jpg"),
    ({"subsampling": "422", "quality": 95}, ["--subsampling", "422", "-q", "95"], ".jpg"),
    ({"png_compression": 9}, ["--png-compression", "9"], ".png"),
    ({"tiff_compression": "lzw"}, ["--tiff-compression", "lzw"], ".tif"),
    ({"lossless": True}, ["--lossless"], ".webp"),
    ({"lossless": False, "quality": 40}, ["-q", "40"], ".webp"),
    ({"no_tone": True}, ["--no-tone"], ".png"),
    ({"threads": 3}, ["-j", "3"], ".png"),
])
def test_keywords_are_the_tool_options(folder, sources, keywords, flags, extension):
    dst, expected = folder / ("module" + extension), folder / ("tool" + extension)
    sepia.tone_file(sources["png"], dst, "sepia 4", **keywords)
    assert sepia_tool("-p", 3, *flags, "-o", expected, sources["png"])[0] == 0
    assert dst.read_bytes() == expected.read_bytes()


def test_in_place_replaces_the_input_as_the_tool_does(folder, sources):
    module, tool = (shutil.copy(sources["jpeg"], folder / name) for name in ("m.jpg", "t.jpg"))
    sepia.tone_file(module, module, 4, in_place=True)
    assert sepia_tool("-p", 4, "--in-place", "-o", tool, tool)[0] == 0
    assert Path(module).read_bytes() == Path(tool).read_bytes() != sources["jpeg"].read_bytes()


def write_broken(path):
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(40))
    return path


@pytest.mark.parametrize("case, error", [
    ("missing input", sepia.InputError),
    ("not an image", sepia.InputError),
    ("truncated image", sepia.InputError),
    ("output folder missing", sepia.OutputError),
    ("unknown output type", sepia.OutputError),
    ("output is the input", sepia.OutputError),
    ("too many megapixels", sepia.InputError),
])
def test_errors_carry_the_tool_message_and_leave_no_output(folder, sources, case, error):
    src, dst, keywords, flags = sources["png"], folder / "out.png", {}, []
    if case == "missing input":
        src = folder / "missing.png"
    elif case == "not an image":
        src = folder / "notes.png"
        src.write_text("not an image\n")
    elif case == "truncated image":
        src = folder / "cut.png"
        src.write_bytes(sources["png"].read_bytes()[:300])
    elif case == "output folder missing":
        dst = folder / "nowhere" / "out.png"
    elif case == "unknown output type":
        dst = folder / "out.gif"
    elif case == "output is the input":
        src = dst = shutil.copy(sources["png"], folder / "same.png")
    else:
        keywords, flags = {"max_megapixels": 1}, ["--max-megapixels", "1"]
        src = folder / "wide.png"
        Image.new("RGB", (1100, 1000)).save(src)
    before = sorted(os.listdir(folder))
    with pytest.raises(error) as raised:
        sepia.tone_file(src, dst, **keywords)
    assert sorted(os.listdir(folder)) == before  # nothing written
    status, message = sepia_tool(*flags, "-o", dst, src)
    assert status == 1 and message == f"sepia: {raised.value}"
    assert raised.value.path == str(dst if error is sepia.OutputError else src)


def test_a_failed_conversion_keeps_the_previous_output(folder, sources):
    dst = folder / "out.png"
    dst.write_bytes(b"the previous output")
    with pytest.raises(sepia.InputError):
        sepia.tone_file(write_broken(folder / "broken.png"), dst)
    assert dst.read_bytes() == b"the previous output"
    assert sorted(p.name for p in folder.iterdir()) == ["broken.png", "out.png"]


@pytest.mark.parametrize("keywords, error, message", [
    ({"quality": 0}, sepia.UsageError, "--quality takes a number from 1 to 100, not '0'"),
    ({"tiff_compression": "zip"}, sepia.UsageError, "--tiff-compression takes"),
    ({"colour": 3}, TypeError, "unexpected keyword argument 'colour'"),
    ({"out_dir": "x"}, TypeError, "unexpected keyword argument"),
    ({"lossless": "yes"}, TypeError, "lossless must be True or False"),
    ({"quality": 8.5}, TypeError, "quality must be a number or a word"),
    ({"threads": 5000}, ValueError, "threads must be 0 to 1024"),
    ({"preset": "sepia 9"}, ValueError, "unknown preset"),
    ({"amount": -1}, ValueError, "amount must be 0 to 100"),
])
def test_bad_arguments(folder, sources, keywords, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        sepia.tone_file(sources["png"], folder / "out.jpg", **keywords)
    assert not (folder / "out.jpg").exists()


def test_paths_are_never_options_nor_standard_streams(folder, sources, monkeypatch):
    monkeypatch.chdir(folder)
    shutil.copy(sources["png"], "-")
    shutil.copy(sources["png"], "--help.png")
    sepia.tone_file("-", "--out.png")
    sepia.tone_file("--help.png", "-.png")
    assert Path("--out.png").read_bytes() == Path("-.png").read_bytes()
    with pytest.raises(sepia.OutputError, match="unknown output format"):
        sepia.tone_file("--help.png", "-")
    summary = sepia.tone_files(["--help.png"], "--out-dir")
    assert summary.converted == {"--help.png": "--out-dir/--help.png"}
    assert Path("--out-dir/--help.png").read_bytes() == Path("-.png").read_bytes()


def test_tone_files_is_the_tool_out_dir(folder, sources):
    tree = folder / "tree"
    (tree / "a").mkdir(parents=True)
    (tree / "b").mkdir()
    inputs = [str(shutil.copy(sources[fmt], tree / "ab"[i % 2] / sources[fmt].name))
              for i, fmt in enumerate(FORMATS)]
    inputs += [str(write_broken(tree / "a" / "broken.png")), str(tree / "a" / "missing.jpg")]
    summary = sepia.tone_files(inputs, folder / "module", 7, amount=55, keep_tree=tree,
                               quality=70)
    assert sepia_tool("-p", 7, "--amount", 55, "-q", 70, "--out-dir", folder / "tool",
                      "--keep-tree", tree, *inputs)[0] == 1
    made = sorted(str(p.relative_to(folder / "module")) for p in (folder / "module").rglob("*.*"))
    assert made == sorted(str(p.relative_to(folder / "tool")) for p in (folder / "tool").rglob("*.*"))
    for relative in made:
        assert (folder / "module" / relative).read_bytes() == (folder / "tool" / relative).read_bytes()
    assert sorted(summary.converted) == sorted(inputs[:4])
    assert summary.bytes_written == sum((folder / "module" / p).stat().st_size for p in made)
    assert {path: type(error) for path, error in summary.refused.items()} == {
        inputs[4]: sepia.InputError, inputs[5]: sepia.InputError}
    assert str(summary.refused[inputs[5]]).startswith(inputs[5] + ": cannot open")

    # Run again with skip_existing: the outputs there are left as they are.
    first = folder / "module" / "a" / sources["png"].name
    first.write_bytes(b"kept")
    again = sepia.tone_files(inputs, folder / "module", 7, keep_tree=tree, skip_existing=True)
    assert sorted(again.skipped) == sorted(inputs[:4]) and not again.converted
    assert first.read_bytes() == b"kept"


@pytest.mark.parametrize("case, error", [
    ("out_dir is a file", sepia.OutputError),
    ("keep_tree is missing", sepia.UsageError),
])
def test_tone_files_errors_of_the_whole_run(folder, sources, case, error):
    out, keywords, flags = folder / "out", {}, []
    if case == "out_dir is a file":
        out.write_text("a file")
    else:
        keywords, flags = {"keep_tree": folder / "missing"}, ["--keep-tree", folder / "missing"]
    with pytest.raises(error) as raised:
        sepia.tone_files([sources["png"]], out, **keywords)
    status, message = sepia_tool("--out-dir", out, *flags, sources["png"])
    assert status in (1, 2) and message == f"sepia: {raised.value}"
    assert raised.value.path == (str(out) if error is sepia.OutputError else "")


def test_tone_files_refuses_one_output_for_two_inputs(folder, sources):
    (folder / "a").mkdir()
    (folder / "b").mkdir()
    inputs = [str(shutil.copy(sources["png"], folder / d / "same.png")) for d in "ab"]
    summary = sepia.tone_files(inputs, folder / "out")
    assert not summary.converted and sorted(summary.refused) == sorted(inputs)
    assert all(isinstance(e, sepia.OutputError) and "named as the output of 2 inputs" in str(e)
               for e in summary.refused.values())
    assert not (folder / "out" / "same.png").exists()
    assert sepia.tone_files([], folder / "nothing") == sepia.Summary()


def test_the_gil_is_released_while_a_file_converts(folder):
    large = folder / "large.png"
    Image.fromarray(np.random.default_rng(3).integers(0, 256, (2000, 3000, 3), np.uint8)) \
        .save(large, compress_level=0)
    assert python_ran_during(lambda: sepia.tone_file(large, folder / "out.png", threads=1))


def test_keyboard_interrupt_stops_a_long_run(folder, sources):
    """Ctrl-C once the first file is out, while a large second one converts:
    the files under way finish, the rest are not started, and nothing is
    left half-written."""
    large = folder / "large.png"
    Image.fromarray(np.random.default_rng(2).integers(0, 256, (1500, 1500, 3), np.uint8)) \
        .save(large, compress_level=0)
    inputs = [str(shutil.copy(sources["png"], folder / f"{i}.png")) for i in range(100)]
    inputs.insert(1, str(large))
    out = folder / "out"

    finished = threading.Event()

    def interrupt_when_the_first_is_out():
        # Never once the run has returned: a late Ctrl-C would stop pytest.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not finished.is_set():
            if (out / "0.png").exists():
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.001)

    helper = threading.Thread(target=interrupt_when_the_first_is_out)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                sepia.tone_files(inputs, out, threads=1)
            finally:
                finished.set()
    finally:
        helper.join()
    made = sorted(out.iterdir())
    assert 2 <= len(made) < len(inputs)
    for path in made:
        with Image.open(path) as image:
            image.load()


@pytest.mark.parametrize("args, status", [
    (["-p", "cyanotype 1", "--amount", "70", "-q", "80", "IN", "-o", "OUT.jpg"], 0),
    (["--version"], 0),
    (["--list"], 0),
    (["--quality", "0", "IN", "-o", "OUT.jpg"], 2),
    (["MISSING", "-o", "OUT.png"], 1),
])
def test_python_m_sepia_is_the_tool(folder, sources, args, status):
    def run(command, out):
        argv = [str(sources["jpeg"]) if a == "IN" else str(folder / "missing.png")
                if a == "MISSING" else a.replace("OUT", str(folder / out)) for a in args]
        return subprocess.run([*command, *argv], capture_output=True, text=True)

    module = run([sys.executable, "-m", "sepia"], "module")
    tool = run([CLI], "tool")
    assert module.returncode == tool.returncode == status
    assert module.stdout == tool.stdout
    strip = [line.split(" megapixels")[0].replace("module", "tool")
             for line in module.stderr.splitlines()]
    assert strip == [line.split(" megapixels")[0] for line in tool.stderr.splitlines()]
    if status == 0 and "IN" in args:
        assert (folder / "module.jpg").read_bytes() == (folder / "tool.jpg").read_bytes()
