# consolegate: the two commands are `make demo` and `make test`; both do all set-up.
SHELL := /bin/bash
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)

.PHONY: all setup build binaries build-asan test unit integration e2e fuzz fuzz-smoke bench bench-micro soak demo clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCG_WERROR=$(WERROR)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCG_SANITIZE=ON -DCG_BENCH=OFF -DCG_WERROR=$(WERROR)

$(FUZZ_BUILD)/build.ninja:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCG_FUZZ=ON -DCG_TESTS=OFF -DCG_BENCH=OFF

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# Only what the demo runs: the service, the simulated node and the token tool.
binaries: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) consolegate pve-sim issue-token

build-asan: setup $(ASAN_BUILD)/build.ninja
	ninja -C $(ASAN_BUILD) -j $(JOBS)

# Unit tests, integration tests (the real binary over real sockets) and the browser
# tests, on the normal build and again on the sanitizer build.
test: build build-asan
	scripts/check-coroutine-temporaries
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	tests/integration/run $(BUILD)
	tests/integration/run $(ASAN_BUILD)
	@if [ -x tests/e2e/run ]; then tests/e2e/run $(BUILD); fi
	@if [ -n "$(CI)" ]; then $(MAKE) --no-print-directory fuzz-smoke; fi

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

integration: build
	tests/integration/run $(BUILD)

e2e: build
	tests/e2e/run $(BUILD)

fuzz: setup $(FUZZ_BUILD)/build.ninja
	ninja -C $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke:
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30

# consolegate beside nginx, HAProxy, a Node ws relay and websockify (bench/RESULTS.md),
# then allocations and system calls per relayed message. QUICK=1: one short round.
# Builds only the programs it runs.
bench: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) consolegate pve-sim issue-token cg-loadgen cg-bench-backend ws_relay_counts_bench
	scripts/run-relay-bench $(BUILD) $(if $(QUICK),--quick)

# The micro-benchmarks and the service benchmarks in bench/ (codec, relay CPU, memory,
# console set-up, /ready).
bench-micro: build
	scripts/run-benchmarks $(BUILD)

# 1,000 consoles with churn through consolegate for SOAK_MINUTES (default 10), every
# message checked; fails on loss, corruption or a leak.
soak: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) consolegate pve-sim issue-token cg-soak
	scripts/run-soak $(BUILD) $(SOAK_MINUTES)

demo: binaries
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
