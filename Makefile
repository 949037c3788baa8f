# ORVANE Home Core: `make run` serves the dashboard on port 8080 with its data in ./data;
# `make test` runs the whole test suite. Both install missing Debian packages first.
BUILD ?= build
JOBS ?= $(shell nproc)

# Warnings are errors for `make test` (and so in CI, .ci/run); `make build` only shows them.
WERROR ?= OFF

.PHONY: all setup build check run test bench fuzz clean deb package-test cross-arm64

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=$(WERROR)
	ninja -C $(BUILD) -j $(JOBS)

# The layering of src/ and the format of the tree (the latter reports only until the tree has
# been formatted; see scripts/check-format.sh).
check:
	bash scripts/check-layering.sh
	bash scripts/check-format.sh

run: build
	mkdir -p data
	./$(BUILD)/veloran

test: WERROR = ON
test: build check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The readers of outside input under libFuzzer for FUZZ_SECONDS each (default 300); new inputs
# that reach new code are added to tests/fuzz/corpus.
FUZZ_SECONDS ?= 300
fuzz: build
	for t in request_reader multipart json llm_wire mail docx; do \
	  ./$(BUILD)/tests/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -rss_limit_mb=2048 -print_final_stats=1 tests/fuzz/corpus/$$t || exit 1; \
	done

bench: build
	bash scripts/run-benchmarks.sh $(BUILD)

# The Debian package orvane_<version>_<arch>.deb in $(BUILD)/deb (built from a copy of the
# checkout with dpkg-buildpackage, checked with lintian).
deb: setup
	bash scripts/build-deb.sh $(BUILD)/deb

# The package in a Debian 12 root made with debootstrap: install, the service user, the server
# started as that user with the unit's environment, an upgrade that keeps the state file, purge;
# then the service under systemd booted with systemd-nspawn. Needs root and Debian's mirror
# (DEBIAN_MIRROR); the root is kept in $(DEBIAN_ROOTS).
DEBIAN_ROOTS ?= /var/tmp/orvane-debian-roots
# Built as make test builds (warnings as errors), so that CI's run after make test reuses it.
package-test: WERROR = ON
package-test: build
	bash tests/packaging/install_test.sh $(BUILD) $(DEBIAN_ROOTS)

# The package for arm64 with Debian's cross toolchain, and the tests that need no browser under
# qemu-user, in a Debian 12 root of their own; prints the timings.
cross-arm64:
	bash scripts/cross-arm64.sh $(BUILD)/arm64 $(DEBIAN_ROOTS)

clean:
	rm -rf $(BUILD)
