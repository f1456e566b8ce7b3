# SPDX-License-Identifier: Apache-2.0
# consolegate: the two commands are `make demo` and `make test`; both do all set-up.
SHELL := /bin/bash
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
ADVERSARY_MINUTES ?= 3
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
# Where `make install` puts things (DESTDIR is prepended to each).
PREFIX     ?= /usr/local
BINDIR     ?= $(PREFIX)/bin
UNITDIR    ?= $(PREFIX)/lib/systemd/system
DOCDIR     ?= $(PREFIX)/share/doc/consolegate
SYSCONFDIR ?= /etc
# `make install` strips the programs (the build tree keeps their debugging information);
# STRIP= installs them as built.
STRIP      ?= strip
PROGRAMS   := consolegate consolegatectl
DOCS       := README.md LICENSE deploy/copyright

.PHONY: all setup build binaries build-asan build-tsan test unit integration e2e fuzz fuzz-smoke bench bench-micro \
	soak adversary demo clean install uninstall deb

all: build

setup:
	@scripts/setup

# The build kinds are the configure presets of CMakePresets.json (release, asan, tsan,
# fuzz; debug too), here only placed in the folders above.
$(BUILD)/build.ninja:
	cmake --preset release -B $(BUILD) -DCG_WERROR=$(WERROR)

$(ASAN_BUILD)/build.ninja:
	cmake --preset asan -B $(ASAN_BUILD) -DCG_WERROR=$(WERROR)

# ThreadSanitizer: only the unit tests of the modules where threads meet.
$(TSAN_BUILD)/build.ninja:
	cmake --preset tsan -B $(TSAN_BUILD) -DCG_WERROR=$(WERROR)

$(FUZZ_BUILD)/build.ninja:
	cmake --preset fuzz -B $(FUZZ_BUILD)

build: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS)

# Only what the demo runs: the programs, the simulated node and the token tool.
binaries: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) $(PROGRAMS) pve-sim issue-token

build-asan: setup $(ASAN_BUILD)/build.ninja
	ninja -C $(ASAN_BUILD) -j $(JOBS)

build-tsan: setup $(TSAN_BUILD)/build.ninja
	ninja -C $(TSAN_BUILD) -j $(JOBS) unit_ws unit_session unit_metrics unit_log unit_net unit_recording

# The source checks, then the unit tests of the normal, the sanitizer and the ThreadSanitizer
# builds; the integration tests (the real binary over real sockets) on the normal and the
# sanitizer build, a minute of the adversary with bounds for a loaded machine, the browser
# tests. clang-tidy (.clang-tidy; about ten CPU-minutes over src/) runs beside those at the
# lowest priority, as does the fuzz build under CI, whose targets then run for 30 s each
# (scripts/run-tests).
test: build build-asan build-tsan $(if $(CI),$(FUZZ_BUILD)/build.ninja)
	JOBS=$(JOBS) scripts/run-tests $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(if $(CI),$(FUZZ_BUILD))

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

# Every hostile client at once (heads with a byte left over, over-long header lines, logins
# redirected to plain HTTP, a node that never answers, slow logins, silent TLS clients,
# vanishing browsers, control characters, broken close frames, descriptor pressure) beside
# honest consoles, for ADVERSARY_MINUTES (default 3); fails when an invariant breaks
# (bench/README.md).
adversary: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) consolegate pve-sim
	scripts/run-adversary $(BUILD) --minutes $(ADVERSARY_MINUTES)

demo: binaries
	scripts/demo $(BUILD)

# The service and consolegatectl (stripped unless STRIP=), the systemd unit (rewritten to
# BINDIR and SYSCONFDIR), the README, the licence and the copyright file and, only if there is
# none yet, the example configuration (0600: it will hold the signing key). Enables nothing.
install: $(BUILD)/build.ninja
	ninja -C $(BUILD) $(PROGRAMS)
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(UNITDIR) $(DESTDIR)$(DOCDIR)
	install -m 0755 $(if $(STRIP),-s --strip-program=$(STRIP)) $(addprefix $(BUILD)/,$(PROGRAMS)) $(DESTDIR)$(BINDIR)/
	sed -e 's#^ExecStart=/usr/bin/consolegate$$#ExecStart=$(BINDIR)/consolegate#' \
	    -e 's#^EnvironmentFile=/etc/consolegate/env$$#EnvironmentFile=$(SYSCONFDIR)/consolegate/env#' \
	    -e 's#^Documentation=file:/usr/share/doc/consolegate/#Documentation=file:$(DOCDIR)/#' \
	    deploy/consolegate.service > $(DESTDIR)$(UNITDIR)/consolegate.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/consolegate.service
	install -m 0644 $(DOCS) $(DESTDIR)$(DOCDIR)/
	install -d -m 0755 $(DESTDIR)$(SYSCONFDIR)/consolegate
	@if [ -e $(DESTDIR)$(SYSCONFDIR)/consolegate/env ]; then \
	  echo "install: keeping the existing $(DESTDIR)$(SYSCONFDIR)/consolegate/env"; \
	else \
	  install -m 0600 deploy/consolegate.env $(DESTDIR)$(SYSCONFDIR)/consolegate/env; \
	fi

# Leaves the configuration in SYSCONFDIR: it holds the operator's key.
uninstall:
	rm -f $(addprefix $(DESTDIR)$(BINDIR)/,$(PROGRAMS)) $(DESTDIR)$(UNITDIR)/consolegate.service \
	      $(addprefix $(DESTDIR)$(DOCDIR)/,$(notdir $(DOCS)))
	@rmdir --ignore-fail-on-non-empty $(DESTDIR)$(DOCDIR) 2>/dev/null || true

# build/consolegate_<VERSION>_<arch>.deb
deb: setup $(BUILD)/build.ninja
	ninja -C $(BUILD) -j $(JOBS) $(PROGRAMS)
	scripts/build-deb $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
