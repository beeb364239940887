# Thin wrapper over the CMake presets. Every target first installs what is
# missing (scripts/setup.sh is idempotent).
JOBS ?= $(shell nproc)

.PHONY: all setup native win32 win64 test sanitize fuzz demo bench clean

all: native

setup:
	@scripts/setup.sh

native: setup
	cmake --preset native
	cmake --build --preset native -j $(JOBS)

win32: setup
	cmake --preset win32
	cmake --build --preset win32 -j $(JOBS)

win64: setup
	cmake --preset win64
	cmake --build --preset win64 -j $(JOBS)

test: native win32 win64
	ctest --preset native -j $(JOBS)
	ctest --preset win32 -j $(JOBS)
	ctest --preset win64 -j $(JOBS)
	$(MAKE) --no-print-directory sanitize fuzz
	$(MAKE) --no-print-directory dist

# The native build and its whole suite under AddressSanitizer (with leak
# checks) and UndefinedBehaviorSanitizer, stopping at the first error.
sanitize: setup
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The fuzz targets under libFuzzer (clang), each for a bounded time.
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

# The contact sheet and two toned copies of data/coffee.png in out/, and the
# same conversions through Sepia.dll under Wine, checked against the native tool.
demo: native win32 win64
	scripts/demo.sh

bench: native win32 win64
	build/native/bench/tone_bench
	scripts/wine-run.sh build/win32/bench/tone_timing.exe
	scripts/wine-run.sh build/win64/bench/tone_timing.exe
	build/native/bench/tool_bench
	/usr/bin/python3 bench/peers_bench.py build/native/sepia
	/usr/bin/python3 bench/python_bench.py build/native/python
	/usr/bin/python3 bench/huge_image_bench.py build/native/sepia

# Release packages in dist/: the Linux tool and module, and Sepia.dll with its
# validator for each Windows width; debug information in archives beside them.
.PHONY: dist
dist: native win32 win64
	scripts/dist.sh native win32 win64

# A screenshot of the GIMP plug-in's dialog, taken under Xvfb, into doc/.
.PHONY: gimp-screenshot
gimp-screenshot: native
	scripts/gimp-screenshot.sh doc/gimp-sepia-tone.png

# The packages are reproducible: `make dist` in two fresh clones of HEAD at
# different paths gives archives with the same SHA-256. Two whole builds of
# every configuration, so not part of `make test`.
.PHONY: dist-check
dist-check: setup
	JOBS=$(JOBS) scripts/dist_check.sh

clean:
	rm -rf build out dist
