/*
 * Builds, looks up and merges the postings of one segment: which record offsets hold which value
 * of the indexed attributes. A build runs startBuild, then noteFrame and indexRecord for the
 * frames in ascending offset order, then finish; indexSegRange drives all but the last step by
 * walking the arena. Until finish, offsets gather in the builder b_, which finish turns into
 * bitmaps and statistics and then drops. Lookups read the finished maps. A segment can publish one
 * index and a tail index beside it, and mergeSegIndex folds such a pair into a new index without
 * writing to either.
 */
#include "rovel/collections/index/seg_index.h"

#include "rovel/collections/index/text_index.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/shard/read_failures.h"
#include "rovel/collections/shard/segment.h"
#include "rovel/collections/shard/walk.h"
#include "rovel/collections/wire/access.h"

namespace rovel::collections {

namespace {

using offsets = std::vector<std::uint32_t>;

// Postings are held as their portable bytes: a sealed segment's index is
// built to be written out, and an in-memory one makes the Roaring form of a
// posting only where a query reads it.
BitmapPtr toBitmap(const offsets& v) { return std::make_shared<Bitmap>(Bitmap::heldSorted(v.data(), v.size())); }

// The folded key of a string (foldKey), into buf only when it differs.
std::string_view foldInto(std::string& buf, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !(s[i] >= 'A' && s[i] <= 'Z')) i++;
  // The result views s itself when nothing needed folding, else buf, so it is valid only while the
  // one it points into stays unchanged. Only ASCII A to Z are folded; other bytes pass through.
  if (i == s.size()) return s;
  buf.assign(s);
  for (; i < buf.size(); i++) {
    if (buf[i] >= 'A' && buf[i] <= 'Z') buf[i] = static_cast<char>(buf[i] + ('a' - 'A'));
  }
  return buf;
}

// A value index's key of a node: booleans 1/0, integers, reals that are not
// NaN, and numbers under signs and parentheses.
std::optional<double> valKey(std::string_view node) {
  // Boolean true, integer 1 and real 1.0 all give the key 1.0, so they share one posting.
  auto v = wire::ScalarValue(node);
  if (!v) return std::nullopt;
  switch (v->Kind) {
    case wire::kLitBool:
      return v->Bool ? 1.0 : 0.0;
    case wire::kLitInt:
      return static_cast<double>(v->Int);
    case wire::kLitReal:
      // NaN does not equal itself: as a map key it could not be found again, and it would break
      // the ordering of the sorted key list. Such a record becomes an exception instead.
      if (std::isnan(v->Real)) return std::nullopt;
      // -0.0 equals 0.0 but has other bits, and the statistics hash the bits of the key; one form
      // of zero keeps the hash the same.
      return v->Real == 0 ? 0.0 : v->Real;
    default:
      return std::nullopt;
  }
}

// A categorical literal: the string as stored, or "true"/"false".
std::optional<std::string_view> catLiteral(std::string_view node) {
  // An empty node has no tag byte to read.
  if (node.empty()) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(node[0]);
  // A boolean and the string "true" or "false" give the same text, and so end up under the same
  // key.
  if (tag == wire::TagFalse) return std::string_view("false");
  if (tag == wire::TagTrue) return std::string_view("true");
  if (tag != wire::TagString) return std::nullopt;
  return wire::StringLiteralValue(node);
}

// The offsets posted under each key of one postings map while it is built:
// one entry per posting (key's run number, offset) and no allocation per
// key, grouped by key once at the end. Offsets arrive ascending, and stay so
// within each key.
template <typename K>
struct grouped {
  // Runs are numbered from 0 without gaps in the order keys first appear, so a run number can also
  // index vectors that grow by one per new key, as first and multi in cat do.
  absl::flat_hash_map<K, std::uint32_t> run;
  std::vector<std::uint64_t> entries;

  // The run goes in the high half and the offset in the low half: run 2 at offset 5 is
  // 0x0000000200000005, and narrowing to 32 bits gives the 5 back.
  void add(std::uint32_t r, std::uint32_t off) { entries.push_back((std::uint64_t{r} << 32) | off); }
  template <typename Q>
  std::uint32_t runOf(const Q& key) {
    auto it = run.find(key);
    if (it == run.end()) it = run.emplace(K(key), static_cast<std::uint32_t>(run.size())).first;
    return it->second;
  }
  // fn(key, the key's offsets) for every key, in no particular order; the
  // offsets are valid during the call only.
  template <typename F>
  void forEach(F&& fn) const {
    const std::size_t n = run.size();
    // A counting sort by run. For entries (0,10), (1,20), (0,30) the counts, kept one place to the
    // right, are 0,2,1 and their running sums 0,2,3, so run r owns flat[start[r], start[r+1]) and
    // flat becomes 10,30,20.
    std::vector<std::uint32_t> start(n + 1, 0);
    for (std::uint64_t e : entries) start[(e >> 32) + 1]++;
    for (std::size_t i = 0; i < n; i++) start[i + 1] += start[i];
    std::vector<std::uint32_t> flat(entries.size());
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    // Entries are placed in arrival order, which is what keeps each key's offsets ascending. The
    // write positions advance in the copy, at, because start is still needed for the bounds below.
    for (std::uint64_t e : entries) flat[at[e >> 32]++] = static_cast<std::uint32_t>(e);
    for (const auto& [k, r] : run) fn(k, flat.data() + start[r], start[r + 1] - start[r]);
  }
};

// The offsets must be ascending: they go straight to heldSorted, and nothing here sorts them.
BitmapPtr toBitmap(const std::uint32_t* v, std::size_t n) {
  return std::make_shared<Bitmap>(Bitmap::heldSorted(v, n));
}

}  // namespace

// The state of a build between startBuild and finish. The postings grow over the whole build,
// while nodes, states and the folded strings describe just the record being indexed and are reused
// for the next one.
struct segIndex::builder {
  struct cat {
    grouped<std::string> post;
    // By run: the first spelling of the key, and whether another followed.
    std::vector<std::string> first;
    std::vector<bool> multi;
    // The records of every spelling other than its key's first one.
    grouped<std::string> spelt;
    // For one attribute a record lands in posted when it got a key, in exc when it has a value
    // that gives none, and in neither when the attribute is absent.
    offsets exc, posted;
  };
  struct val {
    grouped<double> post;
    offsets exc, posted;
  };
  struct comp {
    grouped<std::string> post;
    offsets exc;
  };
  offsets all, deltas;
  std::vector<cat> cats;  // by position in the definition's catIDs
  std::vector<val> vals;  // by position in valIDs
  std::vector<comp> comps;
  std::vector<std::uint32_t> catIDs, valIDs;
  std::vector<std::string> compKeys;
  std::vector<compositeSpec> compSpecs;
  std::vector<textSpec> textSpecs;
  std::vector<textBuild> texts;  // by position in textSpecs
  std::string fold, key;

  // The value nodes of one record, by slot: every id the definition reads
  // (categorical, value, composite components) has one slot.
  std::vector<std::uint32_t> slotIDs;
  std::vector<std::uint32_t> catSlot, valSlot;
  std::vector<std::vector<std::uint32_t>> compSlots;
  std::vector<std::string_view> nodes;
  std::vector<nodeState> states;
  // The folded string of a slot's node, once a categorical index has read it
  // for this record (the composites reuse it).
  std::vector<std::string> foldBuf;
  std::vector<std::string_view> folded;
  std::vector<bool> hasFolded;
  // Interned ids without paths are found in one walk over the record's
  // entries; slotOf maps an id to its slot (-1: not read).
  bool oneWalk = false;
  std::vector<std::int32_t> slotOf;

  // Gives an id the same slot however many indexes read it, so its node is looked up once per
  // record. The slots being distinct also lets resolve count down the ids still to be found.
  std::uint32_t slotFor(std::uint32_t id) {
    for (std::uint32_t s = 0; s < slotIDs.size(); s++) {
      if (slotIDs[s] == id) return s;
    }
    slotIDs.push_back(id);
    return static_cast<std::uint32_t>(slotIDs.size() - 1);
  }
  void resolve(std::string_view record, const indexSpec& spec, const nameDict* dict);
};

// Fills nodes and states for one record. The nodes are views, so the record's bytes must outlive
// the posting that follows, and a node means something only if its state is found: the walk leaves
// an absent slot's node as the previous record set it.
void segIndex::builder::resolve(std::string_view record, const indexSpec& spec, const nameDict* dict) {
  if (oneWalk) {
    std::fill(states.begin(), states.end(), nodeState::absent);
    std::size_t left = slotIDs.size();
    bool stopped = false;
    const bool walked = wire::Ad(record).ForEachIDNode([&](std::uint32_t id, std::string_view node) {
      if (id < slotOf.size()) {
        const std::int32_t s = slotOf[id];
        // The first entry of an id wins; a repeated id neither replaces the node nor lowers left a
        // second time.
        if (s >= 0 && states[s] == nodeState::absent) {
          nodes[s] = node;
          states[s] = nodeState::found;
          // Once every slot is filled the rest of the record is not read. The stopped flag tells
          // this early end from a walk that failed.
          if (--left == 0) {
            stopped = true;
            return false;
          }
        }
      }
      return true;
    });
    if (walked || stopped) return;
    // A record the walk cannot read: each lookup decides on its own.
  }
  // After a failed walk this sets the node and state of every slot anew, so nothing the walk found
  // before failing survives.
  for (std::size_t s = 0; s < slotIDs.size(); s++) {
    auto [node, st] = spec.indexNode(record, slotIDs[s], dict);
    nodes[s] = node;
    states[s] = st;
  }
}

segIndex::segIndex() = default;
segIndex::~segIndex() = default;

// Sizes the builder for one definition. The position of an id in catIDs or valIDs, of a composite
// in comps and of a text index in texts is used as its index in the builder from here on, and
// indexRecord must be given a spec that agrees with this one.
void segIndex::startBuild(const indexSpec& spec) {
  b_ = std::make_unique<builder>();
  b_->cats.resize(spec.catIDs.size());
  b_->vals.resize(spec.valIDs.size());
  b_->comps.resize(spec.comps.size());
  b_->catIDs = spec.catIDs;
  b_->valIDs = spec.valIDs;
  for (const auto& c : spec.comps) b_->compKeys.push_back(c.key);
  b_->compSpecs = spec.comps;
  b_->textSpecs = spec.texts;
  b_->texts.resize(spec.texts.size());
  builder& b = *b_;
  for (std::uint32_t id : spec.catIDs) b.catSlot.push_back(b.slotFor(id));
  for (std::uint32_t id : spec.valIDs) b.valSlot.push_back(b.slotFor(id));
  for (const auto& c : spec.comps) {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t id : c.ids) slots.push_back(b.slotFor(id));
    b.compSlots.push_back(std::move(slots));
  }
  // The per-slot vectors are sized once all ids have their slots. They must not grow later, since
  // an entry of folded may view the string in foldBuf.
  b.nodes.resize(b.slotIDs.size());
  b.states.resize(b.slotIDs.size());
  b.foldBuf.resize(b.slotIDs.size());
  b.folded.resize(b.slotIDs.size());
  b.hasFolded.assign(b.slotIDs.size(), false);
  constexpr std::uint32_t kMaxSlotTable = 1 << 20;
  const std::uint32_t maxID =
      b.slotIDs.empty() ? 0 : *std::max_element(b.slotIDs.begin(), b.slotIDs.end());
  // The single walk matches entries by interned id alone, so inline ids or paths in the definition
  // rule it out. The bound on the largest id limits slotOf, which has an entry for every id up to
  // it, to 1048576 entries.
  b.oneWalk = !spec.inlineIDs && spec.paths.empty() && !b.slotIDs.empty() && maxID < kMaxSlotTable;
  if (b.oneWalk) {
    // For the ids 3 and 7 the table has 8 entries: slotOf[3] is 0, slotOf[7] is 1 and the others
    // are -1.
    b.slotOf.assign(maxID + 1, -1);
    for (std::uint32_t s = 0; s < b.slotIDs.size(); s++) b.slotOf[b.slotIDs[s]] = static_cast<std::int32_t>(s);
  }
}

// Called for a record frame before its body is read, so a record that later proves unreadable is
// still in all. Offsets must come in ascending order.
void segIndex::noteFrame(std::uint32_t offset, bool delta) {
  b_->all.push_back(offset);
  if (delta) b_->deltas.push_back(offset);
}

// Needs startBuild before it and no finish yet, as it writes through b_. Each record is resolved
// once and then posted from its slots; the categorical loop runs before the composites so that
// they can reuse its folded strings.
void segIndex::indexRecord(std::uint32_t offset, std::string_view record, const indexSpec& spec,
                           const nameDict* dict) {
  builder& b = *b_;
  b.resolve(record, spec, dict);
  // The flags still speak of the previous record; left set, a composite would take that record's
  // string for this one's.
  std::fill(b.hasFolded.begin(), b.hasFolded.end(), false);
  for (std::size_t i = 0; i < b.catIDs.size(); i++) {
    const std::string_view node = b.nodes[b.catSlot[i]];
    const nodeState st = b.states[b.catSlot[i]];
    if (st == nodeState::absent) continue;
    builder::cat& c = b.cats[i];
    std::optional<std::string_view> s;
    if (st == nodeState::found) s = catLiteral(node);
    // The value exists but has no categorical key, so the record is kept as an exception rather
    // than passed over as if the attribute were absent.
    if (!s) {
      c.exc.push_back(offset);
      continue;
    }
    const std::uint32_t slot = b.catSlot[i];
    const std::string_view folded = foldInto(b.foldBuf[slot], *s);
    b.folded[slot] = folded;
    b.hasFolded[slot] = true;
    const std::uint32_t r = c.post.runOf(av(folded));
    c.post.add(r, offset);
    // A run number equal to the size of first means runOf has just created the key, so this value
    // becomes its first spelling.
    if (r == c.first.size()) {
      c.first.emplace_back(*s);
      c.multi.push_back(false);
    } else if (c.first[r] != *s) {
      c.multi[r] = true;
      c.spelt.add(c.spelt.runOf(av(*s)), offset);
    }
    c.posted.push_back(offset);
  }
  for (std::size_t i = 0; i < b.valIDs.size(); i++) {
    const std::string_view node = b.nodes[b.valSlot[i]];
    const nodeState st = b.states[b.valSlot[i]];
    if (st == nodeState::absent) continue;
    builder::val& v = b.vals[i];
    std::optional<double> k;
    if (st == nodeState::found) k = valKey(node);
    if (!k) {
      v.exc.push_back(offset);
      continue;
    }
    // Unlike categorical keys, numeric ones need no record of how the value was written.
    v.post.add(v.post.runOf(*k), offset);
    v.posted.push_back(offset);
  }
  for (std::size_t i = 0; i < b.compSpecs.size(); i++) postComposite(offset, i);
  for (std::size_t i = 0; i < b.textSpecs.size(); i++)
    indexTextRecord(b.texts[i], offset, record, spec, dict, spec.textIntern, b.textSpecs[i]);
}

// Posts a record under a single composite, found by its key, and does nothing if the build has no
// composite of that key.
void segIndex::indexCompositeRecord(std::uint32_t offset, std::string_view record,
                                    const indexSpec& spec, const nameDict* dict,
                                    const compositeSpec& c) {
  auto pos = std::find(b_->compKeys.begin(), b_->compKeys.end(), c.key);
  if (pos == b_->compKeys.end()) return;
  b_->resolve(record, spec, dict);
  postComposite(offset, static_cast<std::size_t>(pos - b_->compKeys.begin()));
}

// Joins the component values into one tuple key in the order of the composite's ids. The first
// component that is absent or unusable decides the outcome: absent leaves the record out of this
// composite altogether, unusable makes it an exception.
void segIndex::postComposite(std::uint32_t offset, std::size_t which) {
  builder& b = *b_;
  const compositeSpec& c = b.compSpecs[which];
  builder::comp& cp = b.comps[which];
  std::string& key = b.key;
  key.clear();
  for (std::size_t i = 0; i < c.ids.size(); i++) {
    const std::uint32_t slot = b.compSlots[which][i];
    const nodeState st = b.states[slot];
    if (st == nodeState::absent) return;
    if (st == nodeState::notIndexable) {
      cp.exc.push_back(offset);
      return;
    }
    const std::string_view node = b.nodes[slot];
    if (c.cats[i]) {
      // The flag is set only after catLiteral succeeded on this slot, so the literal need not be
      // checked again.
      if (b.hasFolded[slot]) {
        appendTupleCat(key, b.folded[slot]);
        continue;
      }
      auto s = catLiteral(node);
      if (!s) {
        cp.exc.push_back(offset);
        return;
      }
      appendTupleCat(key, foldInto(b.fold, *s));
    } else {
      auto v = valKey(node);
      if (!v) {
        cp.exc.push_back(offset);
        return;
      }
      appendTupleVal(key, *v);
    }
  }
  cp.post.add(cp.post.runOf(av(key)), offset);
}

namespace {

// Derives the planner's figures from finished postings, so post and exc must be set before the
// call.
void finishCatStats(catPostings& p) {
  segStats& s = p.stats;
  s.exc = p.exc->cardinality();
  s.ndv = p.post.size();
  auto hll = std::make_shared<hyperLogLog>();
  // The filter is sized by the number of distinct keys, so ndv has to be set first. It and the
  // distinct-count sketch take the same hash of the folded key; a probe of the filter has to hash
  // a folded key in the same way.
  auto bloom = std::make_shared<bloomFilter>(newBloom(s.ndv));
  std::vector<topEntry> entries;
  entries.reserve(p.post.size());
  std::uint64_t total = 0;
  for (const auto& [k, bm] : p.post) {
    const std::uint64_t n = bm->cardinality();
    const std::uint64_t z = mix64(fnv64(k));
    hll->add(z);
    bloom->add(z);
    entries.push_back({k, 0, static_cast<std::uint32_t>(n)});
    total += n;
  }
  // A record has at most one key per attribute and is never an exception too, so the sum counts no
  // record twice.
  s.covered = total + s.exc;
  s.top = topEntries(entries);
  s.hll = std::move(hll);
  s.bloom = std::move(bloom);
}

// Sorted must hold exactly the keys of post, ascending and without repeats. A key missing from
// post makes at() throw, and a repeated one would be counted twice in the histogram and the
// running counts.
void finishValStatsSorted(valPostings& p, std::vector<double> sorted) {
  segStats& s = p.stats;
  s.exc = p.exc->cardinality();
  s.ndv = p.post.size();
  auto hll = std::make_shared<hyperLogLog>();
  std::vector<topEntry> entries;
  entries.reserve(p.post.size());
  std::uint64_t total = 0;
  bool first = true;
  for (const auto& [v, bm] : p.post) {
    const std::uint64_t n = bm->cardinality();
    if (first) {
      s.min = s.max = v;
      first = false;
    } else {
      s.min = std::min(s.min, v);
      s.max = std::max(s.max, v);
    }
    hll->add(mix64(std::bit_cast<std::uint64_t>(v)));
    entries.push_back({"", v, static_cast<std::uint32_t>(n)});
    total += n;
  }
  // With no postings min and max are left unset by the loop, and this flag says whether they may
  // be used.
  s.hasRange = !p.post.empty();
  s.covered = total + s.exc;
  s.top = topEntries(entries);
  s.hll = std::move(hll);
  std::vector<std::uint64_t> counts;
  counts.reserve(sorted.size());
  for (double v : sorted) counts.push_back(p.post.at(v)->cardinality());
  s.hist = buildValHistogram(sorted, counts, total);
  // Counts 3,1,2 become 0,3,4,6. The records under the sorted keys at positions 1 and 2 are then 6
  // - 3 = 3, with no bitmap read.
  p.cumCounts.assign(counts.size() + 1, 0);
  for (std::size_t i = 0; i < counts.size(); i++) p.cumCounts[i + 1] = p.cumCounts[i] + counts[i];
  p.sortedKeys = std::move(sorted);
}

}  // namespace

// Moves every posting out of the builder into the lookup maps. An entry is made for each index of
// the definition even if no record was posted under it, which lets a merge find the same entries
// on both sides.
void segIndex::finish() {
  if (!b_) return;
  builder& b = *b_;
  all = toBitmap(b.all);
  if (!b.deltas.empty()) deltas = toBitmap(b.deltas);
  for (std::size_t i = 0; i < b.catIDs.size(); i++) {
    builder::cat& bc = b.cats[i];
    auto p = std::make_unique<catPostings>();
    p->post.reserve(bc.post.run.size());
    bc.post.forEach([&](const std::string& k, const std::uint32_t* v, std::size_t n) {
      p->post.emplace(k, toBitmap(v, n));
    });
    p->exc = toBitmap(bc.exc);
    p->posted = toBitmap(bc.posted);
    // Case-exact spellings: a key spelt one way only needs no bitmap of its
    // own (it equals the key's); a key spelt several ways keeps each, its
    // first spelling holding the records no later spelling took.
    struct spelling {
      const std::string* text;
      BitmapPtr records;
    };
    // Regroups the later spellings by folded key. The text pointers refer to keys stored in
    // bc.spelt, which stays unchanged until the builder is dropped.
    absl::flat_hash_map<std::string, std::vector<spelling>> later;
    bc.spelt.forEach([&](const std::string& k, const std::uint32_t* v, std::size_t n) {
      later[foldKey(k)].push_back({&k, toBitmap(v, n)});
    });
    for (const auto& [folded, r] : bc.post.run) {
      const std::string& first = bc.first[r];
      if (!bc.multi[r]) {
        // A key whose only spelling is already folded gets no entry, and exactBitmap reads the
        // lack of one that way.
        if (first != folded) p->exactCase.emplace(folded, first);
        continue;
      }
      p->multiSpelt.insert(folded);
      // Works on a copy, since the key's own bitmap must keep all spellings. If the key holds
      // 10,20,30 and later spellings took 20 and 30, the first spelling is left with 10.
      Bitmap rest = *p->post.at(folded);
      for (auto& sp : later[folded]) {
        rest.andNotWith(*sp.records);
        p->exact.emplace(*sp.text, std::move(sp.records));
      }
      p->exact.emplace(first, std::make_shared<Bitmap>(std::move(rest)));
    }
    finishCatStats(*p);
    cat.emplace(b.catIDs[i], std::move(p));
  }
  for (std::size_t i = 0; i < b.valIDs.size(); i++) {
    builder::val& bv = b.vals[i];
    auto p = std::make_unique<valPostings>();
    p->post.reserve(bv.post.run.size());
    std::vector<double> sorted;
    sorted.reserve(bv.post.run.size());
    bv.post.forEach([&](double k, const std::uint32_t* v, std::size_t n) {
      p->post.emplace(k, toBitmap(v, n));
      sorted.push_back(k);
    });
    // forEach gives keys in no fixed order, while the histogram and running counts need them
    // ascending.
    std::sort(sorted.begin(), sorted.end());
    p->exc = toBitmap(bv.exc);
    p->posted = toBitmap(bv.posted);
    finishValStatsSorted(*p, std::move(sorted));
    val.emplace(b.valIDs[i], std::move(p));
  }
  for (std::size_t i = 0; i < b.compSpecs.size(); i++) {
    builder::comp& bc = b.comps[i];
    auto p = std::make_unique<compPostings>();
    p->spec = b.compSpecs[i];
    p->post.reserve(bc.post.run.size());
    bc.post.forEach([&](const std::string& k, const std::uint32_t* v, std::size_t n) {
      p->post.emplace(k, toBitmap(v, n));
    });
    p->exc = toBitmap(bc.exc);
    p->excN = p->exc->cardinality();
    comp.emplace(p->spec.key, std::move(p));
  }
  for (std::size_t i = 0; i < b.textSpecs.size(); i++)
    text.emplace(b.textSpecs[i].key, finishTextBuild(b.textSpecs[i], b.texts[i]));
  // Dropping the builder frees its buffers and turns a second finish into a no-op; posting further
  // records is no longer possible.
  b_.reset();
}

// The map is filled by finish, so before that the answer is null for every id.
const catPostings* segIndex::catFor(std::uint32_t id) const {
  auto it = cat.find(id);
  return it == cat.end() ? nullptr : it->second.get();
}

const valPostings* segIndex::valFor(std::uint32_t id) const {
  auto it = val.find(id);
  return it == val.end() ? nullptr : it->second.get();
}


// Folds s to find the key, then checks the case. If records hold only "Foo", asking for "Foo"
// gives the key's bitmap and asking for "foo" gives null. For a key spelt several ways the answer
// comes from exact, and is null for a spelling that does not occur.
const Bitmap* catPostings::exactBitmap(std::string_view s) const {
  const std::string f = foldKey(s);
  auto p = post.find(f);
  if (p == post.end()) return nullptr;
  if (multiSpelt.contains(f)) {
    auto e = exact.find(av(s));
    return e == exact.end() ? nullptr : e->second.get();
  }
  auto only = exactCase.find(f);
  const std::string_view spelling = only == exactCase.end() ? std::string_view(f) : only->second;
  return s == spelling ? p->second.get() : nullptr;
}

const std::vector<std::string>& catPostings::sortedKeys() const {
  std::call_once(keysOnce_, [&] {
    auto keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(post.size());
    for (const auto& [k, _] : post) keys->push_back(k);
    std::sort(keys->begin(), keys->end());
    keys_ = std::move(keys);
    // Set after keys_ and with release order, so sortedKeysBuilt, which does not go through the
    // once flag, sees the complete list whenever it reads true.
    keysBuilt_.store(true, std::memory_order_release);
  });
  return *keys_;
}

// The keys must be sorted bytewise. The span ends at the first key not below the prefix's
// successor: for "ab" it runs from the position of "ab" to that of "ac".
std::pair<std::size_t, std::size_t> strPrefixSpan(const std::vector<std::string>& keys,
                                                  std::string_view prefix) {
  auto at = [&](std::string_view x) {
    return static_cast<std::size_t>(
        std::lower_bound(keys.begin(), keys.end(), x,
                         [](const std::string& k, std::string_view v) { return std::string_view(k) < v; }) -
        keys.begin());
  };
  const std::size_t lo = at(prefix);
  std::size_t last = prefix.size();
  while (last > 0 && static_cast<unsigned char>(prefix[last - 1]) == 0xFF) last--;
  // A final 0xFF byte cannot be raised, so it is dropped and the byte before it raised instead:
  // "a" followed by 0xFF ends at "b". An empty prefix, or one of 0xFF bytes alone, has no
  // successor, and its span runs to the last key.
  if (last == 0) return {lo, keys.size()};
  std::string succ(prefix.substr(0, last));
  succ.back() = static_cast<char>(static_cast<unsigned char>(succ.back()) + 1);
  return {lo, std::max(lo, at(succ))};
}

std::optional<std::pair<std::size_t, std::size_t>> segIndex::catPrefixSpan(
    const usableProbe& p) const {
  const catPostings* c = catFor(p.attrID);
  if (c == nullptr || p.svals.size() != 1) return std::nullopt;
  // The keys are folded and the probe's value is compared as it stands, so it must already be
  // folded to match. The first call for an attribute pays for sorting its keys.
  return strPrefixSpan(c->sortedKeys(), p.svals[0]);
}

std::optional<std::size_t> segIndex::prefixKeyCount(const usableProbe& p) const {
  auto span = catPrefixSpan(p);
  if (!span) return std::nullopt;
  return span->second - span->first;
}

// A key spelt several ways is visited in folded form even if no record is spelt so, and then by
// each spelling: "Foo" and "FOO" give "foo", "Foo", "FOO". A spelling equal to its key is thus
// visited twice. An attribute without an index visits nothing and returns true.
bool segIndex::catCanonicalValues(std::uint32_t id,
                                  const std::function<bool(std::string_view)>& visit) const {
  const catPostings* c = catFor(id);
  if (c == nullptr) return true;
  for (const auto& [k, _] : c->post) {
    auto only = c->exactCase.find(k);
    if (!visit(only == c->exactCase.end() ? std::string_view(k) : std::string_view(only->second)))
      return false;
  }
  for (const auto& [k, _] : c->exact) {
    if (!visit(k)) return false;
  }
  return true;
}

std::optional<std::uint64_t> segIndex::catValueCount(std::uint32_t id, std::string_view value) const {
  const catPostings* c = catFor(id);
  if (c == nullptr) return std::nullopt;
  // Exceptions are not part of this count, as their values have no posting.
  const Bitmap* b = c->exactBitmap(value);
  if (b == nullptr) return std::nullopt;
  return b->cardinality();
}

std::optional<compositeMatch> compPostings::match(const std::vector<usableProbe>& probes) const {
  auto tk = compositeTupleKey(probes, spec);
  if (!tk) return std::nullopt;
  compositeMatch m;
  m.spec = &spec;
  // A tuple nobody posted leaves post null; that is still an answer, with the exceptions as its
  // only candidates.
  if (auto it = post.find(tk->key); it != post.end()) m.post = it->second;
  if (excN != 0) m.exc = exc;
  m.excN = excN;
  // The win is certain only when no exceptions have to be added and every probe of the conjunction
  // was used in the tuple key.
  m.certainWin = excN == 0 && tk->used.size() == probes.size();
  m.used = std::move(tk->used);
  return m;
}

std::optional<compositeMatch> segIndex::compositeMatchIn(const std::vector<usableProbe>& probes) const {
  if (comp.empty() || probes.size() < 2) return std::nullopt;
  std::vector<const compPostings*> byKey;
  byKey.reserve(comp.size());
  for (const auto& [_, c] : comp) byKey.push_back(c.get());
  // Hash map order is unspecified, so the composites are tried by key. With the strict comparison
  // below, a tie goes to the smallest key and the choice is the same on every run.
  std::sort(byKey.begin(), byKey.end(),
            [](const compPostings* a, const compPostings* b) { return a->spec.key < b->spec.key; });
  std::optional<compositeMatch> best;
  for (const compPostings* c : byKey) {
    auto m = c->match(probes);
    if (m && (!best || m->used.size() > best->used.size())) best = std::move(m);
  }
  return best;
}

std::unique_ptr<segIndex> indexSegRange(const Segment& seg, std::uint32_t from, std::uint32_t to,
                                        const indexSpec& spec, const nameDict* dict,
                                        bool verifyReads, indexBuildCounts counts) {
  auto idx = std::make_unique<segIndex>();
  idx->upto = to;
  idx->from = from;
  idx->specGen = spec.gen;
  idx->startBuild(spec);
  const std::string_view arena(seg.data(), static_cast<std::size_t>(seg.used()));
  std::string buf;
  std::uint64_t walked = 0;
  // Held in 64 bits so that adding a header size or a frame length to an offset near the 32-bit
  // limit cannot wrap round.
  std::uint64_t off = from;
  while (off < to && off + kFrameHeader <= arena.size()) {
    std::uint32_t end = 0;
    if (seg.inDamage(static_cast<std::uint32_t>(off), &end)) {
      // A damaged span that does not end past the current offset would keep the loop in place for
      // ever.
      if (end <= off) break;
      off = end;
      continue;
    }
    const std::uint32_t len = LoadU32(arena.data() + off + kOffFrameLen);
    // A frame that runs past the used arena ends the walk too, as there is no next frame start to
    // trust.
    if (len == 0 || off + len > arena.size()) break;
    const std::uint32_t flags = LoadU32(arena.data() + off + kOffFlags);
    walked++;
    const auto o = static_cast<std::uint32_t>(off);
    // Advances before any of the checks that skip a frame, so each continue below moves on to the
    // next one.
    off += len;
    if (flags & kFlagNotData) continue;
    idx->noteFrame(o, (flags & kFlagDelta) != 0);
    StoredBody sb = segStoredOrReassembledWhy(seg, arena, o, verifyReads);
    if (sb.why != kReasonNone) {
      countUnreadableRecord(sb.why);
      continue;
    }
    std::string_view rec = sb.body;
    // Without a codec, or with one that reports Whole, the body is indexed as stored. Otherwise it
    // is unpacked into buf, which the next record reuses, so rec must not be kept past this turn
    // of the loop.
    if (sb.codec != nullptr && !sb.codec->Whole()) {
      auto d = sb.codec->Decompress(buf, sb.body);
      if (!d) {
        countUnreadableRecord(kReasonDecode);
        continue;
      }
      rec = *d;
    }
    idx->indexRecord(o, rec, spec, dict);
  }
  if (counts.framesWalked != nullptr) counts.framesWalked->fetch_add(walked, std::memory_order_relaxed);
  return idx;
}

std::unique_ptr<segIndex> buildSegIndex(const Segment& seg, std::uint32_t n, const indexSpec& spec,
                                        const nameDict* dict, bool verifyReads,
                                        indexBuildCounts counts) {
  auto idx = indexSegRange(seg, 0, n, spec, dict, verifyReads, counts);
  idx->finish();
  return idx;
}

void publishSegIndex(Segment& seg, std::shared_ptr<const segIndex> idx) {
  // The index first: a reader takes the tail before the index, so one that
  // finds the tail gone finds the new index, and never covers less than
  // before (an old tail beside the new index does not pair with it).
  seg.idx.store(std::shared_ptr<const readIndex>(std::move(idx)), std::memory_order_release);
  seg.tail.store(nullptr, std::memory_order_release);
  Segment::countIndexChange();
}

// The release store pairs with the acquire load in segTailOf, so a reader that gets the pointer
// also sees the finished postings behind it.
void publishSegTail(Segment& seg, std::shared_ptr<const segIndex> tail) {
  seg.tail.store(std::shared_ptr<const readIndex>(std::move(tail)), std::memory_order_release);
  Segment::countIndexChange();
}

// Returns an owning pointer, so the tail stays alive if another is published meanwhile. An index
// up to 1000 pairs with a tail from 1000 to 1400; once the index itself reaches 1400, that tail no
// longer matches and null is returned.
std::shared_ptr<const segIndex> segTailOf(const Segment& seg, const segIndex& idx) {
  auto t = std::dynamic_pointer_cast<const segIndex>(seg.tail.load(std::memory_order_acquire));
  if (!t || t->from != idx.upto || t->specGen != idx.specGen || t->upto < t->from) return nullptr;
  return t;
}

const Bitmap* tailDeltas(const readIndex& tail) {
  const auto* t = dynamic_cast<const segIndex*>(&tail);
  return t != nullptr ? t->deltas.get() : nullptr;
}

bool tailPairs(const readIndex& idx, const readIndex& tail) {
  const auto* base = dynamic_cast<const segIndex*>(&idx);
  const auto* t = dynamic_cast<const segIndex*>(&tail);
  return base != nullptr && t != nullptr && t->from == base->upto && t->specGen == base->specGen &&
         t->upto >= t->from;
}

}  // namespace rovel::collections

// ---- extension: an old index merged with the index of its segment's tail ----

namespace rovel::collections {

namespace {

// The result may be one of the inputs, shared, or null when neither side has a bitmap. Only when
// both hold records is a copy made and written to, because readers may be using the originals.
BitmapPtr unite(const BitmapPtr& a, const BitmapPtr& b) {
  if (!b || b->empty()) return a;
  if (!a || a->empty()) return b;
  auto out = std::make_shared<Bitmap>(*a);
  out->orWith(*b);
  return out;
}

// Every key of both maps; a key of one map alone keeps that map's bitmap,
// shared, so what the tail did not touch is never copied.
template <typename Map>
Map mergePostings(const Map& old, const Map& tail) {
  Map out;
  out.reserve(old.size() + tail.size());
  for (const auto& [k, bm] : old) {
    auto t = tail.find(k);
    out.emplace(k, t == tail.end() ? bm : unite(bm, t->second));
  }
  for (const auto& [k, bm] : tail) {
    if (!old.contains(k)) out.emplace(k, bm);
  }
  return out;
}

// Spelling -> the records spelt so, for every key of the postings.
absl::flat_hash_map<std::string, BitmapPtr> spellings(const catPostings& p) {
  absl::flat_hash_map<std::string, BitmapPtr> out;
  for (const auto& [sp, bm] : p.exact) out.emplace(sp, bm);
  for (const auto& [f, bm] : p.post) {
    // The bitmap in post mixes the spellings of such a key; exact has already supplied them one by
    // one.
    if (p.multiSpelt.contains(f)) continue;
    auto only = p.exactCase.find(f);
    out.emplace(only == p.exactCase.end() ? f : only->second, bm);
  }
  return out;
}

// Which keys are spelt several ways has to be worked out again: "Foo" alone in old and "FOO" alone
// in tail are each a single spelling, but together they make "foo" a key with two. Statistics are
// recomputed from the merged postings, not added up, since both sides may hold the same key.
std::unique_ptr<catPostings> mergeCat(const catPostings& old, const catPostings& tail) {
  auto p = std::make_unique<catPostings>();
  p->post = mergePostings(old.post, tail.post);
  p->exc = unite(old.exc, tail.exc);
  p->posted = unite(old.posted, tail.posted);
  auto spelt = mergePostings(spellings(old), spellings(tail));
  absl::flat_hash_map<std::string, std::vector<std::string>> byKey;
  for (const auto& [sp, _] : spelt) byKey[foldKey(sp)].push_back(sp);
  for (auto& [f, sps] : byKey) {
    if (sps.size() == 1) {
      if (sps[0] != f) p->exactCase.emplace(f, sps[0]);
      continue;
    }
    p->multiSpelt.insert(f);
    for (const std::string& sp : sps) p->exact.emplace(sp, spelt.at(sp));
  }
  finishCatStats(*p);
  return p;
}

std::unique_ptr<valPostings> mergeVal(const valPostings& old, const valPostings& tail) {
  auto p = std::make_unique<valPostings>();
  p->post = mergePostings(old.post, tail.post);
  p->exc = unite(old.exc, tail.exc);
  p->posted = unite(old.posted, tail.posted);
  std::vector<double> fresh;
  for (double k : tail.sortedKeys) {
    // Keys that old already has are left out, so the merged list names each key once, as
    // finishValStatsSorted requires.
    if (!old.post.contains(k)) fresh.push_back(k);
  }
  finishValStatsSorted(*p, mergeSorted(old.sortedKeys, std::move(fresh)));
  return p;
}

}  // namespace

// The first list must already be ascending; extra may be in any order. Equal values are kept: 1,3
// with 3,2 gives 1,2,3,3.
std::vector<double> mergeSorted(const std::vector<double>& sorted, std::vector<double> extra) {
  std::sort(extra.begin(), extra.end());
  std::vector<double> out;
  out.reserve(sorted.size() + extra.size());
  std::merge(sorted.begin(), sorted.end(), extra.begin(), extra.end(), std::back_inserter(out));
  return out;
}

// Both indexes must be finished. Neither is changed, so readers can go on using them while the new
// one is made.
std::unique_ptr<segIndex> mergeSegIndex(const segIndex& old, const segIndex& tail) {
  if (tail.upto < old.upto || tail.specGen != old.specGen) return nullptr;
  auto idx = std::make_unique<segIndex>();
  idx->upto = tail.upto;
  idx->from = old.from;
  idx->specGen = tail.specGen;
  idx->all = unite(old.all, tail.all);
  idx->deltas = unite(old.deltas, tail.deltas);
  for (const auto& [id, t] : tail.cat) {
    const catPostings* o = old.catFor(id);
    // An attribute old has no entry for cannot be completed from the tail, as old's records under
    // it were never posted; the merge gives up and the partial result is discarded.
    if (o == nullptr) return nullptr;
    idx->cat.emplace(id, mergeCat(*o, *t));
  }
  for (const auto& [id, t] : tail.val) {
    const valPostings* o = old.valFor(id);
    if (o == nullptr) return nullptr;
    idx->val.emplace(id, mergeVal(*o, *t));
  }
  for (const auto& [key, t] : tail.comp) {
    auto o = old.comp.find(key);
    if (o == old.comp.end()) return nullptr;
    auto p = std::make_unique<compPostings>();
    p->spec = t->spec;
    p->post = mergePostings(o->second->post, t->post);
    p->exc = unite(o->second->exc, t->exc);
    // Counted again from the union, because match reads excN to decide whether a composite answer
    // needs exceptions added.
    p->excN = p->exc ? p->exc->cardinality() : 0;
    idx->comp.emplace(key, std::move(p));
  }
  for (const auto& [key, t] : tail.text) {
    auto o = old.text.find(key);
    if (o == old.text.end()) return nullptr;
    idx->text.emplace(key, mergeTextPostings(*o->second, *t));
  }
  return idx;
}

}  // namespace rovel::collections
