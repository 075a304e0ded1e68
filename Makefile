# The two commands a newcomer needs:
#   make run    build and run the helper in the foreground (Ctrl-C stops it)
#   make test   build and pass the whole test suite (sanitizers, ThreadSanitizer, short fuzzing)
# Both install the Debian packages they need first.

FUZZ_SECONDS ?= 10

.PHONY: run test deps package-deps package build release tsan-test fuzz-short stress clean \
	format format-check plain-build

deps:
	@bash scripts/install-deps

# Building and checking the Debian package also needs build-essential and debhelper (which
# dpkg-buildpackage checks for), systemd-analyze (systemd), lintian, man (man-db) to render the
# manual page, and hardening-check (devscripts) for the binary's hardening; running it under a
# real systemd needs debootstrap and systemd-nspawn (systemd-container).
package-deps:
	@bash scripts/install-deps build-essential debhelper file systemd lintian man-db devscripts \
	  debootstrap systemd-container python3

# The Debian source and binary packages, built by dpkg-buildpackage from debian/:
# build/package/orvane-helper_*.deb (and .dsc, .tar.xz, .changes)
package: deps package-deps
	@bash scripts/build-package build/package

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target orvane_helper

run: release
	./build/release/daemon/orvane_helper

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

test: build package-deps
	ctest --preset dev
	$(MAKE) --no-print-directory tsan-test
	$(MAKE) --no-print-directory fuzz-short

# The concurrent parts (coordinator, server, relay) again under ThreadSanitizer.
# TSAN_OPTIONS (CMakePresets.json) has die_after_fork=0: the confinement rows start a thread in a
# forked child, and a unit shard may have left threads of earlier tests (a pool, the console).
tsan-test: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target orvane_unit_tests orvane_wire_tests
	ctest --preset tsan

# Each fuzz target for a few seconds from its committed corpus: catches regressions, not a search.
fuzz-short: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash scripts/run-fuzzers $(FUZZ_SECONDS)

# The stress and fault suite against the release build (a few minutes, at most ten): one line of
# figures per scenario, a non-zero exit on any loss, leak or failure. Uses port 45510 and the relay
# ports 8000-8999, and waits until 45510 is free. Its quick form runs in `make test` (label stress).
stress: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target orvane_helper orvane_stress
	./build/release/tests/stress/orvane_stress

# Every C++ source as .clang-format wants it: `make format` rewrites, `make format-check` fails on
# any difference. The file list is taken first, so that a failing git fails both instead of
# formatting or checking nothing.
format:
	@files=$$(git ls-files '*.cpp' '*.hpp') && test -n "$$files" && clang-format -i $$files

format-check: deps
	@files=$$(git ls-files '*.cpp' '*.hpp') && test -n "$$files" && \
	  clang-format --dry-run --Werror $$files

# The build a packager or an IDE runs first: no preset, no options, the tests included.
plain-build: deps
	@cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/plain -j2

# build/ may hold root-owned trees: container roots made by debootstrap, with mounts a stopped run
# left behind and files marked immutable or append-only (scripts/remove-tree handles them).
clean:
	@bash scripts/remove-tree build
