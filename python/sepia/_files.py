"""sepia.tone_file and sepia.tone_files: image files converted by the `sepia`
tool's own code, through its command line, with every item of metadata it
keeps, and the errors it reports as exceptions."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Iterable, Optional, Union

from . import _convert
from ._tone import Preset, _bounded, check_options

Path = Union[str, "os.PathLike[str]"]
OptionValue = Union[int, str, bool, tuple[int, int]]

# Options of the tool that tone_file and tone_files take as keywords besides
# the formats' save options; the others (where outputs go, what to read,
# what else to do) are their own arguments or have no use here.
_TOOL_OPTIONS = ("in-place", "max-megapixels", "memory-limit", "raw-size", "no-tone")
MAX_THREADS = 1024  # as --jobs takes them


class Error(Exception):
    """What stopped sepia converting. str() is the tool's one-line message,
    which names the file it is about; `path` is that file ("" for options
    the tool refuses)."""

    def __init__(self, message: str, path: str) -> None:
        super().__init__(message, path)
        self.message = message
        self.path = path

    def __str__(self) -> str:
        return self.message


class InputError(Error):
    """The input cannot be read, is not an image of a format sepia reads,
    declares more pixels than allowed, or is not one to convert here."""


class OutputError(Error):
    """The output cannot be written, would replace an input, or is named for
    several inputs. No file is left there."""


class UsageError(Error, ValueError):
    """Options the tool refuses, such as a quality out of range."""


@dataclass
class Summary:
    """What tone_files did. converted: input -> output; refused: input ->
    the error that stopped it; skipped: inputs whose output existed (with
    skip_existing); notes: output -> what its format could not keep;
    bytes_written: the size of the outputs written."""

    converted: dict[str, str] = field(default_factory=dict)
    refused: dict[str, Error] = field(default_factory=dict)
    skipped: list[str] = field(default_factory=list)
    notes: dict[str, list[str]] = field(default_factory=dict)
    bytes_written: int = 0

    def update(self, other: Summary) -> None:
        """Adds another part's summary to this one."""
        self.converted.update(other.converted)
        self.refused.update(other.refused)
        self.skipped.extend(other.skipped)
        self.notes.update(other.notes)
        self.bytes_written += other.bytes_written


_TAKES_VALUE, _SAVE_OPTIONS = _convert.option_names()
_KEYWORD_OPTIONS = _SAVE_OPTIONS + list(_TOOL_OPTIONS)


def keyword_options() -> list[str]:
    """The keyword arguments tone_file and tone_files take: the `sepia`
    tool's save options and limits, named as its long options with "_"
    for "-" (quality, png_compression, max_megapixels...)."""
    return [name.replace("-", "_") for name in _KEYWORD_OPTIONS]


def _argument(path: Path, name: str) -> bytes:
    """A path as the tool's command line takes it: never read as an option
    nor as standard input or output ("-")."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path, not {type(path).__name__}")
    raw = os.fsencode(path)
    if not raw:
        raise ValueError(f"{name} is empty")
    if b"\0" in raw:
        raise ValueError(f"{name} contains a NUL byte")
    return b"./" + raw if raw == b"-" else raw


def _options(preset: Preset, amount: int, threads: int,
             options: dict[str, OptionValue]) -> list[bytes]:
    index, amount, _, _ = check_options(preset, amount, 0)
    threads = _bounded(threads, "threads", 0, MAX_THREADS, " (0: one per core)")
    args = [b"sepia", b"--preset=%d" % index, b"--amount=%d" % amount]
    if threads:
        args.append(b"--jobs=%d" % threads)
    for keyword, value in options.items():
        name = keyword.replace("_", "-")
        if name not in _KEYWORD_OPTIONS:
            raise TypeError(f"unexpected keyword argument {keyword!r}; the options are "
                            f"{', '.join(keyword_options())}")
        if not _TAKES_VALUE[name]:
            if not isinstance(value, bool):
                raise TypeError(f"{keyword} must be True or False, not {type(value).__name__}")
            if value:
                args.append(b"--" + name.encode())
            continue
        if name == "raw-size" and isinstance(value, tuple) and len(value) == 2:
            value = f"{value[0]}x{value[1]}"
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            raise TypeError(f"{keyword} must be a number or a word, not {type(value).__name__}")
        if "\0" in str(value):
            raise ValueError(f"{keyword} contains a NUL character")
        args.append(f"--{name}={value}".encode())
    return args


def _run(args: list[bytes], skip_existing: bool, out_dir: str = "") -> Summary:
    try:
        results = _convert.convert(args, skip_existing)
    except _convert.CommandLineError as error:
        raise UsageError(str(error), "") from None
    except _convert.ImageError as error:  # out_dir cannot be made
        raise OutputError(str(error), out_dir) from None
    summary = Summary()
    for raw_input, raw_output, status, raw_messages in results:
        source, output = os.fsdecode(raw_input), os.fsdecode(raw_output)
        messages = [os.fsdecode(message) for message in raw_messages]
        if status == "converted":
            summary.converted[source] = output
            summary.bytes_written += os.stat(output).st_size
            if messages:
                summary.notes[output] = [m.removeprefix(output + ": ") for m in messages]
        elif status == "skipped":
            summary.skipped.append(source)
        else:
            message = messages[-1] if messages else f"{source}: not converted"
            # The tool names the output when writing it failed or was refused.
            if message.startswith(output + ": "):
                summary.refused[source] = OutputError(message, output)
            else:
                summary.refused[source] = InputError(message, source)
    return summary


def tone_file(src: Path, dst: Path, preset: Preset = 0, amount: int = 100, *,
              threads: int = 0, **options: OptionValue) -> list[str]:
    """Tones the image file src into dst as `sepia -o dst src` does: the
    format of dst by its extension (.png, .jpg, .tif, .webp, .bgra), the
    metadata the tool keeps (ICC profile, EXIF with its thumbnail toned,
    XMP, density, text...), dst put in place complete or not at all.

    preset and amount as for sepia.tone; threads: at most this many
    (0: one per core). Keywords are the tool's save options and limits
    (keyword_options()): quality=85, png_compression=9,
    tiff_compression="lzw", lossless=True, max_megapixels=500, and
    in_place=True to let dst be src...

    Returns the notes on what dst's format could not keep. Raises
    InputError or OutputError with the tool's message when the file is not
    converted, UsageError for options it refuses. The GIL is released
    while the file is converted.
    """
    args = _options(preset, amount, threads, options)
    source = _argument(src, "src")
    args += [b"--output=" + _argument(dst, "dst"), b"--", source]
    summary = _run(args, skip_existing=False)
    for error in summary.refused.values():
        raise error
    (output,) = summary.converted.values()
    return summary.notes.get(output, [])


def tone_files(paths: Iterable[Path], out_dir: Path, preset: Preset = 0, amount: int = 100, *,
               threads: int = 0, keep_tree: Optional[Path] = None, skip_existing: bool = False,
               **options: OptionValue) -> Summary:
    """Tones each file of paths into out_dir (created if missing) under its
    own name, as `sepia --out-dir out_dir paths...` does, several files at
    a time; with keep_tree, each at its path below that folder (inputs
    outside it are refused). A file that fails is in the summary's refused,
    with its error, and the rest are converted; each output is put in place
    complete or not at all. skip_existing leaves an existing output as it is
    and converts the rest, so that a run cut short can be run again.
    KeyboardInterrupt stops the run within a few files per thread.

    preset, amount, threads and the keywords as for tone_file. Raises
    UsageError for options the tool refuses, OutputError when out_dir cannot
    be made. The GIL is released while the files are converted.
    """
    args = _options(preset, amount, threads, options)
    inputs = [_argument(path, "each path") for path in paths]
    if not isinstance(skip_existing, bool):
        raise TypeError(f"skip_existing must be True or False, not {type(skip_existing).__name__}")
    folder = _argument(out_dir, "out_dir")
    args.append(b"--out-dir=" + folder)
    if keep_tree is not None:
        args.append(b"--keep-tree=" + _argument(keep_tree, "keep_tree"))
    if not inputs:
        return Summary()
    return _run(args + [b"--"] + inputs, skip_existing, os.fsdecode(folder))
