# The two commands of the README, and the benchmarks.
#   make run    install what is missing, build, start the local backend and the desktop program
#   make test   install what is missing, build with sanitizers, run every test
#   make bench  build optimised (the benchmarks and what they run), run the benchmarks
#   make fuzz   build the fuzz targets, run each for FUZZ_SECONDS (default 60), FUZZ_JOBS at once (3)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
FUZZ_DIR := build/fuzz
NODE_DIRS := tools/phone tools/devbackend tools/bridge ui tests/e2e
# The programs a person uses beside the desktop program (the README's steps).
NODE_TOOLS := tools/phone tools/devbackend tools/bridge
# What `make run` starts or the README runs: the two programs and the service
# manager's command line (the tests and benchmarks are left to their commands).
RUN_TARGETS := harborlume_desktop harborlume-helper hl-services
REL_CONFIG := -DCMAKE_BUILD_TYPE=Release -DHL_WERROR=ON

.PHONY: deps test unit node-test e2e run node-tools bench fuzz build-asan build-release build-run build-bench clean

deps:
	@bash scripts/install-deps.sh

build-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHL_SANITIZE=ON -DHL_WERROR=ON -DHL_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

build-release: deps
	@cmake -S . -B $(REL_DIR) -G Ninja $(REL_CONFIG) >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)

# Configured once; after that the build itself notices a changed CMakeLists.
build-run: deps
	@[ -f $(REL_DIR)/build.ninja ] || cmake -S . -B $(REL_DIR) -G Ninja $(REL_CONFIG) >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS) --target $(RUN_TARGETS)

# The benchmark programs and the programs the Node benchmarks start; not the
# unit tests (the release build of those is nobody's).
build-bench: deps
	@cmake -S . -B $(REL_DIR) -G Ninja $(REL_CONFIG) -DHL_BENCH=ON >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS) --target hl_bench_all $(RUN_TARGETS)

# A test that hangs fails by its name after ten minutes instead of holding the run.
unit: build-asan
	@ctest --test-dir $(ASAN_DIR) --output-on-failure --timeout 600 -j $(JOBS)

# Each Node folder (test peers, bridge client, end-to-end tests) builds and runs its own tests.
node-test: build-asan
	@set -e; for d in $(NODE_DIRS); do \
	  if [ -f $$d/package.json ]; then echo "== $$d"; (cd $$d && HL_BUILD_DIR=$(CURDIR)/$(ASAN_DIR) npm test --silent); fi; \
	done

test: unit node-test

node-tools: deps
	@bash scripts/node-build.sh $(NODE_TOOLS)

run: build-run node-tools
	@bash scripts/run.sh $(REL_DIR)

bench: build-bench node-tools
	@bash scripts/bench.sh $(REL_DIR)

# Fuzzing has a build of its own: coverage instrumentation everywhere, sanitizers on.
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHL_SANITIZE=ON -DHL_FUZZ=ON -DHL_WERROR=ON -DHL_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) --target hl_fuzz_all -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_DIR)

clean:
	rm -rf build
