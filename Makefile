# Set-up, demo, tests and benchmark. Every target builds what it needs first.
VENV    := .venv
PY      := $(VENV)/bin/python
STAMP   := $(VENV)/.rillward-installed
SOURCES := $(shell find src -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml
CPPTEST := build/cpp/rillward_tests

.PHONY: demo test builds cpp-test asan-test py-test py-asan-test fuzz fuzz-short bench clean

$(VENV)/bin/python:
	@python312=$$(tools/find_python312.sh) && $$python312 -m venv $(VENV)

$(STAMP): $(VENV)/bin/python $(SOURCES)
	$(PY) -m pip install --quiet --disable-pip-version-check ".[test,gis,report]" \
	    --config-settings=cmake.define.RILLWARD_WERROR=ON
	@touch $@

demo: $(STAMP)
	$(VENV)/bin/rillward demo
	$(VENV)/bin/rillward demo --area

$(CPPTEST): $(SOURCES) $(wildcard tests/cpp/*)
	cmake -S . -B build/cpp -DRILLWARD_BUILD_TESTS=ON -DRILLWARD_WERROR=ON >/dev/null
	cmake --build build/cpp --parallel

cpp-test: $(CPPTEST)
	$(CPPTEST)

# The C++ checks again under AddressSanitizer and UndefinedBehaviorSanitizer.
SANFLAGS := -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
ASANTEST := build/asan/rillward_tests
$(ASANTEST): $(SOURCES) $(wildcard tests/cpp/*)
	cmake -S . -B build/asan -DRILLWARD_BUILD_TESTS=ON -DRILLWARD_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_FLAGS="$(SANFLAGS)" >/dev/null
	cmake --build build/asan --parallel

asan-test: $(ASANTEST)
	$(ASANTEST)

# The GeoPackage checks open the files with Debian's GDAL and QGIS; without them they skip.
# Tests sharing a module's fixture run in one process (the fixture made once), the rest spread.
PYTEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 10 ] && n=10; echo $$n)
PYTEST_PAR  := -n $(PYTEST_JOBS) --dist loadgroup
py-test: $(STAMP)
	@tools/find_qgis.sh
	@tools/find_chromium.sh
	$(PY) -m pytest -q $(PYTEST_PAR)

# The Python suite again, with the module built under AddressSanitizer and UBSan and the
# sanitizer runtimes preloaded into every Python process of the suite. Python itself
# keeps memory until exit, so leaks are checked by the C++ and fuzz runs instead.
ASANPY  := build/asan-module/.built
$(ASANPY): $(STAMP)
	$(PY) -m pip install --quiet --disable-pip-version-check --no-deps --upgrade --target build/asan-module . \
	    --config-settings=build-dir=build/asan-wheel --config-settings=cmake.build-type=Debug \
	    "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$(SANFLAGS)"
	@touch $@

py-asan-test: $(ASANPY)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH=build/asan-module RILLWARD_SANITIZED=1 \
	    $(PY) -m pytest -q -p no:cacheprovider $(PYTEST_PAR)

# libFuzzer targets, built with clang under ASan and UBSan.
FUZZSTAMP := build/fuzz/.built
$(FUZZSTAMP): $(SOURCES) $(wildcard tests/fuzz/*)
	@cxx=$$(tools/find_clang.sh) && \
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=$$cxx -DRILLWARD_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_CXX_FLAGS="-O2 -g -fsanitize=address,undefined -fno-sanitize-recover=all" >/dev/null
	cmake --build build/fuzz --parallel
	@touch $@

FUZZ_SECONDS ?= 600
fuzz: $(FUZZSTAMP)
	tests/fuzz/run_fuzz.sh $(FUZZ_SECONDS)

fuzz-short: $(FUZZSTAMP)
	tests/fuzz/run_fuzz.sh 15

# Everything the tests need is built side by side first, then the tests run one kind after another.
builds: $(STAMP) $(CPPTEST) $(ASANTEST) $(ASANPY) $(FUZZSTAMP)

test:
	@$(MAKE) --no-print-directory -j4 builds
	@$(MAKE) --no-print-directory cpp-test asan-test py-test py-asan-test fuzz-short

BENCHSTAMP := $(VENV)/.rillward-bench

$(BENCHSTAMP): $(STAMP)
	$(PY) -m pip install --quiet --disable-pip-version-check ".[test,gis,report,bench]" \
	    --config-settings=cmake.define.RILLWARD_WERROR=ON
	@touch $@

bench: $(BENCHSTAMP)
	$(PY) bench/run_bench.py

clean:
	rm -rf build $(VENV) demo
