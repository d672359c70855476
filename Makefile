# Entry points: `make demo` (program against the local emulator), `make test`
# (every test), `make run` (program for real use), `make bench`.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

.PHONY: setup build run demo test test-asan test-tsan bench bench-verify bench-latency bench-windows fuzz clean windows test-windows release

setup:
	@./scripts/setup.sh

build: setup
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target varnok-virorivi oss-emulator

run: build
	@./build/varnok-virorivi

demo: build
	@./scripts/demo.sh

# Unit, integration and end-to-end tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrent downloader tests under
# ThreadSanitizer.
test: setup test-asan test-tsan

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNOK_SANITIZE=ON -DVARNOK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS) --target unit_tests
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_TSAN=ON -DVARNOK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target oss_tests storage_tests
	TSAN_OPTIONS=halt_on_error=1 ./build-tsan/oss_tests --gtest_filter='FileDownloader*:Client*'
	TSAN_OPTIONS=halt_on_error=1 ./build-tsan/storage_tests

bench: setup
	@./scripts/setup.sh --bench
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target varnok-virorivi oss-emulator crc64_bench pattern_client
	@./bench/run.sh

# The program and its peers over a delayed, lossy link between network
# namespaces (bench/latency.sh; needs root). FULL=1 for every round trip and
# loss and the full sizes.
bench-latency: setup
	@./scripts/setup.sh --bench
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target varnok-virorivi oss-emulator
	@./bench/latency.sh

# `--verify` of a downloaded folder against reading its files with cat and
# sha256sum, each from a cold cache (bench/verify.sh).
bench-verify: setup
	@./scripts/setup.sh --bench
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target varnok-virorivi oss-emulator evict_cache
	@./bench/verify.sh

# libFuzzer over the decoders of outside input (transfer code, listing page,
# history file, resume record): builds with a recent clang, writes the seed
# corpus, then runs each target for FUZZ_SECONDS. New inputs gather in
# build-fuzz/corpus/<target>-found; a crash stops here and leaves its input in
# build-fuzz/artifacts/.
FUZZ_SECONDS ?= 30
FUZZ_TARGETS = transfer_code list_parser history checkpoint checkpoint_body
fuzz:
	@./scripts/setup.sh --fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DVARNOK_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	./build-fuzz/fuzz_seeds build-fuzz/corpus
	@mkdir -p build-fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t-found; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  ./build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/artifacts/$$t- \
	    build-fuzz/corpus/$$t-found build-fuzz/corpus/$$t || exit 1; \
	done

# Windows: cross-built with mingw-w64 into build-windows/, tests run under wine.
WINDOWS_CMAKE = cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	-DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

windows:
	@./scripts/setup-windows.sh build-windows/deps
	@$(WINDOWS_CMAKE) >/dev/null
	@cmake --build build-windows -j $(JOBS) --target varnok-virorivi
	@./scripts/check-windows-imports.sh build-windows/varnok-virorivi.exe

# Windows unit tests under wine, then the Linux end-to-end tests (built in
# build/) driving the Windows program through wine.
test-windows:
	@./scripts/setup-windows.sh build-windows/deps
	@$(WINDOWS_CMAKE) >/dev/null
	@cmake --build build-windows -j $(JOBS) --target varnok-virorivi unit_tests
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target e2e_tests
	@./scripts/test-windows.sh build-windows --e2e build/e2e_tests

# Release packages in dist/ (scripts/release.sh): the Windows zip from
# build-windows/, the Debian package from build/, SHA256SUMS; then
# scripts/release-check.sh checks them, running both programs as unpacked
# from their packages against the emulator (the .exe under wine).
release: setup windows
	@./scripts/setup.sh --release
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target varnok-virorivi e2e_tests
	@./scripts/release.sh build build-windows dist
	@./scripts/release-check.sh dist build build-windows

# The Windows program under wine beside the Linux build, against one emulator.
bench-windows: setup
	@./scripts/setup-windows.sh build-windows/deps
	@$(WINDOWS_CMAKE) >/dev/null
	@cmake --build build-windows -j $(JOBS) --target varnok-virorivi
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS) --target varnok-virorivi oss-emulator
	@./bench/windows.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows dist
