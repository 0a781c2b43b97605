// Daemon log throughput beside spdlog and raw write(2).
//
// Every case writes the same kind of record: a message and three fields, one
// line per record, written out before the call returns (the daemon log makes
// one write(2) per line; spdlog's file sink is flushed on every line, which
// is what its users choose when no line may be lost). Raw write(2) of an
// already formatted line of the same length is the limit. A filtered-out
// debug call measures the cost of a disabled record.
//
// Runs at 1 and 8 threads, repetitions interleaved at random so the peers
// share the machine's conditions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "interleaved_main.h"
#include "base/temp_dir.h"
#include "velmarkit/logging/logger.h"

namespace {

using velmarkit::logging::Logger;

base::TempDir& Dir() {
  static base::TempDir dir;
  return dir;
}

std::shared_ptr<Logger> gLog;
std::shared_ptr<spdlog::logger> gSpd;
int gRawFd = -1;
std::string gRawLine;

void DaemonLog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    velmarkit::logging::Config c;
    c.OutputPath = Dir().Join("daemon.log");
    c.TruncateOnOpen = true;
    c.MaxLogSize = std::int64_t{1} << 40;  // no rotation: the peers do not rotate either
    c.DefaultLevel = 2;
    c.SkipGlobalInstall = true;
    gLog = *Logger::New(&c);
  }
  std::int64_t i = state.thread_index() * 1000000000LL;
  for (auto _ : state) {
    gLog->Info(velmarkit::logging::General, "request served", "req", ++i, "peer", "10.0.0.1:9618", "op", "query");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) gLog.reset();
}

void Spdlog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gSpd = spdlog::basic_logger_mt("bench", Dir().Join("spdlog.log"), true);
    // The same shape of line: time, level, message, pid, destination, fields.
    gSpd->set_pattern("time=%Y-%m-%dT%H:%M:%S.%e%z level=%l msg=%v");
    gSpd->flush_on(spdlog::level::info);
  }
  std::int64_t i = state.thread_index() * 1000000000LL;
  const int pid = ::getpid();
  for (auto _ : state) {
    gSpd->info("\"request served\" pid={} destination=general req={} peer=10.0.0.1:9618 op=query", pid, ++i);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    spdlog::drop("bench");
    gSpd.reset();
  }
}

void RawWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gRawFd = ::open(Dir().Join("raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    gRawLine = "time=2026-12-26T13:24:33.123Z level=INFO msg=\"request served\" pid=12345 destination=general "
               "req=1000000001 peer=10.0.0.1:9618 op=query\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(gRawFd, gRawLine.data(), gRawLine.size()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) ::close(gRawFd);
}

void FilteredDebug(benchmark::State& state) {
  static std::shared_ptr<Logger> log = [] {
    velmarkit::logging::Config c;
    c.OutputPath = Dir().Join("filtered.log");
    c.DefaultLevel = 2;
    c.SkipGlobalInstall = true;
    return *Logger::New(&c);
  }();
  std::int64_t i = 0;
  for (auto _ : state) {
    log->Debug(velmarkit::logging::General, "cache probe", "req", ++i, "peer", "10.0.0.1:9618", "op", "query");
  }
  state.SetItemsProcessed(state.iterations());
}

void SpdlogFilteredDebug(benchmark::State& state) {
  static std::shared_ptr<spdlog::logger> log = [] {
    auto l = spdlog::basic_logger_mt("bench-filtered", Dir().Join("spdlog-filtered.log"), true);
    l->set_level(spdlog::level::info);
    return l;
  }();
  std::int64_t i = 0;
  for (auto _ : state) {
    log->debug("cache probe req={} peer=10.0.0.1:9618 op=query", ++i);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(DaemonLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Spdlog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RawWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(FilteredDebug);
BENCHMARK(SpdlogFilteredDebug);

}  // namespace

int main(int argc, char** argv) { return bench::RunInterleaved(argc, argv); }
