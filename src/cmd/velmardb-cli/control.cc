/*
 * Sends control requests to a daemon and turns the replies into text or errors. makeControlClients
 * builds the callbacks: schedule, backup, verify and sync go through timedExchange and
 * exchangeRecords, which put one time limit around exchangeAll, while batch writes go through a
 * consistent::ControlClient that calls exchange. exchangeAll does the connecting, sending and
 * reading for all of them. The callbacks keep a reference to the configuration, so it must outlive
 * them.
 */
#include "cmd/velmardb-cli/control.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "ha/consistent/consistent.h"
#include "rovel/record.h"
#include "tolvan/client/client.h"
#include "tolvan/message/message.h"
#include "tolvan/message/rovel_message.h"
#include "velmarkit/config/config.h"
#include "velmarkit/security_config.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
using RovelPtr = std::shared_ptr<rovel::Rovel>;

constexpr int64_t kSyncCommand = 74004;
// Backup and verify share this command; the Action attribute of the request tells them apart.
constexpr int64_t kBackupCommand = 74007;
constexpr int64_t kScheduleCommand = 74008;

constexpr std::chrono::seconds kScheduleLimit = 30s;
// Half an hour for a backup and ten minutes for a verify, against 30 seconds for the other
// commands. A limit covers the whole exchange, so it must leave time for the server's work and not
// just for the network.
constexpr std::chrono::seconds kBackupLimit = 1800s;
constexpr std::chrono::seconds kVerifyLimit = 600s;
constexpr std::chrono::seconds kSyncLimit = 30s;

// One request on a connection of its own to command at addr: the reply, then
// the further records following announces. wrapConnect names the address in a
// failure to connect.
// connectLimit bounds connecting and the handshake; a failure there is
// marked consistent::ErrUnreachable, since the request never left.
base::Result<std::vector<RovelPtr>> exchangeAll(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                                const std::string& addr, int64_t command,
                                                const rovel::Rovel& request, bool wrapConnect,
                                                const FollowingFn& following, std::chrono::milliseconds connectLimit) {
  // An "OPTIONAL" authentication stays as configured: these commands check
  // the caller's level themselves.
  velmarkit::SecurityConfig sec = velmarkit::GetSecurityConfig(&cfg, command, "CLIENT");
  sec.Command = command;
  // hctx serves the handshake only and is cancelled right after it; sending and reading below run
  // under ctx.
  auto [hctx, hcancel] = base::Context::WithTimeout(ctx, connectLimit);
  auto conn = tolvan::client::ConnectAndAuthenticate(hctx, addr, std::move(sec));
  hcancel();
  if (!conn) {
    base::Error err = wrapConnect ? base::Error::Wrap("connecting to " + addr, conn.error()) : conn.error();
    // The message stays that of err, and both errors are attached as causes, so a caller can test
    // for ErrUnreachable without reading the text. Errors after this point do not carry the mark,
    // since by then the request may have reached the peer.
    return std::unexpected(base::Error::WithCauses(err.message(), {err, consistent::ErrUnreachable}));
  }
  std::unique_ptr<tolvan::client::VelmarClient> client = std::move(*conn);
  // Reads one record, each from a message of its own. A null record becomes an error here, so the
  // pointers in a returned list can be dereferenced without a check.
  auto readOne = [&]() -> base::Result<RovelPtr> {
    auto in = tolvan::message::Message::NewMessageFromStream(client->GetStream().get());
    VELMAR_ASSIGN_OR_RETURN(RovelPtr r, tolvan::message::GetRovel(in, ctx));
    if (!r) return std::unexpected(base::Error::New("no reply record from " + addr));
    return r;
  };
  // A lambda, so that its early returns on error still lead to the Close below.
  auto talk = [&]() -> base::Result<std::vector<RovelPtr>> {
    auto out = tolvan::message::Message::NewMessageForStream(client->GetStream().get());
    VELMAR_TRY(tolvan::message::PutRovel(out, ctx, request));
    // The request message has to be finished before the first read, as the peer answers a complete
    // request.
    VELMAR_TRY(out.FinishMessage(ctx));
    std::vector<RovelPtr> records;
    VELMAR_ASSIGN_OR_RETURN(RovelPtr reply, readOne());
    records.push_back(reply);
    // The count is the peer's claim: records are read one by one, never
    // reserved for, and the time limit bounds how long that may go on.
    const int64_t more = following ? following(*reply) : 0;
    // If following returns 2, the list ends up with three records, the reply first. Zero or a
    // negative count reads nothing more. A failure on any record fails the whole exchange, and
    // those already read are dropped.
    for (int64_t i = 0; i < more; i++) {
      VELMAR_ASSIGN_OR_RETURN(RovelPtr r, readOne());
      records.push_back(std::move(r));
    }
    return records;
  };
  // The connection is closed whether or not the talk succeeded, and the outcome is kept apart so
  // that closing cannot change it.
  auto records = talk();
  (void)client->Close();
  return records;
}

// One request and one reply.
base::Result<RovelPtr> exchange(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                const std::string& addr, int64_t command, const rovel::Rovel& request,
                                bool wrapConnect, std::chrono::milliseconds connectLimit) {
  VELMAR_ASSIGN_OR_RETURN(auto records,
                          exchangeAll(ctx, cfg, addr, command, request, wrapConnect, {}, connectLimit));
  // A successful exchangeAll has at least the reply in its list, so front() is valid.
  return records.front();
}

// exchange under a time limit that covers all of it.
base::Result<RovelPtr> timedExchange(const base::ContextPtr& parent, const velmarkit::config::Config& cfg,
                                     const std::string& addr, int64_t command, const rovel::Rovel& request,
                                     std::chrono::seconds limit, std::chrono::milliseconds connectLimit) {
  // Goes through exchangeRecords for its time limit. The empty following means that only the reply
  // is read, and a failure to connect names the address.
  VELMAR_ASSIGN_OR_RETURN(auto records, exchangeRecords(parent, cfg, addr, command, request, limit, {}, connectLimit));
  return records.front();
}

// An attribute that gives no string reads as empty text, so callers test for empty and not for
// absence.
std::string text(const rovel::Rovel& r, std::string_view attr) { return r.EvaluateAttrString(attr).value_or(""); }
// A reply without a usable Ok counts as a refusal, never as success.
bool ok(const rovel::Rovel& r) { return r.EvaluateAttrBool("Ok").value_or(false); }

// The refusal of a reply that is not Ok: its Error, else fallback.
base::Error refusal(const rovel::Rovel& r, std::string fallback) {
  std::string e = text(r, "Error");
  return base::Error::New(e.empty() ? std::move(fallback) : std::move(e));
}

// The backup and verify callback of action.
repl::ArgReplyFn backupClient(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                              const std::string& address, std::string action, std::chrono::seconds limit,
                              std::chrono::milliseconds connectLimit) {
  // The callback copies ctx, address and action but refers to cfg, so cfg must live as long as the
  // callback does.
  return [ctx, &cfg, address, action = std::move(action), limit, connectLimit](std::string_view path) -> base::Result<std::string> {
    auto req = rovel::Rovel::New();
    req->InsertAttrString("Action", action);
    // Without a Path the server writes into its configured snapshot directory.
    if (!path.empty()) req->InsertAttrString("Path", std::string(path));
    VELMAR_ASSIGN_OR_RETURN(RovelPtr reply, timedExchange(ctx, cfg, address, kBackupCommand, *req, limit, connectLimit));
    if (ok(*reply)) return renderBackupResponse(action, *reply);
    // A damaged snapshot comes back without an Error: its lines are the error.
    std::string detail = text(*reply, "Detail");
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // The message is the reply's Error if it has one, else its Detail without trailing line ends,
    // else a text such as "verify failed".
    return std::unexpected(refusal(*reply, detail.empty() ? action + " failed" : detail));
  };
}

}  // namespace

// The limit runs from the connection attempt to the last following record, so a peer that
// announces many records cannot stretch it. connectLimit applies to the first part only.
base::Result<std::vector<RovelPtr>> exchangeRecords(const base::ContextPtr& parent,
                                                    const velmarkit::config::Config& cfg, const std::string& addr,
                                                    int64_t command, const rovel::Rovel& request,
                                                    std::chrono::seconds limit, const FollowingFn& following,
                                                    std::chrono::milliseconds connectLimit) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, limit);
  auto records = exchangeAll(ctx, cfg, addr, command, request, true, following, connectLimit);
  cancel();
  return records;
}

// Builds the text shown for a successful reply. Attributes that cannot be read as numbers print as
// 0, so an incomplete reply still renders.
std::string renderBackupResponse(std::string_view action, const rovel::Rovel& reply) {
  auto num = [&](std::string_view attr) { return reply.EvaluateAttrInt(attr).value_or(0); };
  if (action == "verify") {
    // Detail is put in front as it came, with no line end added. Checked 3, Good 2 and Bad 1 give
    // the closing line "3 checked, 2 ok, 1 damaged, 0 unverifiable".
    return text(reply, "Detail") + fmt::format("{} checked, {} ok, {} damaged, {} unverifiable\n", num("Checked"),
                                               num("Good"), num("Bad"), num("Unverifiable"));
  }
  std::string out = fmt::format("wrote {} ({} bytes) in {:.1f}s\n", text(reply, "File"), num("Bytes"),
                                reply.EvaluateAttrNumber("DurationSeconds").value_or(0));
  // This line and the two below appear only when the reply has text for them.
  if (std::string sum = text(reply, "SHA256"); !sum.empty()) out += "sha256 " + sum + "\n";
  if (std::string tables = text(reply, "Tables"); !tables.empty()) out += "tables: " + tables + "\n";
  if (std::string skipped = text(reply, "SkippedArchives"); !skipped.empty())
    out += "NOT in this snapshot (archives -- back these up separately): " + skipped + "\n";
  return out;
}

// Splits a list at commas, except those inside angle brackets, which belong to one member.
// "<h1,h2>, h3" gives "<h1,h2>" and "h3": the first comma is met at depth 1 and kept, the second
// at depth 0 and splits.
std::vector<std::string> splitMembers(std::string_view addr) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  // Ends the current member: blanks and tabs around it are trimmed, and an empty one is dropped,
  // so "a,,b" gives two members and an empty input gives none.
  auto flush = [&] {
    std::string_view t = cur;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (char c : addr) {
    if (c == '<') depth++;
    // A '>' without an open '<' leaves the depth at 0, as a negative depth would stop later commas
    // from splitting. The bracket itself is still kept in the text.
    if (c == '>' && depth > 0) depth--;
    if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    cur += c;
  }
  // The last member has no comma after it and would be lost without this call.
  flush();
  return out;
}

// Nothing is sent while the clients are built; a connection is opened when a callback runs. ctx is
// copied into the callbacks, so cancelling it affects later calls too.
ControlClients makeControlClients(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg,
                                  const std::string& address, bool consistent, const ControlOptions& opts) {
  ControlClients out;
  const std::chrono::milliseconds connectLimit = opts.connectLimit;
  out.schedCtl = [ctx, &cfg, address, connectLimit](const repl::ScheduleRequest& r) -> base::Result<std::string> {
    auto req = rovel::Rovel::New();
    req->InsertAttrString("Action", r.Action);
    req->InsertAttrString("Name", r.Name);
    // Only a create carries an interval, statement and dialect; other actions send just Action and
    // Name.
    if (r.Action == "create") {
      // The interval as written: the server parses it itself.
      req->InsertAttrString("Every", r.EveryText);
      req->InsertAttrString("Statement", r.Statement);
      req->InsertAttrString("Dialect", r.Dialect);
    }
    VELMAR_ASSIGN_OR_RETURN(RovelPtr reply, timedExchange(ctx, cfg, address, kScheduleCommand, *req, kScheduleLimit, connectLimit));
    if (!ok(*reply)) return std::unexpected(refusal(*reply, r.Action + " schedule failed"));
    return text(*reply, "Note");
  };
  out.backup = backupClient(ctx, cfg, address, "backup", kBackupLimit, connectLimit);
  out.verify = backupClient(ctx, cfg, address, "verify", kVerifyLimit, connectLimit);
  out.syncCtl = [ctx, &cfg, address, connectLimit](std::string_view action, std::string_view target,
                                     const std::vector<std::string>& args) -> base::Result<std::string> {
    auto req = rovel::Rovel::New();
    req->InsertAttrString("Action", std::string(action));
    req->InsertAttrString("Target", std::string(target));
    // Arguments travel as one string joined by blanks: "a" and "b" become "a b". With no arguments
    // the attribute is left out altogether.
    if (!args.empty()) {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      req->InsertAttrString("Args", std::move(joined));
    }
    VELMAR_ASSIGN_OR_RETURN(RovelPtr reply, timedExchange(ctx, cfg, address, kSyncCommand, *req, kSyncLimit, connectLimit));
    if (!ok(*reply)) return std::unexpected(refusal(*reply, std::string(action) + " failed"));
    return text(*reply, "Note");
  };
  // applyBatch is filled in only for a consistent group; otherwise it keeps its default value.
  if (consistent) {
    consistent::ControlClient writer{
        .Addr = address,
        .Exchange = [&cfg, limit = opts.connectLimit](const base::ContextPtr& c, const std::string& addr,
                                                      const rovel::Rovel& req) -> base::Result<RovelPtr> {
          // Uses exchange, not timedExchange: past the connect limit, only the context passed in
          // bounds the call. The connect error is left without the address prefix but still marked
          // ErrUnreachable.
          return exchange(c, cfg, addr, consistent::kControlCommand, req, false, limit);
        },
        .MaxRedirects = consistent::kDefaultMaxRedirects,
        .Others = opts.members,
    };
    out.applyBatch = [ctx, writer = std::move(writer)](std::string_view table,
                                                       const std::vector<repl::WriteOp>& ops) -> base::Status {
      // Every op names its table: a table-less op lands in the members'
      // default table, whatever the statement named.
      const std::string t(table);
      // The batch is built completely before anything is sent, so an unsupported kind further on
      // returns an error with none of the earlier writes applied.
      consistent::Batch b = consistent::NewBatch();
      for (const auto& op : ops) {
        switch (op.Kind) {
          case repl::WriteNew:
            b.NewRovelIn(t, op.Key, op.Value);
            break;
          case repl::WriteSet:
            b.SetAttributeIn(t, op.Key, op.Name, op.Value);
            break;
          case repl::WriteDestroy:
            b.DestroyRovelIn(t, op.Key);
            break;
          default:
            return std::unexpected(base::Errorf("consistent: a write of kind {} cannot be sent to the group",
                                                static_cast<int>(op.Kind)));
        }
      }
      // All operations of the statement go out in a single Apply call.
      return writer.Apply(ctx, b);
    };
  }
  return out;
}

}  // namespace cli
