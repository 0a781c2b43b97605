// Key spaces and record bodies of a columnar concatenation: finding a
// source's key space, re-keying cold tails, checking that the sources'
// remaps agree, copying bodies and transcoding remnants into a new intern
// table. Each operation works on parsed forms and new buffers and reports
// failure rather than guessing; the concatenation then refuses.
#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

#include "rovel/collections/columnar/reassemble.h"
#include "rovel/collections/columnar/rem_dict.h"
#include "rovel/collections/format/codec.h"
#include "rovel/collections/format/frame.h"
#include "rovel/collections/format/zstd_codec.h"
#include "rovel/collections/maintain/concat.h"
#include "rovel/collections/store/seg_dict.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/intern.h"
#include "rovel/collections/wire/transcode.h"

namespace rovel::collections {
namespace {

// Writes v in groups of 7 bits, lowest first, with the high bit set on each byte but the last. 300
// becomes 0xAC 0x02: the low seven bits 0x2C plus the high bit, then 300 >> 7 = 2. Zero still
// gives one byte.
void putVarint(std::string& dst, std::uint64_t v) {
  while (v >= 0x80) {
    dst.push_back(static_cast<char>(static_cast<std::uint8_t>(v) | 0x80));
    v >>= 7;
  }
  dst.push_back(static_cast<char>(v));
}

// At most 10 bytes, no bits past 64.
std::optional<std::uint64_t> readVarint(std::string_view b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    if (pos >= b.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(b[pos++]);
    // Nine bytes carry 63 bits, so the tenth may add a single bit: its value must be 0 or 1. A
    // larger one would lose bits in the shift or ask for an eleventh byte.
    if (i == 9 && byte > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) return v;
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Re-keys the cold tail of one block (absent blocks pass).
bool rekeyBlock(columnarBlock* b, const renameFn& rename) {
  if (b == nullptr) return true;
  const std::string_view offB = b->bytes(b->coldOffS);
  const auto rows = static_cast<std::size_t>(std::max(b->n, 0));
  // Row i spans offs[i] to offs[i + 1], so n rows need n + 1 offsets of 4 bytes each: 2 rows need
  // 12 bytes. Too few fail the block before a load could pass the end.
  if (offB.size() / 4 < rows + 1) return false;
  // The last offset is the length of the whole cold stream. Zero means no row has cold entries,
  // and the block passes before its codec is looked at or rename is called.
  if (LoadU32(offB.data() + 4 * rows) == 0) return true;
  std::vector<std::uint32_t> offs(rows + 1);
  for (std::size_t i = 0; i <= rows; i++) offs[i] = LoadU32(offB.data() + 4 * i);
  if (b->codec == nullptr) return false;
  std::string buf;
  auto cold = b->codec->Decompress(buf, b->bytes(b->coldCompS));
  if (!cold) return false;
  auto re = rekeyColdStream(*cold, offs, rename);
  if (!re) return false;
  std::string comp, offOut;
  b->codec->Compress(comp, re->first);
  for (std::uint32_t o : re->second) appendU32(offOut, o);
  // Renamed ids can take more or fewer bytes, so the row offsets change with the stream. Both are
  // put in place together, after the other steps have succeeded: a block that fails on the way
  // keeps its old streams.
  b->setStreams({{&b->coldCompS, comp}, {&b->coldOffS, offOut}});
  return true;
}

}  // namespace

// ---- key spaces ----

std::optional<storedNameFn> storedName(const colMergeSource& src, const wire::InternTable& intern) {
  // Picks where a source's stored ids get their names: its own dictionary, indexed by id, or else
  // its payload's remap followed by the intern table. The returned function points at src.dict or
  // refers to intern, so both must outlive it and src must stay where it is.
  if (src.hasDict) {
    return storedNameFn([names = &src.dict](std::uint32_t id) -> std::optional<std::string> {
      if (id >= names->size()) return std::nullopt;
      return (*names)[id];
    });
  }
  if (src.cs.dictKeyed) {
    // Ids of a dictionary that is not at hand cannot be named. With cold tails present that is a
    // refusal; without them no cold id needs a name, so a function that knows no id is enough.
    if (hasColdTail(src.cs)) return std::nullopt;
    return storedNameFn([](std::uint32_t) -> std::optional<std::string> { return std::nullopt; });
  }
  std::shared_ptr<const idRemap> rm;
  for (const auto& b : src.cs.blocks) {
    if (b && b->remap) {
      rm = b->remap;
      break;
    }
  }
  if (rm == nullptr) return std::nullopt;
  return storedNameFn([rm, &intern](std::uint32_t id) -> std::optional<std::string> {
    auto it = rm->toCurrent.find(id);
    if (it == rm->toCurrent.end()) return std::nullopt;
    auto [n, known] = intern.Name(it->second);
    if (!known) return std::nullopt;
    return std::string(n);
  });
}

// Copies the stream row by row, replacing each entry's id and carrying its value node over byte
// for byte, and builds new offsets as it goes. With id 200 renamed to 100000 the id grows from two
// bytes to three, so later rows start one byte further on. An empty row repeats the previous
// offset. One unknown id or malformed entry fails the whole stream.
std::optional<std::pair<std::string, std::vector<std::uint32_t>>> rekeyColdStream(
    std::string_view cold, const std::vector<std::uint32_t>& offs, const renameFn& rename) {
  if (offs.empty()) return std::nullopt;
  std::pair<std::string, std::vector<std::uint32_t>> out;
  out.first.reserve(cold.size());
  out.second.reserve(offs.size());
  out.second.push_back(0);
  for (std::size_t i = 0; i + 1 < offs.size(); i++) {
    const std::uint32_t s = offs[i], e = offs[i + 1];
    if (e < s || e > cold.size()) return std::nullopt;
    const std::string_view row = cold.substr(s, e - s);
    std::size_t pos = 0;
    while (pos < row.size()) {
      auto id = readVarint(row, pos);
      if (!id || *id > 0xFFFFFFFFull) return std::nullopt;
      auto len = wire::NodeLenKeyed(row.substr(pos), false);
      if (!len || *len == 0 || *len > row.size() - pos) return std::nullopt;
      auto to = rename(static_cast<std::uint32_t>(*id));
      if (!to) return std::nullopt;
      putVarint(out.first, *to);
      out.first.append(row.substr(pos, *len));
      pos += *len;
    }
    if (out.first.size() > 0xFFFFFFFFull) return std::nullopt;
    out.second.push_back(static_cast<std::uint32_t>(out.first.size()));
  }
  return out;
}

// Blocks are rewritten one at a time, so a failure part way leaves the earlier ones with new ids
// and the rest with old ones. After false the segment must be dropped, not used or retried.
bool rekeyColdTails(colSegment& cs, const renameFn& rename) {
  for (auto& b : cs.blocks) {
    if (!rekeyBlock(b.get(), rename)) return false;
  }
  for (auto& g : cs.groups) {
    for (auto& gb : g.blocks) {
      if (!rekeyBlock(gb.blk.get(), rename)) return false;
    }
  }
  return true;
}

// Demands a one-to-one match of stored ids and names across the sources, checked in both
// directions. If one source has 7 for Owner, another may have neither 7 for Cpus (nameOf catches
// it) nor 9 for owner (idOf, which compares folded names). Blocks without a remap pass; a current
// id unknown to the intern table fails.
bool globalRemapsAgree(const wire::InternTable& intern, const std::vector<colMergeSource>& sources) {
  std::unordered_map<std::uint32_t, std::string> nameOf;
  std::map<std::string, std::uint32_t, std::less<>> idOf;
  const auto check = [&](const columnarBlock* b) {
    if (b == nullptr || b->remap == nullptr) return true;
    for (const auto& [sid, cur] : b->remap->toCurrent) {
      auto [n, known] = intern.Name(cur);
      if (!known) return false;
      auto seen = nameOf.find(sid);
      if (seen != nameOf.end() && seen->second != n) return false;
      const std::string low = lower(n);
      auto other = idOf.find(low);
      if (other != idOf.end() && other->second != sid) return false;
      nameOf.emplace(sid, std::string(n));
      idOf.emplace(low, sid);
    }
    return true;
  };
  for (const auto& s : sources) {
    for (const auto& b : s.cs.blocks) {
      if (!check(b.get())) return false;
    }
    for (const auto& g : s.cs.groups) {
      for (const auto& gb : g.blocks) {
        if (!check(gb.blk.get())) return false;
      }
    }
  }
  return true;
}

bool isPrefixOf(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Starts from the first dictionary present and moves to a later one only when that one strictly
// extends it, so [A, B] then [A, B, C] gives [A, B, C]. One that branches off, such as [A, C]
// after [A, B], leaves the base alone. With no dictionary the result is empty.
std::vector<std::string> chooseBaseDict(const std::vector<const std::vector<std::string>*>& dicts) {
  const std::vector<std::string>* base = nullptr;
  for (const auto* d : dicts) {
    if (d == nullptr) continue;
    if (base == nullptr) {
      base = d;
    } else if (!isPrefixOf(*d, *base) && isPrefixOf(*base, *d)) {
      base = d;
    }
  }
  return base ? *base : std::vector<std::string>{};
}

// ---- bodies ----

colMergeBody bodyCompressor::store(std::string_view body) {
  // Keyed by the plain body, so equal bodies are compressed once while they are in the cache. The
  // cache evicts nothing: after kConcatCacheEntries bodies, new ones are compressed each time they
  // come. stored_ counts the bodies that missed.
  auto it = cache_.find(std::string(body));
  if (it != cache_.end()) return it->second;
  colMergeBody out;
  out.flag = storeBody(codec_, out.b, body, allowRaw_) & kFlagRaw;
  stored_++;
  if (cache_.size() < kConcatCacheEntries) cache_.emplace(std::string(body), out);
  return out;
}

std::optional<std::string> bodyDecompressor::raw(std::uint32_t off) {
  const std::string_view arena(seg_.data(), static_cast<std::size_t>(seg_.used()));
  const RecBody rb = recBody(arena, off, codec_);
  if (rb.body.empty() || rb.codec == nullptr) return std::nullopt;
  const bool isRaw = off + kFrameHeader <= arena.size() && (LoadU32(arena.data() + off + kOffFlags) & kFlagRaw);
  std::string key;
  key.reserve(rb.body.size() + 1);
  // The same bytes can mean different plain text as a raw body and as a compressed one, so the key
  // opens with a byte that tells the two apart.
  key.push_back(isRaw ? 8 : 0);
  key.append(rb.body);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  std::string buf;
  auto dec = rb.codec->Decompress(buf, rb.body);
  if (!dec) return std::nullopt;
  decoded_++;
  std::string out(*dec);
  if (cache_.size() < kConcatCacheEntries) cache_.emplace(std::move(key), out);
  return out;
}

// Carries bodies over as stored, flag included, and decodes one only where it is raw and raw is
// not allowed. comp has its own raw setting, which decides the flag of what it stores, so it must
// be built with the same allowRaw.
std::optional<std::vector<colMergeBody>> copyBodies(const colMergeSource& src, bool allowRaw, bodyCompressor& comp) {
  const Segment& seg = *src.seg;
  const std::string_view arena(seg.data(), static_cast<std::size_t>(seg.used()));
  bodyDecompressor dec(seg, src.codec);
  std::vector<colMergeBody> out;
  out.reserve(src.offs.size());
  for (std::uint32_t off : src.offs) {
    if (std::uint64_t{off} + kFrameHeader > arena.size()) return std::nullopt;
    const RecBody rb = recBody(arena, off, src.codec);
    if (rb.body.empty()) return std::nullopt;
    const bool isRaw = (LoadU32(arena.data() + off + kOffFlags) & kFlagRaw) != 0;
    if (isRaw && !allowRaw) {
      auto plain = dec.raw(off);
      if (!plain) return std::nullopt;
      out.push_back(comp.store(*plain));
    } else {
      out.push_back({std::string(rb.body), isRaw ? kFlagRaw : 0u});
    }
  }
  return out;
}

std::optional<std::string> remnantKeyName(std::string_view key, bool inlineNames,
                                          const std::function<std::optional<std::string>(std::uint32_t)>* resolve) {
  std::size_t pos = 0;
  auto v = readVarint(key, pos);
  if (!v) return std::nullopt;
  if (inlineNames) {
    // An inline key is a length and then exactly that many bytes: 5 and Owner. A remainder longer
    // or shorter than the length is refused.
    if (*v != key.size() - pos) return std::nullopt;
    return std::string(key.substr(pos));
  }
  if (resolve == nullptr || !*resolve || *v > 0xFFFFFFFFull) return std::nullopt;
  return (*resolve)(static_cast<std::uint32_t>(*v));
}

// The wire functions are given a record without the moved-list placeholders, which are held aside
// and merged back under ids of newIntern. For Tags (a placeholder), Owner and Cmd, the middle part
// sees two entries and the result has three. newIntern may have gained names even when this
// returns nullopt.
std::optional<std::string> transcodeRemnant(std::string_view body,
                                            const std::function<std::optional<std::string>(std::uint32_t)>* resolve,
                                            wire::InternTable& newIntern) {
  const wire::Ad::Split sp = wire::Ad(body).SplitBody();
  if (!sp.ok) return std::nullopt;
  struct held {
    std::size_t pos;
    std::string name;
    std::string value;
  };
  std::vector<held> placeholders;
  std::string kept;
  std::uint64_t keptN = 0, pos = 0;
  bool bad = false;
  const bool walked = remnantEntries(sp.body, sp.count, sp.inlineKeys, [&](std::string_view k, std::string_view v) {
    const auto first = static_cast<std::uint8_t>(v[0]);
    if (first == kRemDictRef) {
      bad = true;
      return false;
    }
    if (first == kMovedListRef) {
      auto n = remnantKeyName(k, sp.inlineKeys, resolve);
      if (!n) {
        bad = true;
        return false;
      }
      placeholders.push_back({static_cast<std::size_t>(pos), std::move(*n), std::string(v)});
    } else {
      kept.append(k);
      kept.append(v);
      keptN++;
    }
    pos++;
    return true;
  });
  if (!walked || bad) return std::nullopt;
  std::string rec;
  if (placeholders.empty()) {
    rec.assign(body);
  } else {
    rec.append(sp.head);
    rec.push_back('\0');
    putVarint(rec, keptN);
    rec.append(kept);
  }
  std::string inl;
  std::string_view named = rec;
  if (resolve != nullptr && *resolve) {
    // Views handed out stay valid while the rewrite runs.
    std::deque<std::string> names;
    const wire::Resolver r = [resolve, &names](std::uint32_t id) -> std::pair<std::string_view, bool> {
      auto n = (*resolve)(id);
      if (!n) return {{}, false};
      return {names.emplace_back(std::move(*n)), true};
    };
    if (!wire::AppendInlineFromInternedUnopened(inl, rec, &r)) return std::nullopt;
    named = inl;
  }
  std::string out;
  if (!wire::AppendInternedFromInlineWith(out, named, newIntern)) return std::nullopt;
  if (placeholders.empty()) return out;
  const wire::Ad::Split sp2 = wire::Ad(out).SplitBody();
  // The final count is written as keptN plus the placeholders, so the transcoded record must hold
  // exactly keptN entries.
  if (!sp2.ok || sp2.inlineKeys || sp2.count != keptN) return std::nullopt;
  std::string entries;
  std::size_t next = 0, at = 0;
  const auto putHeld = [&](std::size_t upto) -> bool {
    while (next < placeholders.size() && placeholders[next].pos <= upto) {
      auto [id, ok] = newIntern.InternName(placeholders[next].name);
      if (!ok) return false;
      putVarint(entries, id);
      entries.append(placeholders[next].value);
      next++;
      at++;
    }
    return true;
  };
  bool failed = false;
  const bool rewalked = remnantEntries(sp2.body, sp2.count, false, [&](std::string_view k, std::string_view v) {
    if (!putHeld(at)) {
      failed = true;
      return false;
    }
    entries.append(k);
    entries.append(v);
    at++;
    return true;
  });
  // The last putHeld writes the placeholders still waiting after the final kept entry; for a
  // remnant made of placeholders alone, that is where they are written.
  if (!rewalked || failed || !putHeld(SIZE_MAX) || next != placeholders.size()) return std::nullopt;
  std::string res(sp2.head);
  res.push_back('\0');
  putVarint(res, keptN + placeholders.size());
  res.append(entries);
  return res;
}

// Walks the blocks in order, each taking its n rows off the front of src.offs, and turns the
// bodies into records under newIntern's ids. The source changes as it goes: each finished block
// loses its remnant dictionary, so after a failure src must be dropped.
std::optional<std::vector<colMergeBody>> transcodeBodies(colMergeSource& src, wire::InternTable& newIntern,
                                                         bodyCompressor& comp, bool remnantDicts) {
  std::shared_ptr<const segDictHandle> dict;
  std::function<std::optional<std::string>(std::uint32_t)> resolve;
  if (src.hasDict) {
    dict = src.seg->dict.load();
    if (dict == nullptr) return std::nullopt;
    resolve = [d = dict.get()](std::uint32_t id) -> std::optional<std::string> {
      auto n = d->resolve(id);
      if (!n) return std::nullopt;
      return std::string(*n);
    };
  }
  bodyDecompressor dec(*src.seg, src.codec);
  // Maps an expanded body to its transcoded form. This holds because one source has one resolver
  // and one target table throughout the call; it must not be shared between sources, whose equal
  // bytes may carry different ids.
  std::unordered_map<std::string, std::string> done;
  std::vector<colMergeBody> out;
  out.reserve(src.offs.size());
  std::size_t next = 0;
  std::string region, expanded;
  for (auto& b : src.cs.blocks) {
    if (b == nullptr || b->n < 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(b->n);
    if (n > src.offs.size() - next) return std::nullopt;
    std::string_view reg;
    if (b->remDictN > 0) {
      if (b->codec == nullptr) return std::nullopt;
      region.clear();
      auto r = b->codec->Decompress(region, b->bytes(b->remDictCompS));
      if (!r) return std::nullopt;
      reg = *r;
    }
    std::vector<std::string> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; i++) {
      auto body = dec.raw(src.offs[next + i]);
      if (!body) return std::nullopt;
      std::string_view whole = *body;
      if (b->remDictN > 0) {
        auto ex = expandRemnantWith(*body, reg, b->remDictN, nullptr, expanded);
        if (!ex) return std::nullopt;
        whole = ex->first;
      }
      std::string key(whole);
      auto hit = done.find(key);
      if (hit != done.end()) {
        rows.push_back(hit->second);
        continue;
      }
      auto t = transcodeRemnant(whole, resolve ? &resolve : nullptr, newIntern);
      if (!t) return std::nullopt;
      if (done.size() < kConcatCacheEntries) done.emplace(std::move(key), *t);
      rows.push_back(std::move(*t));
    }
    // The rows have been expanded and no longer refer to the old dictionary, so it goes before a
    // new one may be attached. The rows are compressed after that step, not in the loop above.
    b->remDictN = 0;
    b->setBytes(b->remDictCompS, {});
    if (remnantDicts) attachRemnantDicts({b}, rows, b->codec);
    for (const auto& r : rows) out.push_back(comp.store(r));
    next += n;
  }
  if (next != src.offs.size()) return std::nullopt;
  return out;
}

}  // namespace rovel::collections
