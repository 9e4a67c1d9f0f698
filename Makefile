# The two commands of the README, and the benchmarks.
#   make run    install what is missing, build, start the local backend and the desktop program
#   make test   install what is missing, build with sanitizers, run every test
#   make bench  build optimised, run the benchmarks
#   make fuzz   build the fuzz targets, run each for FUZZ_SECONDS (default 60), FUZZ_JOBS at once (3)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
FUZZ_DIR := build/fuzz
NODE_DIRS := tools/phone tools/devbackend tools/bridge ui tests/e2e
# The programs a person uses beside the desktop program (the README's steps).
NODE_TOOLS := tools/phone tools/devbackend tools/bridge

.PHONY: deps test unit node-test e2e run node-tools bench fuzz build-asan build-release clean

deps:
	@bash scripts/install-deps.sh

build-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHL_SANITIZE=ON -DHL_WERROR=ON -DHL_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

build-release: deps
	@cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHL_WERROR=ON >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)

unit: build-asan
	@ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# Each Node folder (test peers, bridge client, end-to-end tests) builds and runs its own tests.
node-test: build-asan
	@set -e; for d in $(NODE_DIRS); do \
	  if [ -f $$d/package.json ]; then echo "== $$d"; (cd $$d && HL_BUILD_DIR=$(CURDIR)/$(ASAN_DIR) npm test --silent); fi; \
	done

test: unit node-test

node-tools: deps
	@set -e; for d in $(NODE_TOOLS); do \
	  if [ -f $$d/package.json ]; then (cd $$d && npm run build --silent); fi; \
	done

run: build-release node-tools
	@bash scripts/run.sh $(REL_DIR)

bench: build-release node-tools
	@bash scripts/bench.sh $(REL_DIR)

# Fuzzing has a build of its own: coverage instrumentation everywhere, sanitizers on.
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHL_SANITIZE=ON -DHL_FUZZ=ON -DHL_WERROR=ON -DHL_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) --target hl_fuzz_all -j $(JOBS)
	@bash scripts/fuzz.sh $(FUZZ_DIR)

clean:
	rm -rf build
