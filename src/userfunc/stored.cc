// Stored user functions: the record, its rules, loading at start-up and the
// administrative operations.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/log.h"
#include "rovel/collections/vm/script_module.h"
#include "rovel/db/db.h"
#include "rovel/db/txn.h"
#include "rovel/record.h"
#include "userfunc/manager.h"

namespace userfunc {

namespace {

namespace wu = rovel::wasmudf;
namespace rc = rovel::collections;

// Wall-clock seconds since the Unix epoch, the unit kept in RegisteredAt and StateAt. Zero in
// those fields means no time is recorded, which is why other code tests them against 0.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Changes ASCII letters only, so the result does not depend on the locale and bytes of multi-byte
// characters pass through as they are.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Accepts an ASCII letter or underscore followed by letters, digits or underscores: "p95" and "_x"
// pass, "95p" and "a-b" do not.
bool callableName(std::string_view n) {
  // Has to come first, because the next check reads n[0].
  if (n.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(n[0])) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Text for listings only: a script aggregate shows as "script aggregate", while Record::Kind
// itself stays the bare "script" that validDescription and compile compare against.
std::string kindText(const Record& r) { return r.Kind + (r.aggregate() ? " aggregate" : ""); }

// Returns a view, not a copy, so the string has to outlive every use of the span and must not be
// changed meanwhile.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const char* kTrustWarning =
    "stored user function asked to be trusted and is loaded untrusted; trust is configuration, not something a "
    "stored module can claim";

}  // namespace

// A missing Role means "function", and case is ignored, so "Aggregate" and "aggregate" are the
// same role. Kind gets no such folding: validDescription compares it exactly and refuses "Script".
std::string Record::role() const { return Role.empty() ? "function" : base::AsciiLower(Role); }

// Names the four defs a script aggregate is built from. A field left blank falls back to the
// record's name plus a suffix, so an aggregate p95 with no Defs uses p95_init, p95_add, p95_merge
// and p95_result. The order of the returned list has to match the order of the fields in aggDefs.
aggDefs Record::defs() const {
  auto one = [&](const std::string& v, const char* suffix) {
    std::string t(base::TrimSpace(v));
    return t.empty() ? Name + suffix : t;
  };
  return {one(Defs.Init, "_init"), one(Defs.Add, "_add"), one(Defs.Merge, "_merge"), one(Defs.Result, "_result")};
}

// Checks what can be judged without an argument count: name, kind, role and the presence of
// source. It is separate from validShape so that claimable can run it on a new record before
// prepare has worked out the arity.
base::Status Record::validDescription() const {
  if (!callableName(Name)) return std::unexpected(base::Errorf("{} is not a name an expression can call", base::Quote(Name)));
  if (rovel::BuiltinFunctionName(base::AsciiLower(Name))) {
    return std::unexpected(
        base::Errorf("{} is a built-in function, which a user function may not shadow", base::Quote(Name)));
  }
  if (Kind.empty()) {
    return std::unexpected(
        base::Errorf("the record does not say what kind of function this is ({} or {})", "script", "wasm"));
  }
  // Catches a likely mix-up before the general kind check below, so the message can say which two
  // fields to set instead of only calling the kind unknown.
  if (Kind == "aggregate") {
    return std::unexpected(base::Errorf("{} is a role rather than a kind: set {} to {} or {} -- what the source is -- "
                                        "and {} to {}",
                                        base::Quote("aggregate"), "Kind", "script", "wasm", "Role", "aggregate"));
  }
  if (Kind != "wasm" && Kind != "script") {
    return std::unexpected(
        base::Errorf("{} is not a kind of user function ({} or {})", base::Quote(Kind), "script", "wasm"));
  }
  const std::string r = role();
  if (r == "aggregate") {
    static constexpr std::string_view kBuiltin[] = {"AVG", "SUM", "MIN", "MAX", "COUNT"};
    // The list is in upper case, so the name is folded first and "sum", "Sum" and "SUM" are all
    // refused. This applies to aggregates only; a plain function with one of these names is judged
    // by the built-in function check above.
    if (std::find(std::begin(kBuiltin), std::end(kBuiltin), upper(Name)) != std::end(kBuiltin)) {
      return std::unexpected(
          base::Errorf("{} is a built-in aggregate, which a stored one may not shadow", base::Quote(Name)));
    }
  } else if (r != "function") {
    return std::unexpected(base::Errorf("{} is not a role a user function can have ({} or {})", base::Quote(Role),
                                        "function", "aggregate"));
  }
  if (blank(Source)) return std::unexpected(base::Error::New("the record carries no source"));
  return {};
}

// The full check, needed before anything is registered. It adds the argument counts to
// validDescription, so on the administrative path it can only run once prepare has filled them in.
base::Status Record::validShape() const {
  VELMAR_TRY(validDescription());
  // Aggregates carry no argument count (prepare sets both to -1), so the range checks below would
  // wrongly refuse them.
  if (aggregate()) return {};
  if (Arity < 0) {
    return std::unexpected(base::Error::New(
        "the record does not state an argument count, and the count is what the name has to be registered under"));
  }
  // Only a non-negative maximum is compared with the minimum: 2..1 is refused, 2..2 passes, and a
  // negative effectiveMax() is let through as not being an upper limit to compare.
  if (effectiveMax() >= 0 && effectiveMax() < Arity) {
    return std::unexpected(base::Errorf("the argument count {}..{} is impossible", Arity, effectiveMax()));
  }
  return {};
}

// Returns the bytes that are hashed and loaded: script text as it stands, wasm decoded from
// base64. The checksum of a wasm record therefore covers the module itself, and blank space around
// the encoded text does not alter it.
base::Result<std::string> Record::sourceBytes() const {
  if (Kind != "wasm") return Source;
  auto b = base::Base64Decode(base::TrimSpace(Source));
  if (!b) {
    return std::unexpected(base::Error::Wrap("the source is not valid base64-encoded WebAssembly", b.error()));
  }
  return *b;
}

// Gives "sha256:" followed by 64 lower-case hex digits, 71 characters in all. compile compares
// this text for equality and cuts a module name out of it by position, so the prefix and the
// letter case are part of the stored format.
std::string checksumOf(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    // High half of the byte first, then the low half: 0xAF becomes "af".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Builds the form that is written to the table and read back by recordFromAd, so attribute names
// have to agree between the two. Optional fields are left out when empty or zero, and the reader
// supplies the same empty or zero value. A request for trust is not written at all.
std::shared_ptr<rovel::Rovel> Record::Ad() const {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Name", Name);
  r->InsertAttrString("Kind", Kind);
  r->InsertAttrString("Source", Source);
  if (aggregate()) {
    // Role is written for aggregates only. For a function it is absent, reads back as empty, and
    // role() turns that into "function" again.
    r->InsertAttrString("Role", "aggregate");
    // Stores the def name as given, and nothing when it is blank; the default such as p95_init is
    // worked out afresh by defs() on every use.
    if (!blank(Defs.Init)) r->InsertAttrString("InitDef", Defs.Init);
    if (!blank(Defs.Add)) r->InsertAttrString("AddDef", Defs.Add);
    if (!blank(Defs.Merge)) r->InsertAttrString("MergeDef", Defs.Merge);
    if (!blank(Defs.Result)) r->InsertAttrString("ResultDef", Defs.Result);
  } else {
    r->InsertAttr("Arity", Arity);
    r->InsertAttr("MaxArity", effectiveMax());
  }
  r->InsertAttrString("Checksum", Checksum);
  if (!RegisteredBy.empty()) r->InsertAttrString("RegisteredBy", RegisteredBy);
  if (RegisteredAt != 0) r->InsertAttr("RegisteredAt", RegisteredAt);
  if (!State.empty()) r->InsertAttrString("State", State);
  if (!StateReason.empty()) r->InsertAttrString("StateReason", StateReason);
  if (StateAt != 0) r->InsertAttr("StateAt", StateAt);
  return r;
}

// Never fails: each attribute that is missing or does not evaluate gets a default, and it is left
// to validShape to refuse a record that is unusable as a result.
Record recordFromAd(std::string_view key, const rovel::Rovel& r) {
  auto str = [&](std::string_view name) { return r.EvaluateAttrString(name).value_or(""); };
  Record rec;
  rec.Name = str("Name");
  // Falls back to the table key, so a record without a Name can still be checked, reported and
  // listed under something.
  if (rec.Name.empty()) rec.Name = std::string(key);
  rec.Kind = str("Kind");
  rec.Role = str("Role");
  rec.Source = str("Source");
  rec.Defs = {str("InitDef"), str("AddDef"), str("MergeDef"), str("ResultDef")};
  rec.Checksum = str("Checksum");
  rec.RegisteredBy = str("RegisteredBy");
  rec.State = str("State");
  rec.StateReason = str("StateReason");
  // The default of -1 is what validShape refuses for a function, so a lost argument count shows up
  // as an invalid record and is not mistaken for a function of no arguments.
  rec.Arity = r.EvaluateAttrInt("Arity").value_or(-1);
  // Depends on Arity having been read just before: a record with Arity 2 and no MaxArity becomes
  // 2..2.
  rec.MaxArity = r.EvaluateAttrInt("MaxArity").value_or(rec.Arity);
  rec.RegisteredAt = r.EvaluateAttrInt("RegisteredAt").value_or(0);
  rec.StateAt = r.EvaluateAttrInt("StateAt").value_or(0);
  // Kept only so that the warning can be logged. compile passes false for trust whatever this
  // says.
  rec.TrustRequested = r.EvaluateAttrBool("Trusted").value_or(false);
  return rec;
}

// One listing row as an ad. Unlike Record::Ad it always states the role and never includes the
// source, and it leaves out the argument counts of an aggregate, where they carry no meaning.
std::shared_ptr<rovel::Rovel> Status::Ad() const {
  auto r = rovel::Rovel::New();
  r->InsertAttrString("Name", Name);
  r->InsertAttrString("Kind", Kind);
  r->InsertAttrString("Origin", Origin);
  if (Aggregate) {
    r->InsertAttrString("Role", "aggregate");
  } else {
    r->InsertAttrString("Role", "function");
    r->InsertAttr("Arity", Arity);
    r->InsertAttr("MaxArity", MaxArity);
  }
  if (!Checksum.empty()) r->InsertAttrString("Checksum", Checksum);
  if (!Path.empty()) r->InsertAttrString("Path", Path);
  r->InsertAttrString("State", State);
  if (!Reason.empty()) r->InsertAttrString("StateReason", Reason);
  if (!RegisteredBy.empty()) r->InsertAttrString("RegisteredBy", RegisteredBy);
  if (RegisteredAt != 0) r->InsertAttr("RegisteredAt", RegisteredAt);
  return r;
}

// Parses the source and compiles the named def just to ask how many arguments it takes. prepare
// uses it when a script is registered without a count; a def with three parameters gives 3.
base::Result<int64_t> ScriptArity(std::string_view source, std::string_view name) {
  VELMAR_ASSIGN_OR_RETURN(auto mod, rovel::vm::ParseScriptModule(source));
  VELMAR_ASSIGN_OR_RETURN(auto fn, mod->Compile(name));
  return static_cast<int64_t>(fn->Arity());
}

// Turns a record into something runnable without registering or storing it, so a failure here
// leaves the registries and the table as they were. Callers decide where the result goes: into a
// trampoline for a function, into the aggregate registry for an aggregate.
base::Result<std::shared_ptr<const implementation>> Manager::compile(const Record& rec) {
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, rec.sourceBytes());
  const std::string sum = checksumOf(bytes);
  // An empty recorded checksum skips the comparison. On the administrative path prepare has just
  // set the checksum from the same source, so a mismatch can only arise for records read from the
  // table.
  if (!rec.Checksum.empty() && rec.Checksum != sum) {
    return std::unexpected(base::Errorf(
        "the stored source does not match its recorded checksum (record says {}, source is {}): the record has been "
        "damaged or changed outside the administrative path",
        rec.Checksum, sum));
  }
  auto impl = std::make_shared<implementation>();
  impl->checksum = sum;
  // "sha256:" and the first 12 digits keep the loader's entries of versions apart.
  const std::string moduleName = rec.Name + "@" + sum.substr(7, 12);
  if (rec.aggregate()) {
    if (rec.Kind == "script") {
      VELMAR_ASSIGN_OR_RETURN(auto mod, rovel::vm::ParseScriptModule(bytes));
      const aggDefs d = rec.defs();
      VELMAR_ASSIGN_OR_RETURN(auto agg, rc::ScriptAggregate::New(*mod, d.Init, d.Add, d.Merge, d.Result, false));
      impl->agg = std::move(agg);
    } else {
      VELMAR_ASSIGN_OR_RETURN(auto loader, wasmLoader());
      VELMAR_ASSIGN_OR_RETURN(auto udaf, loader->LoadAggregateWith(parent_, moduleName, bytesOf(bytes), {false}));
      // Taken before the move on the next line, after which udaf can no longer be used.
      impl->agg = udaf->Aggregate();
      impl->udaf = std::move(udaf);
    }
    return impl;
  }
  if (rec.Kind == "script") {
    VELMAR_ASSIGN_OR_RETURN(auto mod, rovel::vm::ParseScriptModule(bytes));
    VELMAR_ASSIGN_OR_RETURN(auto fn, mod->Compile(rec.Name));
    const int64_t n = fn->Arity();
    // A script def takes a fixed number of arguments, so both ends of the registered range must
    // equal it. A def of two parameters fits 2..2, but a record saying 1..2 is refused.
    if (n != rec.Arity || n != rec.effectiveMax()) {
      // ErrArityChange is attached as a cause, not just quoted in the text, so a caller can
      // recognise this failure without parsing the message.
      return std::unexpected(base::Error::WithCauses(
          fmt::format("the record registers {} under {} but its def takes {}: {}", rec.Name,
                      arityText(rec.Arity, rec.effectiveMax()), n, ErrArityChange.message()),
          {ErrArityChange}));
    }
    impl->fn = fn->Func();
    return impl;
  }
  VELMAR_ASSIGN_OR_RETURN(auto loader, wasmLoader());
  VELMAR_ASSIGN_OR_RETURN(auto udf,
                          loader->LoadWith(parent_, moduleName, rec.Arity, rec.effectiveMax(), bytesOf(bytes), {false}));
  impl->fn = udf->Func();
  impl->udf = std::move(udf);
  return impl;
}

// Runs at start-up with mu_ held throughout; loadRecord, badLocked and markState rely on that and
// take no lock themselves. One bad record does not stop the rest, because loadRecord notes the
// problem and returns.
void Manager::LoadStored(std::shared_ptr<Catalog> cat) {
  std::lock_guard l(mu_);
  cat_ = std::move(cat);
  if (!cat_) return;
  auto [table, ok] = cat_->Table(kTable);
  // No table simply means nothing has been stored yet. store_ is not set here, and openStore
  // creates the table when an administrative call first needs it.
  if (!ok || !table) return;
  store_ = table;
  std::vector<std::string> keys = table->Keys();
  // Gives a fixed load order from one start to the next, so log lines and the outcome of any clash
  // between records do not depend on the order the table returns its keys.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    auto found = table->LookupRovel(key);
    if (!found || !*found) continue;
    loadRecord(key, recordFromAd(key, *rovel::Rovel::NewView(*found)));
  }
}

// Each way out leaves an entry in stored_, even for a record that cannot run, so that List can
// show the record with its reason. Functions and aggregates differ in when the name is registered:
// a function before its source is compiled, an aggregate only after.
void Manager::loadRecord(const std::string& tableKey, Record rec) {
  const std::string key = base::AsciiLower(rec.Name);
  if (auto st = rec.validShape(); !st) {
    base::LogError("stored user function record is unusable",
                   {{"key", tableKey}, {"name", rec.Name}, {"err", st.error().message()}});
    stored_[key] = storedFn{nullptr, nullptr, rec, "invalid", st.error().message()};
    markState(key, "invalid", st.error().message());
    return;
  }
  // Configuration wins over the table. The entry is kept without a trampoline, which is what later
  // makes Replace refuse a function in this state.
  if (auto conf = loaded_.find(key); conf != loaded_.end()) {
    std::string reason = fmt::format("the name is already a configured {} user function ({}), and one name is one function",
                                     conf->second.kind(), conf->second.Path);
    base::LogError("stored user function not registered", {{"name", rec.Name}, {"err", reason}});
    stored_[key] = storedFn{nullptr, nullptr, rec, "bad", reason};
    markState(key, "bad", reason);
    return;
  }
  if (!rec.aggregate()) {
    // The registry holds this trampoline, not the code behind it. A registration cannot be
    // withdrawn, so Replace, Remove and badLocked change what the name does by swapping the
    // implementation inside.
    auto tramp = std::make_shared<trampoline>(rec.Name, rec.Arity, rec.effectiveMax());
    auto st = reg_->RegisterFunction(rec.Name, rec.Arity, rec.effectiveMax(),
                                     [tramp](std::span<const rovel::Value> args) { return tramp->call(args); });
    if (!st) {
      std::string reason = fmt::format("the name could not be registered: {}", st.error().message());
      base::LogError("stored user function not registered", {{"name", rec.Name}, {"err", st.error().message()}});
      stored_[key] = storedFn{nullptr, nullptr, rec, "bad", reason};
      markState(key, "bad", reason);
      return;
    }
    // Must be in place before compile, because badLocked looks the entry up by key and does
    // nothing if it is absent; it also needs the trampoline stored here.
    stored_[key] = storedFn{tramp, nullptr, rec, "", ""};
    auto impl = compile(rec);
    if (!impl) {
      badLocked(key, impl.error());
      return;
    }
    if (auto in = tramp->install(*impl, rec.Arity, rec.effectiveMax()); !in) {
      badLocked(key, in.error());
      return;
    }
    stored_[key].state = "ok";
    base::LogInfo("stored user function registered", {{"name", rec.Name},
                                                      {"kind", rec.Kind},
                                                      {"arity", arityText(rec.Arity, rec.effectiveMax())},
                                                      {"checksum", (*impl)->checksum}});
  } else {
    // Stored ahead of compile for badLocked, as with functions, but with no implementation yet.
    stored_[key] = storedFn{nullptr, nullptr, rec, "", ""};
    auto impl = compile(rec);
    if (!impl) {
      badLocked(key, impl.error());
      return;
    }
    if (auto st = aggReg_->RegisterAggregate(rec.Name, (*impl)->agg); !st) {
      badLocked(key, base::Error::Wrap("the name could not be registered as an aggregate", st.error()));
      return;
    }
    // Kept so that Replace can put the running aggregate back if the new record cannot be written.
    stored_[key].impl = *impl;
    stored_[key].state = "ok";
    base::LogInfo("stored aggregate registered",
                  {{"name", rec.Name}, {"kind", rec.Kind}, {"checksum", (*impl)->checksum}});
  }
  if (rec.TrustRequested) base::LogWarn(kTrustWarning, {{"name", rec.Name}});
  // Brings the saved state up to date when a record marked bad in an earlier run loads this time.
  // For one already marked ok it avoids a write at every start.
  if (rec.State != "ok") markState(key, "ok", "");
}

// Marks an existing entry bad in memory and in its record. The caller holds mu_. An aggregate is
// left with no implementation, while a function keeps its registered name and gets an
// implementation that carries only a reason.
void Manager::badLocked(const std::string& name, const base::Error& err) {
  auto it = stored_.find(name);
  if (it == stored_.end()) return;
  storedFn& e = it->second;
  e.state = "bad";
  e.reason = err.message();
  if (e.rec.aggregate()) {
    e.impl.reset();
    base::LogError(
        "stored aggregate is BAD and is not registered; a query naming it fails, rather than answering a column of "
        "ERROR that looks like an answer",
        {{"name", e.rec.Name}, {"err", err.message()}});
  } else if (e.tramp) {
    auto impl = std::make_shared<implementation>();
    // There may be no compiled implementation to take a checksum from, so the one in the record is
    // used.
    impl->checksum = e.rec.Checksum;
    impl->reason = err.message();
    e.tramp->force(std::move(impl));
    base::LogError(
        "stored user function is BAD and answers ERROR when called; the name stays registered so queries using it "
        "keep their shape",
        {{"name", e.rec.Name}, {"err", err.message()}});
  }
  markState(name, "bad", err.message());
}

// Saves the state next to the record, as a help to whoever reads the table. Failure is only
// logged, since the function's behaviour in this process does not depend on it. The entry must
// already be in stored_.
void Manager::markState(const std::string& name, const std::string& state, const std::string& reason) {
  if (!store_) return;
  auto it = stored_.find(name);
  if (it == stored_.end()) return;
  Record& rec = it->second.rec;
  // Avoids rewriting an unchanged state. A record that fails with the same reason on ten starts is
  // written once, so StateAt tells when that state was first recorded, not when it was last seen.
  if (rec.State == state && rec.StateReason == reason) return;
  auto found = store_->LookupRovel(name);
  if (!found || !*found) return;
  // Starts from the record in the table, not from rec.Ad(), so attributes that Ad does not write,
  // such as Trusted, are carried along.
  auto r = rovel::Rovel::FromAST(*found);
  r->InsertAttrString("State", state);
  r->InsertAttrString("StateReason", reason);
  r->InsertAttr("StateAt", nowSeconds());
  auto tx = store_->Begin();
  tx->NewRovel(name, r->AST());
  if (auto st = tx->Commit(); !st) {
    base::LogWarn("could not record a stored user function's state in its record",
                  {{"name", rec.Name}, {"state", state}, {"err", st.error().message()}});
    return;
  }
  // Updated only after the commit, so the comparison at the top keeps describing what the table
  // holds and a failed write can be tried again.
  rec.State = state;
  rec.StateReason = reason;
}

// Opens the table on first need and keeps it. Anything that calls writeRecord has to come through
// here first, since writeRecord uses store_ without checking it.
base::Result<std::shared_ptr<rovel::db::DB>> Manager::openStore() {
  if (store_) return store_;
  if (!cat_) return std::unexpected(base::Error::New("stored user functions are not available on this daemon"));
  auto t = cat_->CreateTable(kTable);
  if (!t) return std::unexpected(base::Error::Wrap(fmt::format("opening {}", kTable), t.error()));
  store_ = *t;
  return store_;
}

base::Status Manager::claimable(const std::string& key, const Record& rec) {
  VELMAR_TRY(rec.validDescription());
  if (auto conf = loaded_.find(key); conf != loaded_.end()) {
    return std::unexpected(base::Errorf(
        "{} is a configured {} user function ({}); a name is one function, so pick another name or remove it from "
        "the configuration and restart",
        base::Quote(rec.Name), conf->second.kind(), conf->second.Path));
  }
  return {};
}

// Completes the caller's record in place and compiles it. The order matters: the role decides
// whether a count is needed, the count must be known before validShape, and the checksum must be
// set before compile compares it.
base::Result<std::shared_ptr<const implementation>> Manager::prepare(Record& rec) {
  rec.Role = rec.role();
  if (rec.aggregate()) {
    rec.Arity = -1;
    rec.MaxArity = -1;
  } else if (rec.Arity < 0) {
    if (rec.Kind != "script") {
      return std::unexpected(base::Error::New(
          "a wasm function's argument count has to be declared: it is checked before the module runs, and the "
          "module cannot be asked for it"));
    }
    VELMAR_ASSIGN_OR_RETURN(int64_t n, ScriptArity(rec.Source, rec.Name));
    rec.Arity = n;
    rec.MaxArity = n;
  }
  VELMAR_TRY(rec.validShape());
  VELMAR_ASSIGN_OR_RETURN(std::string bytes, rec.sourceBytes());
  rec.Checksum = checksumOf(bytes);
  if (!rec.aggregate()) rec.MaxArity = rec.effectiveMax();
  // Only a zero is filled in, so a time supplied by the caller is kept.
  if (rec.RegisteredAt == 0) rec.RegisteredAt = nowSeconds();
  VELMAR_ASSIGN_OR_RETURN(auto impl, compile(rec));
  if (rec.TrustRequested) base::LogWarn(kTrustWarning, {{"name", rec.Name}});
  return impl;
}

// Sets the state on the caller's record as well, so the copy put in stored_ afterwards matches
// what was written. The key is the lower-cased name, while the Name attribute keeps its original
// spelling.
base::Status Manager::writeRecord(Record& rec) {
  rec.State = "ok";
  rec.StateReason.clear();
  rec.StateAt = nowSeconds();
  auto tx = store_->Begin();
  tx->NewRovel(base::AsciiLower(rec.Name), rec.Ad()->AST());
  return tx->Commit();
}

// Claims a new name. All checks and the compile come before the table is opened or a name is
// registered, so a bad source leaves nothing behind. After that the two roles part, because an
// aggregate can be unregistered and a function cannot.
base::Result<Record> Manager::Register(Record rec) {
  std::lock_guard l(mu_);
  const std::string key = base::AsciiLower(rec.Name);
  VELMAR_TRY(claimable(key, rec));
  // Any entry blocks the name, including one that is bad, invalid or left over from a removed
  // function.
  if (auto it = stored_.find(key); it != stored_.end()) {
    return std::unexpected(base::Errorf("{} is already a stored user function ({}); replace it instead",
                                        base::Quote(it->second.rec.Name), it->second.rec.Checksum));
  }
  VELMAR_ASSIGN_OR_RETURN(auto impl, prepare(rec));
  VELMAR_TRY(openStore());
  if (rec.aggregate()) {
    if (auto st = aggReg_->RegisterAggregate(rec.Name, impl->agg); !st) {
      return std::unexpected(base::Error::Wrap(fmt::format("registering the aggregate {}", rec.Name), st.error()));
    }
    if (auto st = writeRecord(rec); !st) {
      // Undoes the registration, so a failed write leaves neither a running aggregate nor an entry
      // in stored_.
      aggReg_->UnregisterAggregate(rec.Name);
      return std::unexpected(base::Error::Wrap(
          fmt::format("the record for {} could not be written, so it is not registered and the name is free", rec.Name),
          st.error()));
    }
    stored_[key] = storedFn{nullptr, impl, rec, "ok", ""};
    base::LogInfo("stored aggregate registered",
                  {{"name", rec.Name}, {"kind", rec.Kind}, {"checksum", rec.Checksum}, {"by", rec.RegisteredBy}});
    return rec;
  }
  auto tramp = std::make_shared<trampoline>(rec.Name, rec.Arity, rec.MaxArity);
  if (auto st = reg_->RegisterFunction(rec.Name, rec.Arity, rec.MaxArity,
                                       [tramp](std::span<const rovel::Value> args) { return tramp->call(args); });
      !st) {
    return std::unexpected(base::Error::Wrap(fmt::format("registering {}", rec.Name), st.error()));
  }
  (void)tramp->install(impl, rec.Arity, rec.MaxArity);
  auto written = writeRecord(rec);
  // Stored even if the write failed, because the function is already callable by now. With the
  // entry present, List shows it and a later Replace can try the write again.
  stored_[key] = storedFn{tramp, nullptr, rec, "ok", ""};
  if (!written) {
    return std::unexpected(base::Error::Wrap(
        fmt::format("{} is registered in this daemon but its record could not be written, so it will not survive a "
                    "restart",
                    rec.Name),
        written.error()));
  }
  base::LogInfo("stored user function registered", {{"name", rec.Name},
                                                    {"kind", rec.Kind},
                                                    {"arity", arityText(rec.Arity, rec.MaxArity)},
                                                    {"checksum", rec.Checksum},
                                                    {"by", rec.RegisteredBy}});
  return rec;
}

// Points an existing name at new source. Queries keep the same registered name, so role and
// spelling are held fixed here, and for a function the trampoline stays the same object.
base::Result<Record> Manager::Replace(Record rec) {
  std::lock_guard l(mu_);
  const std::string key = base::AsciiLower(rec.Name);
  auto it = stored_.find(key);
  if (it == stored_.end()) {
    return std::unexpected(base::Errorf("{} is not a stored user function here; register it first", base::Quote(rec.Name)));
  }
  storedFn& e = it->second;
  // An unstated role is taken from the existing entry before the comparison; otherwise replacing
  // an aggregate without naming its role would look like a change to a function.
  if (rec.Role.empty()) rec.Role = e.rec.role();
  if (rec.role() != e.rec.role()) {
    return std::unexpected(base::Errorf(
        "{} is a stored {} and the replacement is a {}; a replacement points a name at new source and cannot change "
        "what the name IS. Remove it and register the other, or pick another name",
        base::Quote(e.rec.Name), e.rec.role(), rec.role()));
  }
  // Without a trampoline there is no registered name to swap code behind. An aggregate is exempt
  // because it can be registered at any time, even if it was bad until now.
  if (!e.rec.aggregate() && !e.tramp) {
    return std::unexpected(base::Errorf(
        "{} was never registered in this daemon ({}), so there is nothing to replace in place; fix the record and "
        "restart",
        base::Quote(rec.Name), e.reason));
  }
  VELMAR_TRY(claimable(key, rec));
  VELMAR_TRY(openStore());
  // Keeps the spelling first registered. It is set before prepare because a script's def is looked
  // up by this name: if MyFn is stored and the request says myfn, the new source must still define
  // MyFn.
  rec.Name = e.rec.Name;
  VELMAR_ASSIGN_OR_RETURN(auto impl, prepare(rec));
  // Copied now, since e.rec is overwritten before the messages below use it.
  const std::string was = e.rec.Checksum;
  if (rec.aggregate()) {
    // Null when the stored aggregate was bad, in which case there is nothing to go back to if the
    // write fails.
    auto old = e.impl;
    if (auto st = aggReg_->ReplaceAggregate(rec.Name, impl->agg); !st) {
      return std::unexpected(base::Error::Wrap(fmt::format("registering the aggregate {}", rec.Name), st.error()));
    }
    if (auto st = writeRecord(rec); !st) {
      std::string tail;
      if (old) {
        (void)aggReg_->ReplaceAggregate(rec.Name, old->agg);
        tail = old->checksum + " is still what runs";
      } else {
        aggReg_->UnregisterAggregate(rec.Name);
        tail = "it is still bad, and a query naming it still fails";
      }
      return std::unexpected(base::Error::Wrap(
          fmt::format("the record for {} could not be written, so the replacement is undone and {}", rec.Name, tail),
          st.error()));
    }
    e.impl = impl;
    e.rec = rec;
    e.state = "ok";
    e.reason.clear();
    base::LogInfo("stored aggregate replaced",
                  {{"name", rec.Name}, {"was", was}, {"checksum", rec.Checksum}, {"by", rec.RegisteredBy}});
    return rec;
  }
  // A refused install returns before the record is written, so the table and the entry still
  // describe the old source.
  VELMAR_TRY(e.tramp->install(impl, rec.Arity, rec.MaxArity));
  auto written = writeRecord(rec);
  // Done whether or not the write succeeded, since the new code is already what runs; the error
  // below only warns that a restart will load the earlier record.
  e.rec = rec;
  e.state = "ok";
  e.reason.clear();
  if (!written) {
    return std::unexpected(base::Error::Wrap(
        fmt::format("{} now runs the new source in this daemon, but the record could not be written, so a restart "
                    "brings back {}",
                    rec.Name, was),
        written.error()));
  }
  base::LogInfo("stored user function replaced",
                {{"name", rec.Name}, {"was", was}, {"checksum", rec.Checksum}, {"by", rec.RegisteredBy}});
  return rec;
}

// Deletes the record first and touches memory only after the commit, so a failed commit leaves the
// function running and listed as before. An aggregate then disappears entirely, whereas a
// function's name goes on answering with an error.
base::Result<std::string> Manager::Remove(std::string_view name) {
  std::lock_guard l(mu_);
  const std::string key = base::AsciiLower(name);
  auto it = stored_.find(key);
  if (it == stored_.end()) return std::unexpected(base::Errorf("{} is not a stored user function here", base::Quote(name)));
  VELMAR_TRY(openStore());
  storedFn& e = it->second;
  // Copies, because erasing the entry in the aggregate branch destroys e while the name and
  // checksum are still needed for the log.
  const std::string stored = e.rec.Name;
  const std::string sum = e.rec.Checksum;
  {
    auto tx = store_->Begin();
    tx->DestroyRovel(key);
    if (auto st = tx->Commit(); !st) {
      return std::unexpected(base::Error::Wrap(fmt::format("removing the record for {}", stored), st.error()));
    }
  }
  std::string note = fmt::format("{} is removed from the table", stored);
  if (e.rec.aggregate()) {
    aggReg_->UnregisterAggregate(stored);
    stored_.erase(it);
    base::LogInfo("stored aggregate removed", {{"name", stored}, {"checksum", sum}});
    return note + " and withdrawn from this daemon; a query naming it now fails, and the name " +
           "is free again with no restart";
  }
  if (e.tramp) {
    auto impl = std::make_shared<implementation>();
    impl->checksum = sum;
    impl->reason = "the function has been removed; the name stays registered until this daemon restarts";
    e.tramp->force(std::move(impl));
    note +=
        "; the name stays registered in this daemon and answers ERROR until it restarts, because a registration "
        "cannot be withdrawn. After a restart the name is free again";
  }
  // The entry is not erased: it holds the trampoline that the registry still calls. List therefore
  // shows the name as removed, and Replace can give it new source without a restart.
  e.state = "removed";
  e.reason = std::string(kRemovedReason);
  base::LogInfo("stored user function removed", {{"name", stored}, {"checksum", sum}});
  return note;
}

// Joins configured and stored functions into one listing, taken under the lock so that the rows
// belong to a single moment.
std::vector<Status> Manager::List() {
  std::lock_guard l(mu_);
  std::vector<Status> rows;
  for (const auto& [key, m] : loaded_) {
    Status s;
    s.Name = m.Name;
    s.Kind = m.kind() + (m.Aggregate ? " aggregate" : "");
    s.Aggregate = m.Aggregate;
    s.Origin = "configured";
    s.Arity = m.MinArgs;
    s.MaxArity = m.MaxArgs;
    s.Path = m.Path;
    s.State = "ok";
    rows.push_back(std::move(s));
  }
  for (const auto& [key, e] : stored_) {
    Status s;
    s.Name = e.rec.Name;
    s.Kind = kindText(e.rec);
    s.Aggregate = e.rec.aggregate();
    s.Origin = "stored";
    s.Arity = e.rec.Arity;
    s.MaxArity = e.rec.effectiveMax();
    s.Checksum = e.rec.Checksum;
    s.State = e.state.empty() ? "ok" : e.state;
    s.Reason = e.reason;
    s.RegisteredBy = e.rec.RegisteredBy;
    s.RegisteredAt = e.rec.RegisteredAt;
    rows.push_back(std::move(s));
  }
  // Sorted without regard to case. Being stable, it keeps configured rows ahead of stored ones of
  // the same name, as happens when a stored record was refused because configuration already holds
  // its name.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Status& a, const Status& b) { return base::AsciiLower(a.Name) < base::AsciiLower(b.Name); });
  return rows;
}

}  // namespace userfunc
