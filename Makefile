# The user's entry point. `make run` and `make test` are the two commands the README shows.
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN  := -G Ninja
export CCACHE_DIR ?= $(CURDIR)/build/ccache

.PHONY: all deps run test bench fuzz clean

all: run-build

deps:
	@scripts/install-deps

run-build: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

# `make run`: the server on an embedded default under ./var, with the shell
# attached to it in the foreground; scripts/run says what it does.
run: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target velmardb velmardb-cli
	@scripts/run $(CURDIR)/var build/release/bin

# The libraries are shared objects here, so that some 370 test programs share
# one copy of each instead of linking their own (21 GB when static); debug
# sections are compressed.
test: deps
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1 -gz" -DVELMAR_SHARED=ON \
	  -DCMAKE_EXE_LINKER_FLAGS="-gz" -DCMAKE_SHARED_LINKER_FLAGS="-gz" \
	  -DVELMAR_SANITIZE=ON -DVELMAR_WERROR=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/test --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps --bench
	@cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVELMAR_TESTS=OFF -DVELMAR_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_repetitions=$${BENCH_REPS:-5} --benchmark_report_aggregates_only=true || exit 1; done

# clang 16 supports what libstdc++ 12's <expected> needs but does not yet announce
# it through __cpp_concepts, so the header would come up empty without the define.
FUZZ_CXXFLAGS := -Wno-macro-redefined -D__cpp_concepts=202002L

fuzz:
	@scripts/install-deps --fuzz
	@CC=clang-16 CXX=clang++-16 CXXFLAGS="$(FUZZ_CXXFLAGS)" cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_TESTS=OFF -DVELMAR_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz/*_fuzz; do n=$$(basename $$f); echo "== $$n"; mkdir -p build/fuzz/corpus/$$n; \
	  seeds=""; [ -d fuzz/corpus/$$n ] && seeds=fuzz/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 build/fuzz/corpus/$$n $$seeds || exit 1; done

clean:
	rm -rf build
