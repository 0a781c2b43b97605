/*
 * Turns the replication settings into running copy tasks and swaps them when the settings change.
 * apply resolves a config into sources and a signature; an unchanged signature ends the call,
 * otherwise it validates, claims the target tables, stops the old generation and starts a new one.
 * The generation's thread builds a sink and a runner for each source, gives each runner its own
 * thread and joins them. apply, Stop, SourcesFor and the destructor hold mu_, which stopLocked
 * expects to be held, while run takes no lock.
 */
#include "server/tolvansync/manager.h"

#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "base/fs.h"
#include "dbdir/dbdir.h"
#include "rovel/db/catalog.h"
#include "server/identity_owners.h"
#include "server/settings.h"
#include "server/tolvansync/dial.h"
#include "velmarkit/logging/logger.h"

namespace server {
namespace {

namespace logging = velmarkit::logging;

constexpr std::string_view kLabel = "tolvan-sync";

// Runs of blanks count as one separator and yield no empty fields: " east  west\n" gives east and
// west.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t from = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > from) out.emplace_back(s.substr(from, i - from));
  }
  return out;
}

// The name is upper-cased, so source east with suffix TABLE reads VELMARDB_REPLICATE_EAST_TABLE.
std::string keyOf(const std::string& name, std::string_view suffix) {
  return fmt::format("VELMARDB_REPLICATE_{}_{}", base::AsciiUpper(name), suffix);
}

}  // namespace

// Keeps first-seen order and drops exact repeats, so several sources can feed one table. The
// comparison is case-sensitive: jobs, jobs, Jobs gives jobs, Jobs.
std::vector<std::string> tolvanSyncSettings::targets() const {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    bool seen = false;
    for (const auto& t : out) seen = seen || t == s.Target;
    if (!seen) out.push_back(s.Target);
  }
  return out;
}

// An unset key reads as empty and takes its default. A source east with just an address copies
// history into history, with Src east and type archive.
tolvanSyncSettings resolveTolvanSyncSettings(const velmarkit::config::Config& cfg) {
  tolvanSyncSettings s;
  const auto get = [&](const std::string& key) { return cfg.Get(key).value_or(""); };
  for (auto& name : splitFields(get("VELMARDB_REPLICATE_SOURCES"))) {
    replicateSource r;
    r.Name = name;
    r.Address = get(keyOf(name, "ADDRESS"));
    r.Source = get(keyOf(name, "TABLE"));
    if (base::TrimSpace(r.Source).empty()) r.Source = "history";
    r.Target = get(keyOf(name, "TARGET"));
    // This must follow the default for Source, since an unnamed target takes the source table's
    // final name.
    if (r.Target.empty()) r.Target = r.Source;
    r.Constraint = get(keyOf(name, "CONSTRAINT"));
    r.Src = get(keyOf(name, "SRC"));
    if (base::TrimSpace(r.Src).empty()) r.Src = name;
    r.Type = base::AsciiLower(get(keyOf(name, "TYPE")));
    if (base::TrimSpace(r.Type).empty()) r.Type = "archive";
    // apply compares this text to detect a change, so a new per-source setting has to be added
    // here or changing it would not restart the runners.
    s.sig += fmt::format("{}|{}|{}|{}|{}|{}|{}\n", r.Name, r.Address, r.Source, r.Target, r.Constraint, r.Src, r.Type);
    s.sources.push_back(std::move(r));
  }
  s.enabled = !s.sources.empty();
  if (auto [secs, ok] = server::configSeconds(cfg, "VELMARDB_REPLICATE_PROGRESS_DEADLINE"); ok && secs > 0)
    s.progressDeadline = std::chrono::seconds(secs);
  // Added for an enabled config only, so a disabled one keeps the empty signature that apply
  // matches against a stopped manager.
  if (s.enabled && s.progressDeadline.count() > 0) s.sig += fmt::format("progress|{}\n", s.progressDeadline.count());
  s.posDir = dbdir::Resolve(&cfg);
  return s;
}

rovel::db::ArchiveConfig replicationArchiveConfig() {
  rovel::db::ArchiveConfig c;
  c.ValueAttrs = {"ClusterId"};
  c.ZoneAttrs = {"CompletionDate", "EnteredHistoryTime"};
  return c;
}

std::string replicationCursorPath(const std::string& posDir, const std::string& name) {
  return posDir + "/tolvansync/" + name + ".cursor";
}

// One generation of runners: the task that builds and runs them.
struct tolvanSyncManager::generation {
  std::thread task;
};

tolvanSyncManager::tolvanSyncManager(base::ContextPtr parent, rovel::db::Catalog& catalog,
                                     std::shared_ptr<velmarkit::logging::Logger> logger, TableOwners owners,
                                     Options options)
    : parent_(std::move(parent)),
      cat_(catalog),
      logger_(std::move(logger)),
      owners_(std::move(owners)),
      options_(std::move(options)) {}

// The generation's thread uses this object, so it has to be joined before the members are
// destroyed.
tolvanSyncManager::~tolvanSyncManager() {
  std::lock_guard l(mu_);
  stopLocked();
}

// Every error return comes before stopLocked, so a rejected config leaves the old runners and
// signature in place, and applying it again repeats the checks.
base::Status tolvanSyncManager::apply(const velmarkit::config::Config& cfg) {
  std::lock_guard l(mu_);
  tolvanSyncSettings s = resolveTolvanSyncSettings(cfg);
  if (s.sig == sig_) return {};
  if (s.enabled) {
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
      // Names are compared without case because keyOf upper-cases them: East and east would read
      // the same keys.
      const auto& src = s.sources[i];
      // Two entries of one name would share the settings and the cursor file.
      for (std::size_t j = 0; j < i; ++j)
        if (base::AsciiEqualFold(s.sources[j].Name, src.Name))
          return std::unexpected(base::Errorf(
              "VELMARDB_REPLICATE_SOURCES lists the source {} more than once; list each source once", src.Name));
      if (src.Address.empty())
        return std::unexpected(base::Errorf("VELMARDB_REPLICATE_{}_ADDRESS is required", base::AsciiUpper(src.Name)));
      if (src.Type != "archive" && src.Type != "table")
        return std::unexpected(base::Errorf("VELMARDB_REPLICATE_{}_TYPE={} (want archive or table)",
                                            base::AsciiUpper(src.Name), base::Quote(src.Type)));
    }
    // The old targets stay protected while the old runners still write them.
    if (auto c = owners_.Claim(std::string(kReplicationOwner),
                               unionTables(owners_.Held(std::string(kReplicationOwner)), s.targets()));
        !c)
      return std::unexpected(base::Error::Wrap("tolvan-sync", c.error()));
  }
  // The order matters. Moving from target a to b claims {a, b}, stops the runners writing a, and
  // then narrows the claim to {b}; narrowing first would open a to other writers too early. With
  // replication disabled the list is empty, which removes the owner.
  stopLocked();
  owners_.Set(std::string(kReplicationOwner), s.targets());
  if (!s.enabled) {
    if (logger_) logger_->Info(logging::General, "tolvan-sync: disabled");
    return {};
  }
  auto [ctx, cancel] = base::Context::WithCancel(parent_);
  auto gen = std::make_shared<generation>();
  cancel_ = cancel;
  gen_ = gen;
  sig_ = s.sig;
  sources_ = s.sources;
  // Counted before the next step moves s into the thread. The thread also gets its own copy of
  // cfg, because the caller's reference may not outlast it.
  const auto n = static_cast<std::int64_t>(s.sources.size());
  gen->task = std::thread([this, ctx = ctx, conf = cfg, s = std::move(s)] { run(ctx, conf, s); });
  if (logger_) logger_->Info(logging::General, "tolvan-sync: enabled", "sources", n);
  return {};
}

// Waits for the runners to finish while mu_ is held, so nothing on those threads, an onRunner
// callback included, may call a method that locks mu_. Clearing the signature lets the same config
// start again after Stop.
void tolvanSyncManager::stopLocked() {
  if (gen_) {
    if (cancel_) cancel_();
    if (gen_->task.joinable()) gen_->task.join();
  }
  cancel_ = nullptr;
  gen_.reset();
  sig_.clear();
  sources_.clear();
}

// The claim is released after the join, when no runner can still be writing the targets.
void tolvanSyncManager::Stop() {
  std::lock_guard l(mu_);
  stopLocked();
  owners_.Set(std::string(kReplicationOwner), {});
}

// Answers from the configured sources, so a source that run skipped over an error is still listed.
std::vector<std::string> tolvanSyncManager::SourcesFor(std::string_view table) {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& s : sources_)
    if (base::AsciiEqualFold(s.Target, table)) out.push_back(s.Name);
  return out;
}

// A source that cannot be set up is logged and skipped, and the others still run. The function
// returns once every started runner has ended, so joining this one thread waits for them all.
void tolvanSyncManager::run(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                            const tolvanSyncSettings& s) {
  std::vector<std::thread> tasks;
  for (const auto& src : s.sources) {
    if (ctx->Done()) break;
    auto sink = sinkFor(s, src);
    if (!sink) {
      if (logger_)
        logger_->Error(logging::General, "tolvan-sync: cannot build target; skipping source", "name", src.Name, "err",
                       sink.error().message());
      continue;
    }
    // The empty token file leaves the configured token settings unchanged.
    tolvansync::Dial dial = options_.dialFor
                                ? options_.dialFor(cfg, src.Address)
                                : dbSessionDial(parent_, cfg, src.Address, std::string(kLabel), std::string());
    tolvansync::Config rc{.Source = src.Source, .Src = src.Src, .Constraint = src.Constraint};
    rc.ProgressDeadline = s.progressDeadline;
    auto made = tolvansync::NewRunner(std::move(dial), *sink, logger_, rc);
    if (!made) {
      if (logger_)
        logger_->Error(logging::General, "tolvan-sync: bad source config; skipping", "name", src.Name, "err",
                       made.error().message());
      continue;
    }
    std::shared_ptr<tolvansync::Runner> runner = std::move(*made);
    if (options_.onRunner) options_.onRunner(src, runner);
    if (logger_)
      logger_->Info(logging::General, "tolvan-sync: replicating", "name", src.Name, "from", src.Address, "source",
                    src.Source, "target", src.Target, "constraint", src.Constraint);
    // The lambda holds its own references to the runner and the context, since the loop's runner
    // variable ends with each pass.
    tasks.emplace_back([runner, ctx] { (void)runner->Run(ctx); });
  }
  for (auto& t : tasks) t.join();
}

// Without a directory, or with an in-memory catalog, the position is kept in memory and lost on
// exit. A file would otherwise outlive the tables it describes.
base::Result<std::shared_ptr<rovel::replicate::CursorStore>> tolvanSyncManager::cursorStore(
    const tolvanSyncSettings& s, const replicateSource& src) {
  if (s.posDir.empty() || cat_.InMemory()) return std::make_shared<rovel::replicate::MemCursorStore>();
  if (auto m = base::PosixFs().MkdirAll(s.posDir + "/tolvansync", 0755); !m) return std::unexpected(m.error());
  return std::make_shared<rovel::replicate::FileCursorStore>(replicationCursorPath(s.posDir, src.Name));
}

// apply has let through just archive and table, so whatever is not table is an archive here. The
// target is created through the catalog before its sink, and any failure goes back to run, which
// skips the source.
base::Result<std::shared_ptr<rovel::replicate::Sink>> tolvanSyncManager::sinkFor(const tolvanSyncSettings& s,
                                                                               const replicateSource& src) {
  auto store = cursorStore(s, src);
  if (!store) return std::unexpected(store.error());
  if (src.Type == "table") {
    auto t = cat_.CreateTableOpts(src.Target, rovel::db::TableOptions{});
    if (!t) return std::unexpected(t.error());
    auto sink = rovel::replicate::NewTableSink(*t, src.Src, *store);
    if (!sink) return std::unexpected(sink.error());
    return std::shared_ptr<rovel::replicate::Sink>(std::move(*sink));
  }
  auto a = cat_.CreateArchiveTable(src.Target, replicationArchiveConfig());
  if (!a) return std::unexpected(a.error());
  auto sink = rovel::replicate::NewArchiveSink(*a, src.Src, *store);
  if (!sink) return std::unexpected(sink.error());
  return std::shared_ptr<rovel::replicate::Sink>(std::move(*sink));
}

}  // namespace server
