# Thin wrapper over the CMake presets and ctest; the real build lives in CMakeLists.txt.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps build debug asan tsan run test test-asan test-tsan bench fuzz fuzz-long package clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target tallyd tally-admin

debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

run: build
	@[ -f database/data.db ] || ./build/release/tally-admin init --demo
	./build/release/tallyd

test: debug
	@cd build/debug && ctest --output-on-failure -j $(JOBS) --timeout 300

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test-asan: asan
	@cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

test-tsan: tsan
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) --timeout 600

# Micro-benchmarks, the load table against the nginx and SQLite ceilings, and the
# idle-connection figures, on a release build (about 15 minutes).
bench: deps
	@bash bench/run.sh

# Each fuzz target for FUZZ_SECONDS, then a replay of the committed corpus.
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# A campaign: each target for FUZZ_LONG_SECONDS on FUZZ_WORKERS cores (all by default),
# what it finds kept in build/fuzz/corpus-new, then the figures and the line coverage.
FUZZ_LONG_SECONDS ?= 600
fuzz-long: deps
	@FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) $(if $(FUZZ_WORKERS),FUZZ_WORKERS=$(FUZZ_WORKERS)) scripts/fuzz --long

# A Debian package of tallyd, tally-admin, the schema and the systemd unit.
package: deps
	@cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLY_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cmake --build build/package -j $(JOBS) --target package

clean:
	rm -rf build
