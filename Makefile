# Every target sets up what it needs on a fresh machine: .venv with CPython 3.13, the package, its extras.
VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
RTDIR  := build/rt-test
ASANDIR := build/rt-asan

.PHONY: all install demo test bench rt-test-ext asan-test clean

all: install

$(VENV)/.created:
	@PY313=$$(sh tools/find-python) || exit 1; \
	  "$$PY313" -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	@touch $@

$(VENV)/.deps: $(VENV)/.created pyproject.toml
	$(PIP) install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja
	@touch $@

# Always reinstalled: the build directory is kept, so an unchanged tree rebuilds nothing.
# The lock serialises concurrent builds that share the build directory.
install: $(VENV)/.deps
	@mkdir -p build
	flock build/.install.lock $(PIP) install -q --no-build-isolation ".[test]"

rt-test-ext: $(VENV)/.deps
	$(VENV)/bin/cmake -S . -B $(RTDIR) -G Ninja -DTAVO_RUNTIME_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	@mkdir -p build
	flock build/.rt-test.lock $(VENV)/bin/cmake --build $(RTDIR) --target _rt_test

# The runtime tests against a test extension built with AddressSanitizer. The interpreter is not
# instrumented, so the sanitizer runtime (and the C++ runtime it intercepts) must be loaded first; the
# interpreter's own allocations are never freed at exit, hence no leak report.
asan-test: install
	$(VENV)/bin/cmake -S . -B $(ASANDIR) -G Ninja -DTAVO_RUNTIME_TESTS=ON -DTAVO_ASAN=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	@mkdir -p build
	flock build/.rt-asan.lock $(VENV)/bin/cmake --build $(ASANDIR) --target _rt_test
	TAVO_RT_TEST_DIR=$(abspath $(ASANDIR)) \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 $(PY) -m pytest -q -p no:cacheprovider tests/runtime

demo: install
	$(PY) examples/demo.py

test: install rt-test-ext
	$(PY) -m pytest -q

bench: install rt-test-ext
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
