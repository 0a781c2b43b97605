// The value profiles of a store's recent records. The stored pass classes
// every node by its first byte and reads integer and real literals in place,
// never decoding a record; the evaluated pass evaluates expressions against
// the encoded record and decodes a record at most once, only when an
// attribute needs it.
#include "rovel/collections/tuning/attr_profiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "rovel/ast/ast.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/tuning/recent_samples.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/encode.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/store/wire_scope.h"
#include "rovel/evaluator.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"

namespace rovel::collections {

std::map<std::string, std::int64_t> AttrValueCounts::ValueClasses() const {
  auto out = Classes;
  out.erase("undefined");
  out.erase("error");
  return out;
}

std::int64_t AttrValueCounts::Nulls() const {
  std::int64_t n = 0;
  for (const char* k : {"undefined", "error"})
    if (auto it = Classes.find(k); it != Classes.end()) n += it->second;
  return n;
}

bool AttrValueCounts::Uniform() const { return ValueClasses().size() == 1; }

namespace {

// The value classes, in the order of their names' bytes, so a strict
// greater-than over them picks the first name among equal counts.
enum cls : std::uint8_t {
  kBool, kEncrypted, kError, kExpr, kInt, kInvalid, kList, kReal, kRovel, kString, kUndefined,
  kClassCount
};
constexpr std::array<std::string_view, kClassCount> kClassNames = {
    "bool", "encrypted", "error", "expr", "int", "invalid", "list", "real", "rovel", "string",
    "undefined"};

cls classOfTag(std::string_view node) {
  if (node.empty()) return kInvalid;
  switch (static_cast<std::uint8_t>(node[0])) {
    case wire::TagUndefined: return kUndefined;
    case wire::TagError: return kError;
    case wire::TagFalse:
    case wire::TagTrue: return kBool;
    case wire::TagInt: return kInt;
    case wire::TagReal: return kReal;
    case wire::TagString: return kString;
    case wire::TagList: return kList;
    case wire::TagRecord: return kRovel;
    case wire::TagSealed: return kEncrypted;
    default: return static_cast<std::uint8_t>(node[0]) < wire::kTagCount ? kExpr : kInvalid;
  }
}

// The counts of one attribute while a pass runs: fixed slots, so that
// counting a value never allocates.
struct tally {
  std::array<std::int64_t, kClassCount> n{};
  std::int64_t ints = 0, intMin = 0, intMax = 0, lossy = 0;
  std::int64_t reals = 0, nans = 0;
  double realMin = 0, realMax = 0;

  void addInt(std::int64_t v) {
    if (ints++ == 0) {
      intMin = intMax = v;
    } else {
      intMin = std::min(intMin, v);
      intMax = std::max(intMax, v);
    }
    // Outside [-2^53, 2^53], told in unsigned arithmetic so no sum overflows.
    constexpr std::uint64_t k53 = std::uint64_t{1} << 53;
    if (static_cast<std::uint64_t>(v) + k53 > 2 * k53) lossy++;
  }
  void addReal(double x) {
    reals++;
    if (std::isnan(x)) {
      nans++;
      return;
    }
    if (reals - nans == 1) {
      realMin = realMax = x;
      return;
    }
    // std::min and std::max treat -0 and +0 as equal; the order puts -0 first.
    if (x < realMin || (x == 0 && realMin == 0 && std::signbit(x))) realMin = x;
    if (x > realMax || (x == 0 && realMax == 0 && !std::signbit(x))) realMax = x;
  }
  // A stored node of class c: integer and real literals also feed the
  // statistics; one that does not read counts in its class only.
  void observe(cls c, std::string_view node) {
    n[c]++;
    if (c != kInt && c != kReal) return;
    auto lit = wire::LiteralValue(node);
    if (!lit) return;
    if (lit->Kind == wire::kLitInt) addInt(lit->Int);
    if (lit->Kind == wire::kLitReal) addReal(lit->Real);
  }
  // An evaluated value, classed by its kind.
  void observeValue(const Value& v) {
    switch (v.valueType) {
      case ValueType::Undefined: n[kUndefined]++; return;
      case ValueType::Error: n[kError]++; return;
      case ValueType::Boolean: n[kBool]++; return;
      case ValueType::Integer:
        n[kInt]++;
        if (auto i = v.IntValue()) addInt(*i);
        return;
      case ValueType::Real:
        n[kReal]++;
        if (auto r = v.RealValue()) addReal(*r);
        return;
      case ValueType::String: n[kString]++; return;
      case ValueType::List: n[kList]++; return;
      case ValueType::Rovel: n[kRovel]++; return;
    }
    n[kInvalid]++;
  }

  void fill(AttrValueCounts& out) const {
    std::int64_t best = 0;
    for (std::size_t i = 0; i < kClassCount; i++) {
      if (n[i] == 0) continue;
      out.Classes.emplace(kClassNames[i], n[i]);
      if (n[i] > best) {
        best = n[i];
        out.Dominant = kClassNames[i];
      }
    }
    out.Ints = ints;
    out.IntMin = intMin;
    out.IntMax = intMax;
    out.IntsLossyAsFloat = lossy;
    out.Reals = reals;
    out.RealNaNs = nans;
    out.RealMin = realMin;
    out.RealMax = realMax;
  }
};

// Tables keyed by text, looked up by view without copying the key.
template <typename V>
using byText = std::unordered_map<std::string, V, wire::HotNameHash, std::equal_to<>>;

// Decoded expressions kept per node bytes within one evaluated pass.
constexpr std::size_t kExprCacheMax = 4096;

// The evaluated pass: counts under each attribute's lower-cased name.
class evaluatedPass {
 public:
  evaluatedPass(const Collection& c, bool redact)
      : c_(c), ctx_(c.evalCtx(redact)), scope_(&ctx_), inline_(c.Persistent()) {
    // Private attributes read as undefined, whatever the record holds.
    ev_.SetResolver([this](std::string_view name, ast::AttributeScope s) {
      if (IsPrivateAttribute(name)) return NewUndefinedValue();
      return scope_.resolve(name, s);
    });
  }

  void run(std::string_view sample) {
    const wire::Ad ad(sample);
    const auto split = ad.SplitBody();
    if (!split.ok || split.inlineKeys != inline_) return;
    scope_.ad = sample;
    record_.reset();
    recordTried_ = false;
    if (inline_) {
      ad.ForEachNameNode([&](std::string_view name, std::string_view node) {
        auto it = inlineLower_.find(name);
        if (it == inlineLower_.end()) it = inlineLower_.emplace(name, ast::LowerName(name)).first;
        attr(sample, name, it->second, node);
        return true;
      });
    } else {
      const wire::InternTable& t = c_.internTable();
      ad.ForEachIDNode([&](std::uint32_t id, std::string_view node) {
        auto [name, known] = t.Name(id);
        if (!known) return true;
        auto [it, fresh] = idLower_.try_emplace(id);
        if (fresh) it->second = ast::LowerName(name);
        attr(sample, name, it->second, node);
        return true;
      });
    }
  }

  byText<tally>& counts() { return counts_; }

 private:
  void attr(std::string_view sample, std::string_view name, const std::string& lower,
            std::string_view node) {
    tally& t = counts_[lower];
    const cls k = classOfTag(node);
    if (k != kExpr) {
      t.observe(k, node);
      return;
    }
    if (const ast::ExprPtr* e = expr(node)) {
      scope_.fellBack = false;
      Value v = evalThroughScope(*e);
      if (!scope_.fellBack && !v.IsError()) {
        t.observeValue(v);
        return;
      }
    }
    if (const Rovel* r = record(sample)) {
      t.observeValue(r->EvaluateAttr(name));
    } else {
      t.n[kExpr]++;
    }
  }

  // The expression of an expression node, or null when it does not decode.
  const ast::ExprPtr* expr(std::string_view node) {
    if (auto it = exprs_.find(node); it != exprs_.end()) return it->second ? &it->second : nullptr;
    auto e = ctx_.decodeNode(node);
    ast::ExprPtr got = e ? *e : nullptr;
    if (exprs_.size() < kExprCacheMax) {
      auto [it, _] = exprs_.emplace(std::string(node), std::move(got));
      return it->second ? &it->second : nullptr;
    }
    uncached_ = std::move(got);
    return uncached_ ? &uncached_ : nullptr;
  }

  Value evalThroughScope(const ast::ExprPtr& e) {
    // An evaluation cut short may have left references on the stack; with
    // no record attached the resolver answers every reference.
    ev_.SetScope(nullptr);
    return ev_.RecoverCyclic([&] { return ev_.Evaluate(e); });
  }

  // The sample decoded once, its private attributes removed.
  const Rovel* record(std::string_view sample) {
    if (!recordTried_) {
      recordTried_ = true;
      if (auto tree = ctx_.decodeWire(sample)) record_ = Redacted(Rovel::FromAST(*tree));
    }
    return record_.get();
  }

  const Collection& c_;
  const wireCtx& ctx_;
  wireScope scope_;
  const bool inline_;
  Evaluator ev_;
  byText<tally> counts_;
  byText<std::string> inlineLower_;
  absl::flat_hash_map<std::uint32_t, std::string> idLower_;
  byText<ast::ExprPtr> exprs_;
  ast::ExprPtr uncached_;
  std::shared_ptr<const Rovel> record_;
  bool recordTried_ = false;
};

}  // namespace

std::pair<std::vector<AttrTypeProfile>, std::int64_t> Collection::AttrTypeProfiles(
    std::int64_t sampleMax) {
  return AttrTypeProfilesWith(AttrTypeOptions{sampleMax, false, false});
}

std::pair<std::vector<AttrTypeProfile>, std::int64_t> Collection::AttrTypeProfilesWith(
    const AttrTypeOptions& opts) {
  // Inside the gate: a drop waits for the profile instead of tearing the
  // store down under it; a closed store profiles nothing.
  if (!AcquireRead()) return {{}, 0};
  struct release {
    Collection* c;
    ~release() { c->ReleaseRead(); }
  } held{this};
  const std::int64_t target =
      opts.SampleMax <= 0 ? kMaxProfileSamples : std::min(opts.SampleMax, kMaxProfileSamples);
  const RecordSamples samples = CollectSamplesRecentN(target);
  // The stored pass reads attribute ids; inline samples are re-encoded with
  // the intern table's ids, which teaches it the names it lacked.
  std::vector<std::size_t> kept;
  kept.reserve(samples.size());
  RecordSamples interned;
  std::string buf;
  for (std::size_t i = 0; i < samples.size(); i++) {
    if (!inline_) {
      kept.push_back(i);
      continue;
    }
    buf.clear();
    auto rec = recordToInternedDict(nullptr, buf, samples[i]);
    if (!rec) continue;
    kept.push_back(i);
    interned.add(*rec);
  }
  if (kept.empty()) return {{}, 0};

  absl::flat_hash_map<std::uint32_t, std::size_t> byID;
  std::vector<std::pair<std::uint32_t, std::int64_t>> present;  // id, records
  std::vector<tally> stored;
  for (std::size_t k = 0; k < kept.size(); k++) {
    const std::string_view rec = inline_ ? interned[k] : samples[kept[k]];
    wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
      auto [it, fresh] = byID.try_emplace(id, stored.size());
      if (fresh) {
        stored.emplace_back();
        present.emplace_back(id, 0);
      }
      present[it->second].second++;
      stored[it->second].observe(classOfTag(node), node);
      return true;
    });
  }

  std::optional<evaluatedPass> eval;
  if (opts.Evaluate) {
    eval.emplace(*this, opts.Redact);
    for (std::size_t i : kept) eval->run(samples[i]);
  }

  std::vector<AttrTypeProfile> out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); i++) {
    auto [name, known] = intern_->Name(present[i].first);
    if (!known) continue;
    AttrTypeProfile p;
    p.Name = std::string(name);
    p.Present = present[i].second;
    stored[i].fill(p);
    if (eval) {
      auto& counts = eval->counts();
      if (auto it = counts.find(ast::LowerName(name)); it != counts.end()) {
        auto e = std::make_shared<AttrValueCounts>();
        it->second.fill(*e);
        p.Evaluated = std::move(e);
      }
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const AttrTypeProfile& a, const AttrTypeProfile& b) {
    if (a.Present != b.Present) return a.Present > b.Present;
    return a.Name < b.Name;
  });
  return {std::move(out), static_cast<std::int64_t>(kept.size())};
}

}  // namespace rovel::collections
