# The README's commands. Each target sets up what it needs on a fresh machine.
PYENV_ROOT ?= $(HOME)/.pyenv
PYTHON39 ?= $(shell ls -d $(PYENV_ROOT)/versions/3.9.*/bin/python3.9 2>/dev/null | sort -V | tail -n 1)
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
DEPS := PyYAML Jinja2 junit-xml psutil requests pybind11 scikit-build-core cmake ninja \
	pytest pytest-timeout ruff clang-format

.PHONY: setup build test lint example bench clean

$(VENV)/.installed: constraints.txt pyproject.toml
	@test -n "$(PYTHON39)" || { echo "no Python 3.9 found under $(PYENV_ROOT)/versions"; exit 1; }
	$(PYTHON39) -m venv $(VENV)
	$(PIP) install -q -c constraints.txt --upgrade pip
	$(PIP) install -q -c constraints.txt $(DEPS)
	touch $@

setup: $(VENV)/.installed

# One build at a time: parallel builds would share the build directory.
build: setup
	flock build.lock $(PIP) install -q --no-build-isolation --no-deps \
		-Ccmake.define.TESSEL_TEST_MODULES=ON -e .

test: build
	$(PY) -m pytest

CPP_SOURCES = $(shell find cpp -name '*.cpp' -o -name '*.hpp')

lint: setup
	$(VENV)/bin/ruff check src tests examples bench
	$(VENV)/bin/ruff format --check src tests examples bench
	$(VENV)/bin/clang-format --dry-run --Werror $(CPP_SOURCES)

# The demo's failing, raising and hanging scripts make the run exit with 1 by design.
example: build
	$(VENV)/bin/tessel run job examples/demo_job.py || test $$? -eq 1

# The benchmark's own environment: the peer it is measured against, kept out of the test deps.
BENCH_VENV := .venv-bench
BENCH_DEPS := pytest pytest-forked pytest-xdist

$(BENCH_VENV)/.installed: constraints.txt
	@test -n "$(PYTHON39)" || { echo "no Python 3.9 found under $(PYENV_ROOT)/versions"; exit 1; }
	$(PYTHON39) -m venv $(BENCH_VENV)
	$(BENCH_VENV)/bin/python -m pip install -q -c constraints.txt --upgrade pip
	$(BENCH_VENV)/bin/python -m pip install -q -c constraints.txt $(BENCH_DEPS)
	touch $@

bench: build $(BENCH_VENV)/.installed
	$(BENCH_VENV)/bin/python bench/run.py --tessel $(VENV)/bin/tessel $(BENCH_ARGS)

clean:
	rm -rf build $(VENV) $(BENCH_VENV)
