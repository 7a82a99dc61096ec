# Thin wrapper over the CMake presets and ctest; the real build lives in CMakeLists.txt.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

# ctest in build/$(1) with time-out $(2) s, then the reason of each test it skipped.
run_ctest = cd build/$(1) && { ctest --output-on-failure -j $(JOBS) --timeout $(2); \
  status=$$?; bash ../../tests/skipped.sh; exit $$status; }

.PHONY: build debug asan tsan clang run test test-asan test-tsan test-clang lint bench bench-micro fuzz \
  fuzz-long package clean

# Each target installs only what it needs (scripts/install-deps lists the parts).
build:
	@bash scripts/install-deps run
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target tallyd tally-admin

debug:
	@bash scripts/install-deps test
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

run: build
	@[ -f database/data.db ] || ./build/release/tally-admin init --demo
	./build/release/tallyd

test: debug
	@$(call run_ctest,debug,300)

asan:
	@bash scripts/install-deps test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

# Returned frames are kept on ASan's fake stack, so a use after return is caught, and so
# is fiber switching that hands one side's fake stack to the other.
test-asan: asan
	@export ASAN_OPTIONS=detect_stack_use_after_return=1; $(call run_ctest,asan,600)

tsan:
	@bash scripts/install-deps test
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

test-tsan: tsan
	@export TSAN_OPTIONS=halt_on_error=1; $(call run_ctest,tsan,600)

# Built with clang, whose -Wthread-safety checks the lock annotations.
clang:
	@bash scripts/install-deps test clang
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang -j $(JOBS)

test-clang: clang
	@$(call run_ctest,clang,300)

# The layout check (clang-format) over every tracked source and clang-tidy over src/ and
# tools/; fails on any finding. The tidy check uses the clang preset's compile commands.
lint:
	@bash scripts/install-deps test clang lint
	@JOBS=$(JOBS) scripts/lint

# Micro-benchmarks, the load table against the nginx and SQLite ceilings, and the
# idle-connection figures, on a release build (about 13 minutes).
# bench/run.sh installs what it needs itself.
bench:
	@bash bench/run.sh

# Only builds the micro-benchmarks (the release build make bench uses), so that CI sees a
# change that breaks them.
bench-micro:
	@bash scripts/install-deps micro
	@cmake --preset release -DTALLY_BENCH=ON >/dev/null
	@cmake --build --preset release -j $(JOBS) --target bench_micro

# Each fuzz target for FUZZ_SECONDS, then a replay of the committed corpus.
fuzz:
	@bash scripts/install-deps test
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# A campaign: each target for FUZZ_LONG_SECONDS on FUZZ_WORKERS cores (all by default),
# what it finds kept in build/fuzz/corpus-new, then the figures and the line coverage.
FUZZ_LONG_SECONDS ?= 600
fuzz-long:
	@bash scripts/install-deps test coverage
	@FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) $(if $(FUZZ_WORKERS),FUZZ_WORKERS=$(FUZZ_WORKERS)) scripts/fuzz --long

# A Debian package of tallyd, tally-admin, the schema and the systemd unit.
package:
	@bash scripts/install-deps package
	@cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build build/package -j $(JOBS) --target package

clean:
	rm -rf build
