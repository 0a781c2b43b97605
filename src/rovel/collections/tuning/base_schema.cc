/*
 * Turns sampled records into a schema of typed, fixed-width fields, keeps that schema as a JSON
 * file in the store's directory, and judges whether a newly derived one should replace it.
 * Derivation counts the kinds each attribute takes, and the result can be refitted for its hot
 * integers, given back required fields the samples lack, and reviewed against the installed
 * schema. Hot fields are passed as positions in one schema's field list. Laying fields out again
 * can move them, so code that does so carries the hot set over by attribute id. The functions
 * share no state; schemas, samples and the name table come from the caller.
 */
#include "rovel/collections/tuning/base_schema.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/atomic_file.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"

namespace rovel::collections {

namespace {

using ojson = nlohmann::ordered_json;

ojson changeJSON(const BaseSchemaChange& c) {
  ojson j;
  j["unix"] = c.Unix;
  j["reason"] = c.Reason;
  j["fields"] = c.Fields;
  // Empty lists are left out of the file; the reader takes a missing key as an empty list.
  const auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  list("added", c.Added);
  list("removed", c.Removed);
  list("changed", c.Changed);
  list("hotAdded", c.HotAdd);
  list("hotRemoved", c.HotDrop);
  return j;
}

// Strings of a JSON array, or false when it holds anything else.
bool stringsOf(const ojson& j, std::vector<std::string>& out) {
  // Null counts as an empty list. When an element is not a string, the strings before it have
  // already been appended to out.
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

// The position in the table is the kind number, and these words are also what the schema file
// stores. Reordering them, or renaming one, would change the meaning of files already written. A
// number beyond the table reads as "none".
std::string_view adKindName(std::uint8_t kind) {
  static constexpr std::array<std::string_view, 5> kNames{"none", "bool", "int", "real", "string"};
  return kind < kNames.size() ? kNames[kind] : kNames[0];
}

// Inverse of adKindName. An unknown word gives nullopt, which differs from the known word "none".
std::optional<std::uint8_t> adKindOf(std::string_view name) {
  for (std::uint8_t k = 0; k <= kFieldString; k++) {
    if (adKindName(k) == name) return k;
  }
  return std::nullopt;
}

// Only an integer brings its value along, since the width of its slot is chosen from the values
// seen. A node without a scalar value keeps the default kind.
sampledValue sampledKind(std::string_view node) {
  sampledValue v;
  auto s = wire::ScalarValue(node);
  if (!s) return v;
  switch (s->Kind) {
    case wire::kLitBool:
      v.kind = kFieldBool;
      break;
    case wire::kLitInt:
      v.kind = kFieldInt;
      v.i = s->Int;
      break;
    case wire::kLitReal:
      v.kind = kFieldReal;
      break;
    case wire::kLitString:
      v.kind = kFieldString;
      break;
    default:
      break;
  }
  return v;
}

// Counts kinds per attribute over all samples, then makes a field of each attribute whose dominant
// kind is frequent enough or that is required. Required attributes that cannot become fields come
// back as skips with a reason.
std::pair<schemaRef, std::vector<requireSkip>> deriveBaseSchema(const std::vector<std::string_view>& samples,
                                                                const baseSchemaOptions& opts) {
  struct counts {
    std::array<std::int64_t, 5> byKind{};
    std::vector<std::int64_t> ints;
  };
  std::map<std::uint32_t, counts> per;  // ordered, so equal inputs lay out alike
  for (std::string_view rec : samples) {
    (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
      sampledValue v = sampledKind(node);
      // The callback is asked only about nodes that have no scalar value, so a literal's own kind
      // is never overruled.
      if (v.kind == kFieldNone && opts.computedKind && !wire::ScalarValue(node)) v = opts.computedKind(rec, id);
      counts& c = per[id];
      // A kind number outside the array, which the callback might return, is counted as none
      // instead of being written past the end.
      c.byKind[v.kind < c.byKind.size() ? v.kind : kFieldNone]++;
      if (v.kind == kFieldInt) c.ints.push_back(v.i);
      return true;
    });
  }
  std::vector<adField> fields;
  std::vector<requireSkip> skips;
  const double n = static_cast<double>(samples.size());
  for (const auto& [id, c] : per) {
    // Exclusion comes before the required test: an excluded attribute found in the samples yields
    // neither a field nor a skip.
    if (opts.excluded && opts.excluded(id)) continue;
    // The dominant literal kind; a tie goes to the smaller kind number.
    std::uint8_t kind = kFieldNone;
    // The strict comparison keeps the earlier kind on a tie, so 5 integers and 5 reals give an
    // integer field. Kind none takes no part, however often it was counted.
    for (std::uint8_t k = kFieldBool; k <= kFieldString; k++) {
      if (c.byKind[k] > 0 && (kind == kFieldNone || c.byKind[k] > c.byKind[kind])) kind = k;
    }
    const bool required = opts.required.contains(id);
    if (kind == kFieldNone) {
      if (required) skips.push_back(requireSkip{id, std::string(kSkipExprValued)});
      continue;
    }
    // The share is that of the dominant kind among all samples, not among those that hold the
    // attribute. With 100 samples, 60 integers and 30 reals the share is 0.6, although 90 records
    // have the attribute. A required attribute skips the threshold.
    if (!required && !(n > 0 && static_cast<double>(c.byKind[kind]) / n >= opts.presence)) continue;
    adField f;
    f.id = id;
    f.kind = kind;
    if (kind == kFieldInt) {
      // The callee weighs the values against intFrac, so the chosen slot need not hold every one
      // of them; measureSchemaFit counts those that do not fit.
      auto [w, u] = chooseIntWidth(c.ints, opts.intFrac);
      f.width = static_cast<std::uint8_t>(w);
      f.isUnsigned = u;
    } else if (kind == kFieldReal) {
      f.width = 8;
    }
    fields.push_back(f);
  }
  for (std::uint32_t id : opts.required) {
    if (!per.contains(id)) skips.push_back(requireSkip{id, std::string(kSkipAbsent)});
  }
  // The two loops append separately, expression-valued skips first and absent ones after, so the
  // sort is what puts them in one order by id.
  std::sort(skips.begin(), skips.end(), [](const requireSkip& a, const requireSkip& b) { return a.ID < b.ID; });
  return {std::make_shared<const adSchema>(layoutSchema(std::move(fields))), std::move(skips)};
}

schemaRef buildAdSchemaReport(const std::vector<std::string_view>& samples, const baseSchemaOptions& opts) {
  return deriveBaseSchema(samples, opts).first;
}

// Takes the first numeric fields in layout order until there are most of them. A limit of zero or
// less gives none.
std::vector<int> chooseHotFields(const adSchema& s, std::int64_t most) {
  std::vector<int> hot;
  for (std::size_t i = 0; i < s.fields.size() && static_cast<std::int64_t>(hot.size()) < most; i++) {
    const std::uint8_t k = s.fields[i].kind;
    if (k == kFieldInt || k == kFieldReal) hot.push_back(static_cast<int>(i));
  }
  return hot;
}

// Chooses the widths of hot integer fields again from the samples, with its own quantile, and
// leaves all other fields as they were.
std::pair<schemaRef, std::vector<int>> refitHotIntWidths(const adSchema& s, const std::vector<int>& hot,
                                                         const std::vector<std::string_view>& samples,
                                                         double quantile) {
  std::set<std::uint32_t> hotIDs;
  std::unordered_map<std::uint32_t, std::vector<std::int64_t>> vals;
  for (int h : hot) {
    if (h < 0 || static_cast<std::size_t>(h) >= s.fields.size()) continue;
    hotIDs.insert(s.fields[h].id);
    // The bare lookup creates an empty list, which marks the id as one to collect values for.
    if (s.fields[h].kind == kFieldInt) vals[s.fields[h].id];
  }
  if (vals.empty()) return {std::make_shared<const adSchema>(s), hot};
  for (std::string_view rec : samples) {
    (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
      auto it = vals.find(id);
      if (it == vals.end()) return true;
      const sampledValue v = sampledKind(node);
      if (v.kind == kFieldInt) it->second.push_back(v.i);
      return true;
    });
  }
  std::vector<adField> fields = s.fields;
  for (adField& f : fields) {
    auto it = vals.find(f.id);
    // A hot integer that no sample holds as an integer keeps its present width.
    if (f.kind != kFieldInt || it == vals.end() || it->second.empty()) continue;
    auto [w, u] = chooseIntWidth(it->second, quantile);
    f.width = static_cast<std::uint8_t>(w);
    f.isUnsigned = u;
  }
  auto out = std::make_shared<const adSchema>(layoutSchema(std::move(fields)));
  std::vector<int> reHot;
  // The new positions come out in layout order, whatever order the caller's list had.
  for (std::size_t i = 0; i < out->fields.size(); i++) {
    if (hotIDs.contains(out->fields[i].id)) reHot.push_back(static_cast<int>(i));
  }
  return {out, reHot};
}

// Compares position by position, so the same fields in another order count as different.
bool sameFields(const adSchema& a, const adSchema& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); i++) {
    const adField &x = a.fields[i], &y = b.fields[i];
    if (x.id != y.id || x.kind != y.kind || x.width != y.width || x.isUnsigned != y.isUnsigned) return false;
  }
  return true;
}

// Reads the file without interning names or checking that the fields make a usable schema;
// loadCommittedBaseSchema does that. A file that is missing, fails to parse or has another version
// gives nullopt.
std::optional<persistedBaseSchema> readBaseSchemaFile(base::Fs& fs, const std::string& dir) {
  auto data = base::ReadSmallFile(fs, dir + "/" + std::string(kBaseSchemaFile), kBaseSchemaMaxFileBytes);
  if (!data) return std::nullopt;
  // The false turns exceptions off; a parse error then shows as a discarded value, tested on the
  // next line.
  ojson j = ojson::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("version");
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  persistedBaseSchema out;
  if (auto f = j.find("fields"); f != j.end() && f->is_array()) {
    if (f->size() > kBaseSchemaMaxFields) return std::nullopt;
    for (const auto& e : *f) {
      if (!e.is_object()) return std::nullopt;
      persistedBaseSchema::field pf;
      auto n = e.find("name"), k = e.find("kind"), w = e.find("width"), u = e.find("unsigned");
      if (n == e.end() || !n->is_string() || k == e.end() || !k->is_string()) return std::nullopt;
      pf.name = n->get<std::string>();
      auto kind = adKindOf(k->get<std::string>());
      // An unknown kind becomes none here, and the loader then refuses the schema. The change
      // history can still be read from such a file.
      pf.kind = kind.value_or(kFieldNone);
      if (w != e.end() && w->is_number_integer()) {
        const std::int64_t wv = w->get<std::int64_t>();
        // The range is tested before narrowing, so a huge number cannot wrap round to a valid
        // width. The mark -1 is refused by the loader for every kind.
        pf.width = wv >= 0 && wv <= 8 ? static_cast<int>(wv) : -1;
      }
      if (u != e.end() && u->is_boolean()) pf.isUnsigned = u->get<bool>();
      out.fields.push_back(std::move(pf));
    }
  }
  if (auto h = j.find("hot"); h != j.end() && !stringsOf(*h, out.hot)) return std::nullopt;
  if (auto c = j.find("changes"); c != j.end() && c->is_array()) {
    for (const auto& e : *c) {
      // History is read leniently: an entry that is no object is skipped and a member of the wrong
      // type keeps its default, whereas a malformed field or hot list above rejects the file.
      if (!e.is_object()) continue;
      BaseSchemaChange ch;
      if (auto x = e.find("unix"); x != e.end() && x->is_number_integer()) ch.Unix = x->get<std::int64_t>();
      if (auto x = e.find("reason"); x != e.end() && x->is_string()) ch.Reason = x->get<std::string>();
      if (auto x = e.find("fields"); x != e.end() && x->is_number_integer()) ch.Fields = x->get<std::int64_t>();
      const auto list = [&](const char* key, std::vector<std::string>& dst) {
        if (auto x = e.find(key); x != e.end()) (void)stringsOf(*x, dst);
      };
      list("added", ch.Added);
      list("removed", ch.Removed);
      list("changed", ch.Changed);
      list("hotAdded", ch.HotAdd);
      list("hotRemoved", ch.HotDrop);
      out.changes.push_back(std::move(ch));
    }
  }
  return out;
}

// One unusable field refuses the whole schema instead of being left out, so what is installed is
// the full field list or nothing.
std::optional<std::pair<schemaRef, std::vector<int>>> loadCommittedBaseSchema(base::Fs& fs, const std::string& dir,
                                                                              wire::InternTable& names) {
  auto p = readBaseSchemaFile(fs, dir);
  if (!p || p->fields.empty() || p->fields.size() > kBaseSchemaMaxFields) return std::nullopt;
  std::vector<adField> fields;
  std::set<std::uint32_t> ids;
  for (const auto& pf : p->fields) {
    if (pf.name.empty() || pf.kind == kFieldNone) return std::nullopt;
    adField f;
    f.id = names.Intern(pf.name);
    f.kind = pf.kind;
    f.isUnsigned = pf.isUnsigned;
    if (pf.kind == kFieldInt) {
      // Width 3, say, passes the reader's range of 0 to 8 but is no integer slot size.
      if (pf.width != 1 && pf.width != 2 && pf.width != 4 && pf.width != 6 && pf.width != 8) return std::nullopt;
      f.width = static_cast<std::uint8_t>(pf.width);
    } else if (pf.kind == kFieldReal) {
      if (pf.width != 8) return std::nullopt;
      f.width = 8;
    } else if (pf.width < 0 || pf.width > 8 || pf.isUnsigned) {
      return std::nullopt;
    } else {
      f.isUnsigned = false;
    }
    if (!ids.insert(f.id).second) return std::nullopt;  // one field per attribute
    fields.push_back(f);
  }
  auto s = std::make_shared<const adSchema>(layoutStoredSchema(std::move(fields)));
  std::vector<int> hot;
  std::set<int> taken;
  // The hot list is handled more mildly than the fields: a name that is unknown, is not a field,
  // is not numeric or comes twice is dropped and the rest is kept. LookupID is used so that these
  // names are not interned.
  for (const std::string& h : p->hot) {
    auto [id, known] = names.LookupID(h);
    if (!known) continue;
    const int f = s->byID(id);
    if (f < 0) continue;
    const std::uint8_t k = s->fields[f].kind;
    if ((k == kFieldInt || k == kFieldReal) && taken.insert(f).second) hot.push_back(f);
  }
  return std::make_pair(s, hot);
}

// An id without a name is shown by number, such as "#17", so that messages can still be built.
std::string attrMessageName(const wire::InternTable& names, std::uint32_t id) {
  auto [n, ok] = names.Name(id);
  return ok ? std::string(n) : "#" + std::to_string(id);
}

// Sorted because diffBaseSchemas passes the result to set_difference, which requires ordered
// input.
std::vector<std::string> schemaHotNames(const wire::InternTable& names, const adSchema& s, const std::vector<int>& hot) {
  std::vector<std::string> out;
  for (int i : hot) {
    if (i < 0 || static_cast<std::size_t>(i) >= s.fields.size()) continue;
    auto [n, ok] = names.Name(s.fields[i].id);
    if (ok) out.emplace_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

BaseSchemaChange diffBaseSchemas(const wire::InternTable& names, const adSchema* old, const std::vector<int>& oldHot,
                                 const adSchema& now, const std::vector<int>& hot) {
  BaseSchemaChange c;
  c.Fields = static_cast<std::int64_t>(now.fields.size());
  // With no earlier schema just the field count is recorded, not every field as added.
  if (old == nullptr) return c;
  // Gives texts such as int/4, so a widened field reads "Cpus: int/4 -> int/8".
  const auto form = [](const adField& f) { return std::string(adKindName(f.kind)) + "/" + std::to_string(f.width); };
  for (const adField& f : now.fields) {
    const int o = old->byID(f.id);
    if (o < 0) {
      c.Added.push_back(attrMessageName(names, f.id));
      continue;
    }
    const adField& was = old->fields[o];
    if (was.kind != f.kind || was.width != f.width || was.isUnsigned != f.isUnsigned)
      c.Changed.push_back(attrMessageName(names, f.id) + ": " + form(was) + " -> " + form(f));
  }
  for (const adField& f : old->fields) {
    if (now.byID(f.id) < 0) c.Removed.push_back(attrMessageName(names, f.id));
  }
  std::sort(c.Added.begin(), c.Added.end());
  std::sort(c.Removed.begin(), c.Removed.end());
  std::sort(c.Changed.begin(), c.Changed.end());
  const auto oh = schemaHotNames(names, *old, oldHot), nh = schemaHotNames(names, now, hot);
  std::set_difference(nh.begin(), nh.end(), oh.begin(), oh.end(), std::back_inserter(c.HotAdd));
  std::set_difference(oh.begin(), oh.end(), nh.begin(), nh.end(), std::back_inserter(c.HotDrop));
  return c;
}

// Writes the schema under attribute names, not ids, since the loader interns the names into
// whatever table it is given.
base::Status commitBaseSchema(base::Fs& fs, const std::string& dir, const wire::InternTable& names, const adSchema* old,
                              const std::vector<int>& oldHot, const adSchema& now, const std::vector<int>& hot,
                              std::string_view reason, std::int64_t unixNow) {
  std::vector<BaseSchemaChange> changes;
  // The file is replaced as a whole, so the earlier history has to be read first and written back.
  // If it cannot be read, the history starts anew.
  if (auto prev = readBaseSchemaFile(fs, dir)) changes = std::move(prev->changes);
  // An empty reason saves the schema without adding to the history.
  if (!reason.empty()) {
    BaseSchemaChange c = diffBaseSchemas(names, old, oldHot, now, hot);
    c.Unix = unixNow;
    c.Reason = std::string(reason);
    changes.push_back(std::move(c));
  }
  // Drops entries from the front, so the newest ones stay.
  if (changes.size() > kBaseSchemaChangesKept)
    changes.erase(changes.begin(), changes.end() - static_cast<std::ptrdiff_t>(kBaseSchemaChangesKept));
  ojson j;
  j["version"] = 1;
  ojson fields = ojson::array();
  for (const adField& f : now.fields) {
    auto [n, ok] = names.Name(f.id);
    // A field without a name could not be read back: the file is refused.
    if (!ok) return std::unexpected(base::Error::New("collections: base schema field has no name"));
    ojson e;
    e["name"] = std::string(n);
    e["kind"] = std::string(adKindName(f.kind));
    // Zero width and a false unsigned flag are left out of the file; the reader falls back to its
    // defaults for them.
    if (f.width != 0) e["width"] = f.width;
    if (f.isUnsigned) e["unsigned"] = true;
    fields.push_back(std::move(e));
  }
  j["fields"] = std::move(fields);
  ojson hj = ojson::array();
  for (int h : hot) {
    if (h < 0 || static_cast<std::size_t>(h) >= now.fields.size()) continue;
    if (auto [n, ok] = names.Name(now.fields[h].id); ok) hj.push_back(std::string(n));
  }
  if (!hj.empty()) j["hot"] = std::move(hj);
  if (!changes.empty()) {
    ojson cj = ojson::array();
    for (const auto& c : changes) cj.push_back(changeJSON(c));
    j["changes"] = std::move(cj);
  }
  return base::WriteFileAtomic(fs, dir + "/" + std::string(kBaseSchemaFile), j.dump(), 0644);
}

// Counts for each field how many samples hold the attribute and how many hold it in a form its
// slot can take. Both vectors run parallel to s.fields.
schemaFitCounts measureSchemaFit(const adSchema& s, const std::vector<std::string_view>& samples) {
  schemaFitCounts c;
  c.n = static_cast<std::int64_t>(samples.size());
  c.present.assign(s.fields.size(), 0);
  c.inSlot.assign(s.fields.size(), 0);
  for (std::string_view rec : samples) {
    (void)wire::Ad(rec).ForEach([&](std::uint32_t id, std::string_view node) {
      const int f = s.byID(id);
      if (f < 0) return true;
      c.present[f]++;
      const adField& fd = s.fields[f];
      auto lit = wire::LiteralValue(node);
      // An attribute whose node is no literal has been counted as present but not as in its slot,
      // so it adds to the escapes.
      if (!lit) return true;
      bool fits = false;
      switch (lit->Kind) {
        case wire::kLitBool:
          fits = fd.kind == kFieldBool;
          break;
        case wire::kLitInt:
          // The kind alone is not enough: 300 in a one-byte field does not fit. An integer in a
          // real field does not fit either, as no case converts between kinds.
          fits = fd.kind == kFieldInt && intFitsWidth(lit->Int, fd.width, fd.isUnsigned);
          break;
        case wire::kLitReal:
          fits = fd.kind == kFieldReal && !std::isnan(lit->Real);
          break;
        case wire::kLitString:
          fits = fd.kind == kFieldString;
          break;
        default:
          break;
      }
      if (fits) c.inSlot[f]++;
      return true;
    });
  }
  return c;
}

// Samples may by chance lack a required attribute that the installed schema has. Its field is then
// carried over unchanged, so that a new derivation does not lose it.
std::pair<schemaRef, std::vector<int>> keepRequiredAbsent(const adSchema& installed, const schemaRef& derived,
                                                          const std::vector<int>& derivedHot,
                                                          const std::vector<requireSkip>& reports) {
  std::vector<adField> kept;
  for (const requireSkip& r : reports) {
    // An expression-valued skip is not rescued: there the samples did hold the attribute, but
    // without a usable kind.
    if (r.Reason != kSkipAbsent || derived->byID(r.ID) >= 0) continue;
    const int f = installed.byID(r.ID);
    if (f >= 0) kept.push_back(installed.fields[f]);
  }
  if (kept.empty()) return {derived, derivedHot};
  std::set<std::uint32_t> hotIDs;
  for (int h : derivedHot) {
    if (h >= 0 && static_cast<std::size_t>(h) < derived->fields.size()) hotIDs.insert(derived->fields[h].id);
  }
  std::vector<adField> fields = derived->fields;
  fields.insert(fields.end(), kept.begin(), kept.end());
  auto out = std::make_shared<const adSchema>(layoutSchema(std::move(fields)));
  std::vector<int> hot;
  for (std::size_t i = 0; i < out->fields.size(); i++) {
    // Carried-over fields are not in the hot set, as that was built from the derived schema.
    if (hotIDs.contains(out->fields[i].id)) hot.push_back(static_cast<int>(i));
  }
  return {out, hot};
}

std::string schemaReview::text() const {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

namespace {

std::string pct(double share) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100 * share);
  return buf;
}

}  // namespace

// Lists the reasons for replacing the installed schema; acceptReview decides on them. Both schemas
// are measured on the same samples, so their rates can be compared directly.
schemaReview reviewSchemas(const wire::InternTable& names, const adSchema& installed, const adSchema& derived,
                           const std::set<std::uint32_t>& required, const std::vector<std::string_view>& samples) {
  schemaReview r;
  const schemaFitCounts fc = measureSchemaFit(installed, samples), fd = measureSchemaFit(derived, samples);
  for (std::size_t i = 0; i < derived.fields.size(); i++) {
    const std::uint32_t id = derived.fields[i].id;
    if (installed.byID(id) >= 0) continue;
    if (required.contains(id)) {
      r.reasons.push_back("required attribute " + attrMessageName(names, id) + " is not a field");
      r.forced = true;
    } else if (fd.n > 0) {
      const double share = static_cast<double>(fd.present[i]) / static_cast<double>(fd.n);
      // 19 of 20 samples are just enough. A field that was derived with a smaller share gives no
      // reason on its own.
      if (share >= 0.95) r.reasons.push_back(attrMessageName(names, id) + " present in " + pct(share) + " of sampled ads");
    }
  }
  for (std::size_t i = 0; i < installed.fields.size(); i++) {
    const std::uint32_t id = installed.fields[i].id;
    const int d = derived.byID(id);
    if (d >= 0) {
      const double was = fc.escapeRate(i), now = fd.escapeRate(static_cast<std::size_t>(d));
      // It is the gain that counts, not the escape rate itself: 0.30 falling to 0.05 is a reason,
      // while 0.30 that stays at 0.25 is not.
      if (was - now >= 0.1)
        r.reasons.push_back(attrMessageName(names, id) + " escapes its slot in " + pct(was) + " of sampled ads (" +
                            pct(now) + " re-derived)");
    } else if (!required.contains(id) && fc.inSlotRate(i) < 0.8) {
      // Reached when the new derivation no longer has the field. It gives a reason only below 0.8,
      // so a field that still fits in 85% of the samples is not held against the installed schema.
      r.reasons.push_back(attrMessageName(names, id) + " in its slot in only " + pct(fc.inSlotRate(i)) +
                          " of sampled ads");
    }
  }
  return r;
}

// Reasons alone do not suffice: the layouts must differ too, or the replacement would change
// nothing. Stale segments hold a replacement back unless a required attribute is missing.
bool acceptReview(const schemaReview& r, const adSchema& installed, const adSchema& derived,
                  std::int64_t staleSegments) {
  return !r.reasons.empty() && !sameSchemaLayout(installed, derived) && (r.forced || staleSegments == 0);
}

// Due when no review is on record, when the required list differs (its order counts) or when the
// interval has passed. A clock set back gives a negative difference, which is not due.
bool schemaReviewDue(const schemaReviewMark& m, std::int64_t nowUnix, const std::vector<std::string>& require) {
  if (m.at == 0 || m.require != require) return true;
  std::int64_t since = 0;
  if (__builtin_sub_overflow(nowUnix, m.at, &since)) return true;
  return since >= kSchemaReviewEvery;
}

}  // namespace rovel::collections
