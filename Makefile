# Every target sets up what it needs on a fresh machine: .venv with CPython 3.13, the package, its extras.
VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
RTDIR  := build/rt-test
SANDIR := build/sanitize

# Compiler results are shared by every checkout of the tree, wherever it lies: paths are hashed relative
# to the checkout (a clean clone in another folder rebuilds nothing that one here has built).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# The test files run in parallel, one file per worker process at a time (the tests of a file share their
# module's state), on as many workers as the machine has cores.
PYTEST_PARALLEL ?= -n auto --dist loadfile

.PHONY: all install demo test bench rt-test-ext sanitize-test asan-test format format-check clean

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

# The whole package and the runtime test extension built with AddressSanitizer and UndefinedBehaviorSanitizer
# (no recovery: the first report ends the process), in build dirs of their own, then the full suite against
# them; `make sanitize-test SANITIZE_TESTS=tests/runtime` runs a part. The interpreter is not instrumented,
# so the sanitizer runtimes (and the C++ runtime they intercept) are loaded first; the interpreter's own
# allocations are never freed at exit, hence no leak report. Every report also leaves a file in
# build/sanitize/reports, so one from a fresh interpreter that a test runs is never lost: any file there
# fails the target. (The UndefinedBehaviorSanitizer runtime writes to its log file only when it is loaded
# ahead of the AddressSanitizer one, hence the order and the link-order check turned off.)
# Instrumented frames are several times larger, so the stack is raised to 64 MiB: the tests that go 10k
# levels deep until RecursionError would otherwise overflow the 8 MiB default before the interpreter's limit.
# greenlet switches C stacks by copying them, which stack instrumentation cannot follow: the tests that
# switch stacks (SANITIZE_SWITCH_TESTS) then run against a build of the test extension without it, the
# heap, undefined-behaviour and frame-audit checks still on.
# The interpreter's small-object allocator keeps freed objects in its own pools, where the sanitizer cannot see
# them used after their release: PYTHONMALLOC=malloc makes every Python object a heap block of its own.
# A request the allocator cannot meet returns null, as outside the sanitizers, so that the interpreter raises
# MemoryError where a release run raises it (the sanitizer would otherwise end the process).
# A worker under the sanitizers holds 1 to 2.4 GB: unless PYTEST_PARALLEL is given, the test files run on one
# worker per core, but on no more than the memory available once the build is done holds
# (tools/sanitize-workers), so that a machine with less memory per core neither swaps nor loses a worker.
SANITIZE_TESTS ?=
SANITIZE_PARALLEL = $(if $(filter file,$(origin PYTEST_PARALLEL)),-n $$(sh tools/sanitize-workers) --dist loadfile,$(PYTEST_PARALLEL))
SANITIZE_SWITCH_TESTS ?= tests/runtime/test_coro_greenlet.py
SAN_CMAKE = $(VENV)/bin/cmake -G Ninja -DTAVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DTAVO_RUNTIME_TESTS=ON
sanitize-test: install
	$(SAN_CMAKE) -S . -B $(SANDIR)/build -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=$(abspath $(SANDIR)/lib) >/dev/null
	$(SAN_CMAKE) -S . -B $(SANDIR)/build-switch -DTAVO_SANITIZE_STACK=OFF \
	  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=$(abspath $(SANDIR)/lib-switch) >/dev/null
	@mkdir -p build
	flock build/.sanitize.lock sh -c '$(VENV)/bin/cmake --build $(SANDIR)/build --target tavo_core _rt_test && \
	  $(VENV)/bin/cmake --build $(SANDIR)/build-switch --target _rt_test'
	@rm -rf $(SANDIR)/reports && mkdir -p $(SANDIR)/reports
	PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(SANDIR)/lib) TAVO_RT_TEST_DIR=$(abspath $(SANDIR)/lib) \
	  LD_PRELOAD="$$(g++ -print-file-name=libubsan.so) $$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1:log_path=$(abspath $(SANDIR)/reports/asan) \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(abspath $(SANDIR)/reports/ubsan) \
	  sh -c 'ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null; \
	    $(PY) -c "import tavo_core, _rt_test, sys; sys.exit(not all(m.__file__.startswith(\"$(abspath $(SANDIR))/\") for m in (tavo_core, _rt_test)))" && \
	    $(PY) -m pytest -q -p no:cacheprovider $(SANITIZE_PARALLEL) $(SANITIZE_TESTS) && \
	    TAVO_RT_TEST_DIR=$(abspath $(SANDIR)/lib-switch) $(PY) -m pytest -q -p no:cacheprovider $(SANITIZE_SWITCH_TESTS)'; \
	  status=$$?; \
	  for f in $(SANDIR)/reports/*; do [ -e "$$f" ] || continue; echo "== sanitizer report $$f"; cat "$$f"; status=1; done; \
	  exit $$status

# The runtime tests alone under the sanitizers.
asan-test:
	$(MAKE) sanitize-test SANITIZE_TESTS=tests/runtime

demo: install
	$(PY) examples/demo.py

test: install rt-test-ext
	$(PY) -m pytest -q $(PYTEST_PARALLEL)

bench: install rt-test-ext
	$(PY) bench/run.py

# The C++ formatter, pinned: another version lays out some lines differently.
CLANG_FORMAT_VERSION := 21.1.8
CXX_SOURCES = $(shell find src tests -name '*.cpp' -o -name '*.h')
$(VENV)/.clang-format-$(CLANG_FORMAT_VERSION): $(VENV)/.created
	$(PIP) install -q "clang-format==$(CLANG_FORMAT_VERSION)"
	@touch $@

format: $(VENV)/.clang-format-$(CLANG_FORMAT_VERSION)
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

format-check: $(VENV)/.clang-format-$(CLANG_FORMAT_VERSION)
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

clean:
	rm -rf build $(VENV)
