# Front door: `make demo` and `make test` install what is missing first.
BUILD   ?= build
VENV    ?= .venv
PY      := $(VENV)/bin/python
CMAKE   ?= /usr/bin/cmake
CTEST   ?= /usr/bin/ctest
JOBS    ?= $(shell nproc)
SHELL   := /bin/bash
SETUP_STAMP := $(VENV)/.setup-done

.PHONY: all setup build demo test test-cpp test-python bench clean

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

# Passing tests print nothing; failures keep their output, then the summary.
test-cpp: build
	set -o pipefail; $(CTEST) --test-dir $(BUILD) --output-on-failure -j $(JOBS) \
	  | grep -Ev '^ +Start +[0-9]+: |Test +#[0-9]+: .* Passed +[0-9.]+ sec$$'

test-python: build
	PYTHONPATH=$(BUILD)/python $(PY) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	$(BUILD)/lucerna_bench

clean:
	rm -rf $(BUILD)
