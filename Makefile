# Front door: `make demo` and `make test` install what is missing first.
BUILD   ?= build
VENV    ?= .venv
PY      := $(VENV)/bin/python
CMAKE   ?= /usr/bin/cmake
CTEST   ?= /usr/bin/ctest
JOBS    ?= $(shell nproc)
SHELL   := /bin/bash
SETUP_STAMP := $(VENV)/.setup-done

.PHONY: all setup build demo test test-cpp test-python bench clean sanitize sanitize-thread fuzz fuzz-setup

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja: CMakeLists.txt | setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The demo needs the module only, not the test and benchmark programs.
demo: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target lucerna
	PYTHONPATH=$(BUILD)/python $(PY) examples/demo.py

# One line per test would bury the summary: the log is shown whole only when something failed.
test-cpp: build
	@$(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS) > $(BUILD)/ctest.log 2>&1 \
	  || { cat $(BUILD)/ctest.log; exit 1; }
	@tail -n 4 $(BUILD)/ctest.log

test-python: build
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	$(BUILD)/lucerna_bench

# ---- sanitizers: separate build folders, both test suites under the instrumented module ----
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# GoogleTest suites that start threads: name a new one with "Threaded" in it, or add its pattern.
THREADED_TESTS ?= *Threaded*:InterruptScope.*:Permanent*:*/PermanentMethods.*:Estimate*:SubPermanents*:Clifford2017Test.*:RunnerTest*:CircuitOptimizerTest.*:*RunWorkers*:OneWorker.*:*FillOrder*:*FillThreadStart*:*ForEachChunk*:SlosMap.*:SamplingSimulator*
# Python is not instrumented: the sanitizer runtime must be loaded before it, and the C++
# runtime with it (Python does not link it, and the sanitizer must find its __cxa_throw).
SAN_LIBS = $(shell $(CXX) -print-file-name=lib$(1).so) $(shell $(CXX) -print-file-name=libstdc++.so)
SAN_CMAKE = $(CMAKE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUCERNA_BENCH=OFF \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
ASAN_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)"
# Instrumented code runs several times slower: each test gets ten times the usual limit.
SAN_TIMEOUT ?= 600

sanitize: setup
	$(SAN_CMAKE) -S . -B $(ASAN_BUILD) -DLUCERNA_SANITIZE=address,undefined >/dev/null
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS) --target lucerna lucerna_tests
	$(ASAN_ENV) $(ASAN_BUILD)/lucerna_tests --gtest_brief=1
	$(ASAN_ENV) LD_PRELOAD="$(call SAN_LIBS,asan)" LUCERNA_SANITIZER=address LUCERNA_BUILD_DIR=$(ASAN_BUILD) \
	  $(PY) -m pytest -q -p no:cacheprovider --capture=sys --timeout=$(SAN_TIMEOUT) tests/python

sanitize-thread: setup
	$(SAN_CMAKE) -S . -B $(TSAN_BUILD) -DLUCERNA_SANITIZE=thread >/dev/null
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS) --target lucerna lucerna_tests
	$(TSAN_ENV) $(TSAN_BUILD)/lucerna_tests --gtest_brief=1 --gtest_filter='$(THREADED_TESTS)'
	$(TSAN_ENV) LD_PRELOAD="$(call SAN_LIBS,tsan)" LUCERNA_SANITIZER=thread LUCERNA_BUILD_DIR=$(TSAN_BUILD) \
	  $(PY) -m pytest -q -p no:cacheprovider --capture=sys --timeout=$(SAN_TIMEOUT) -m threads tests/python

# ---- fuzzing: libFuzzer from Debian's clang, installed by fuzz-setup when missing ----
FUZZ_BUILD ?= build-fuzz
FUZZ_CLANG ?= 16
FUZZ_RUNS ?= 100000
FUZZ_TARGETS := basic_state annotation post_select circuit detector

fuzz-setup: setup
	@bash scripts/setup-fuzz.sh $(FUZZ_CLANG)

fuzz: fuzz-setup
	CC=clang-$(FUZZ_CLANG) CXX=clang++-$(FUZZ_CLANG) $(SAN_CMAKE) -S . -B $(FUZZ_BUILD) -DLUCERNA_FUZZ=ON \
	  -DLUCERNA_TESTS=OFF -DLUCERNA_SANITIZE=address,undefined >/dev/null
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings; \
	  start=$$(date +%s.%N); \
	  $(FUZZ_BUILD)/fuzz_$$t -runs=$(FUZZ_RUNS) -max_len=4096 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t > $(FUZZ_BUILD)/fuzz_$$t.log 2>&1 \
	    || { tail -n 40 $(FUZZ_BUILD)/fuzz_$$t.log; echo "fuzz_$$t: finding saved in $(FUZZ_BUILD)/findings"; exit 1; }; \
	  awk -v t=$$t -v a=$$start -v b=$$(date +%s.%N) '/stat::number_of_executed_units/ {n=$$2} \
	    END {s = b - a; printf "fuzz_%-12s %9d inputs in %7.1f s, %7.0f inputs/s, no finding\n", t, n, s, n / s}' \
	    $(FUZZ_BUILD)/fuzz_$$t.log; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
