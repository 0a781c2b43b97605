# The user's entry point. `make run` and `make test` are the two commands the README shows.
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN  := -G Ninja
export CCACHE_DIR ?= $(CURDIR)/build/ccache

PROGRAMS := velmardb velmardb-cli velmardb-plugin-kafka velmardb-plugin-opensearch \
            velmardb-plugin-dropbox velmardb-history-import velmardb-restore-dropbox

.PHONY: all deps run test bench fuzz clean

all: run-build

deps:
	@scripts/install-deps

run-build: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

run: run-build
	@missing=""; for p in $(PROGRAMS); do [ -x build/release/bin/$$p ] || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Built the libraries. Not built yet:$$missing"; \
	  echo "The server does not exist yet, so there is nothing to start."; \
	else \
	  mkdir -p var && exec build/release/bin/velmardb; \
	fi

# Debug sections are compressed: an uncompressed sanitized test build takes ~8 GB.
test: deps
	@cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1 -gz" \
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
