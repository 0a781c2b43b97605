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

# `make run`: the server on an embedded default under ./var (configuration
# written once and then left to the user, database in var/db, log, address
# file and the server's own output in var/), listening on 127.0.0.1 only, with
# READ, WRITE and ADMINISTRATOR for the user who ran it and nothing for anyone
# else; and the shell attached to it in the foreground, finding it through the
# address file. The address file of a server already running on var/ is left
# alone: this start waits for a file written after it began (its own), so a
# second `make run`, which the server's lock refuses, does not hide the first.
# Quitting the shell (.quit or Ctrl-D) stops the server in order (SIGTERM and
# the wait for its shutdown). On a terminal the shell runs as a job of its own
# (set -m), so that Ctrl-C reaches only the shell, which gives a fresh prompt,
# and not make or the server. A Ctrl-C before the shell starts stops the
# server: a background command of a non-interactive shell ignores SIGINT, so
# the recipe hands it on as SIGTERM.
VAR := $(CURDIR)/var

run: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS) --target velmardb velmardb-cli
	@mkdir -p $(VAR)/db
	@if [ ! -e $(VAR)/velmar_config ]; then \
	  me=$$(id -un); \
	  { echo "# Written once by make run; edit freely, it is not written again."; \
	    echo "LOG = $(VAR)"; \
	    echo "VELMARDB_DIR = $(VAR)/db"; \
	    echo "VELMARDB_ADDRESS_FILE = $(VAR)/velmardb.address"; \
	    echo "COLLECTOR_HOST ="; \
	    [ "$$(id -u)" != 0 ] || echo "DROP_PRIVILEGES = false"; \
	    [ "$$(id -u)" != 0 ] || echo "FS_ROOT_TO_VELMAR = false"; \
	    echo "UID_DOMAIN = localhost"; \
	    echo "SEC_DEFAULT_AUTHENTICATION = REQUIRED"; \
	    echo "SEC_DEFAULT_AUTHENTICATION_METHODS = FS"; \
	    echo "SEC_DEFAULT_ENCRYPTION = REQUIRED"; \
	    echo "SEC_DEFAULT_INTEGRITY = REQUIRED"; \
	    echo "ALLOW_READ = $$me@localhost/127.0.0.1"; \
	    echo "ALLOW_WRITE = $$me@localhost/127.0.0.1"; \
	    echo "ALLOW_ADMINISTRATOR = $$me@localhost/127.0.0.1"; \
	    for l in NEGOTIATOR CONFIG DAEMON ADVERTISE_MACHD ADVERTISE_JOBQD ADVERTISE_MASTER; do \
	      echo "DENY_$$l = *"; done; \
	  } > $(VAR)/velmar_config.tmp && mv $(VAR)/velmar_config.tmp $(VAR)/velmar_config; \
	  echo "wrote $(VAR)/velmar_config"; \
	fi
	@addr=$(VAR)/velmardb.address; old=$$(cat $$addr 2>/dev/null); touch $(VAR)/.run-start; \
	fresh() { [ -s $$addr ] && { [ "$$(cat $$addr)" != "$$old" ] || [ -n "$$(find $$addr -newer $(VAR)/.run-start)" ]; }; }; \
	unset VELMAR_INHERIT VELMAR_PRIVATE_INHERIT; export VELMARDB_ADDRESS_FILE=$$addr; \
	VELMAR_CONFIG=$(VAR)/velmar_config build/release/bin/velmardb -listen 127.0.0.1:0 >>$(VAR)/velmardb.out 2>&1 & pid=$$!; \
	trap 'kill -TERM $$pid 2>/dev/null' INT TERM; \
	while kill -0 $$pid 2>/dev/null && ! fresh; do sleep 0.1; done; \
	if ! kill -0 $$pid 2>/dev/null || ! fresh; then \
	  wait $$pid; rc=$$?; tail -n 20 $(VAR)/velmardb.out; \
	  echo "velmardb ended with status $$rc before serving (see $(VAR)/VelmardbLog)"; exit 1; \
	fi; \
	echo "velmardb serving at $$(cat $(VAR)/velmardb.address) (log: $(VAR)/VelmardbLog); .quit or Ctrl-D in the shell stops it"; \
	[ ! -t 0 ] || set -m; \
	VELMAR_CONFIG=$(VAR)/velmar_config build/release/bin/velmardb-cli; cli=$$?; \
	set +m; \
	kill -TERM $$pid 2>/dev/null; wait $$pid; rc=$$?; while kill -0 $$pid 2>/dev/null; do wait $$pid; rc=$$?; done; \
	if [ $$rc -ne 0 ]; then echo "velmardb ended with status $$rc (see $(VAR)/VelmardbLog)"; exit $$rc; fi; \
	echo "velmardb stopped"; exit $$cli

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
