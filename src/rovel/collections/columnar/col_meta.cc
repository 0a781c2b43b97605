// Block metadata: zones, the dictionary table, escape classes, exceptions and
// the absent bitmap, and their lookups.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "rovel/collections/columnar/col_block.h"
#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {

namespace {

// A record's key is its first four bytes. memcpy is used because the table is a view of packed
// bytes that may start at any address. Nothing is bounds-checked here, so i must stay below
// t.size() / size.
std::uint32_t keyAt(std::string_view t, std::size_t i, std::size_t size) {
  std::uint32_t k;
  std::memcpy(&k, t.data() + i * size, 4);
  return k;
}

void putF64(std::string& d, double v) {
  char b[8];
  std::memcpy(b, &v, 8);
  d.append(b, 8);
}

// Equal neighbours count as ordered, and so does a table of no records or one.
bool inOrder(std::string_view t, std::size_t size) {
  for (std::size_t i = 1; i < t.size() / size; i++) {
    if (keyAt(t, i, size) < keyAt(t, i - 1, size)) return false;
  }
  return true;
}

}  // namespace

// Lower-bound search; the table must be sorted by key. Among equal keys it lands on the first.
// With keys 2, 5, 5, 9, key 5 gives {1, true} and key 6 gives {3, false}, 3 being the position
// where it would be inserted.
std::optional<std::pair<int, bool>> searchRecs(std::string_view table, std::size_t size,
                                               std::uint32_t key) {
  std::size_t lo = 0, hi = table.size() / size;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (keyAt(table, mid, size) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const bool found = lo < table.size() / size && keyAt(table, lo, size) == key;
  return std::pair<int, bool>{static_cast<int>(lo), found};
}

// Sorts indexes, then copies whole records, so the data behind a key moves with it. The stable
// sort keeps records of equal key in stored order, so searchRecs still finds the one stored first.
std::string sortedRecs(std::string_view table, std::size_t size) {
  std::vector<std::size_t> idx(table.size() / size);
  for (std::size_t i = 0; i < idx.size(); i++) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return keyAt(table, a, size) < keyAt(table, b, size);
  });
  std::string out;
  out.reserve(idx.size() * size);
  for (auto i : idx) out.append(table.substr(i * size, size));
  return out;
}

// Checks the order of both tables on first use and remembers the outcome in meta. The marker means
// the stored bytes are already in order and need no copy; otherwise both tables are sorted into
// one object, so a single null test covers both. The returned views outlive the local m because
// meta keeps holding the installed copy.
std::pair<std::string_view, std::string_view> columnarBlock::metaTables() const {
  auto m = meta.load(std::memory_order_acquire);
  if (!m) {
    const std::string_view z = bytes(zoneS), d = bytes(strDictS);
    std::shared_ptr<const sortedMeta> want = sortedMetaMarker();
    if (!inOrder(z, 24) || !inOrder(d, 24)) {
      auto sm = std::make_shared<sortedMeta>();
      sm->zones = sortedRecs(z, 24);
      sm->strDict = sortedRecs(d, 24);
      want = std::move(sm);
    }
    std::shared_ptr<const sortedMeta> expect;
    // Whichever first reader wins, every reader returns what was installed.
    if (!meta.compare_exchange_strong(expect, want, std::memory_order_acq_rel)) want = expect;
    m = std::move(want);
  }
  if (m == sortedMetaMarker()) return {bytes(zoneS), bytes(strDictS)};
  return {m->zones, m->strDict};
}

// A record is 24 bytes: field index at 0, Min at 4, Max at 12, escape flag at 20. No result means
// the field's range is unknown, not that the field is empty.
std::optional<blockZone> columnarBlock::zone(int field) const {
  if (field < 0) return std::nullopt;
  const std::string_view t = metaZones();
  auto r = searchRecs(t, 24, static_cast<std::uint32_t>(field));
  if (!r || !r->second) return std::nullopt;
  const char* e = t.data() + 24 * r->first;
  blockZone z;
  std::memcpy(&z.Min, e + 4, 8);
  std::memcpy(&z.Max, e + 12, 8);
  std::uint32_t esc;
  std::memcpy(&esc, e + 20, 4);
  z.escaped = esc != 0;
  return z;
}

std::optional<strDictField> columnarBlock::strDictOf(int field) const {
  if (field < 0 || strDictS.n == 0) return std::nullopt;
  const std::string_view t = metaDict();
  auto r = searchRecs(t, 24, static_cast<std::uint32_t>(field));
  if (!r || !r->second) return std::nullopt;
  const char* e = t.data() + 24 * r->first;
  strDictField f;
  std::memcpy(&f.codeStart, e + 4, 4);
  std::memcpy(&f.codeWidth, e + 8, 4);
  std::memcpy(&f.dictStart, e + 12, 4);
  std::memcpy(&f.count, e + 16, 4);
  std::uint32_t ne;
  std::memcpy(&ne, e + 20, 4);
  f.noEscape = ne != 0;
  return f;
}

std::uint8_t columnarBlock::escClassOf(int field) const {
  const std::string_view c = bytes(escClassS);
  if (field < 0 || static_cast<std::size_t>(field) >= c.size()) return 0;
  return static_cast<std::uint8_t>(c[field]);
}

// Each record is a field index, a row count k and k row numbers, so k = 3 takes 8 + 12 = 20 bytes.
// The walk ends when fn returns false or when the bytes left cannot hold the record.
void columnarBlock::forEachEscExc(const std::function<bool(std::uint32_t, std::string_view)>& fn) const {
  std::string_view s = bytes(escExcS);
  while (s.size() >= 8) {
    std::uint32_t f, k;
    std::memcpy(&f, s.data(), 4);
    std::memcpy(&k, s.data() + 4, 4);
    // Dividing the bytes left, instead of multiplying k by four, keeps a huge k from wrapping
    // around the test.
    if ((s.size() - 8) / 4 < k) return;
    if (!fn(f, s.substr(8, 4ull * k))) return;
    s.remove_prefix(8 + 4ull * k);
  }
}

int columnarBlock::escExcCount() const {
  int c = 0;
  forEachEscExc([&](std::uint32_t, std::string_view) {
    c++;
    return true;
  });
  return c;
}

// Returns {missing, known}. The escape bit itself is not consulted, so the answer is meaningful
// for a row whose bit is set. Class 1 means the escaped cells are missing, class 2 that their
// values are in the row's tail, and class 3 that both occur, with the tail rows listed as
// exceptions. A class 3 field without an exception record stays unknown.
std::pair<bool, bool> columnarBlock::escapeIsMissing(int field, int row) const {
  switch (escClassOf(field)) {
    case 1: return {true, true};
    case 2: return {false, true};
    case 3: {
      std::pair<bool, bool> out{false, false};
      forEachEscExc([&](std::uint32_t f, std::string_view rows) {
        if (f != static_cast<std::uint32_t>(field)) return true;
        auto r = searchRecs(rows, 4, static_cast<std::uint32_t>(row));
        out = {!(r && r->second), true};
        return false;
      });
      return out;
    }
    default: return {false, false};
  }
}

// False also covers a block without a bitmap, so it means "not known to be absent" and not
// "present".
bool columnarBlock::fieldAbsentFromBlock(int field) const {
  const std::string_view a = bytes(escAbsentS);
  if (field < 0 || static_cast<std::size_t>(field) / 8 >= a.size()) return false;
  return escBit(a, static_cast<std::size_t>(field));
}

std::vector<blockZoneEntry> numericZones(const adSchema& s, const colLayout& l,
                                         const std::vector<std::string>& rows) {
  std::vector<blockZoneEntry> out;
  if (rows.empty()) return out;
  std::vector<int> fields(l.hotFields);
  fields.insert(fields.end(), l.coldFields.begin(), l.coldFields.end());
  for (int f : fields) {
    const adField& fd = s.fields[f];
    blockZoneEntry e;
    e.idx = static_cast<std::uint32_t>(f);
    std::size_t count = 0;
    double mn = 0, mx = 0;
    for (const auto& r : rows) {
      if (r.size() < s.escBytes + s.fixedLen) continue;
      // An escaped cell has no usable value in the fixed area, so it marks the zone without
      // touching the bounds: 7, 3 and an escape give Min 3, Max 7 and escaped set.
      if (escBit(std::string_view(r).substr(0, s.escBytes), f)) {
        e.z.escaped = true;
        continue;
      }
      const char* p = r.data() + s.escBytes + fd.off;
      double v;
      if (fd.kind == kFieldReal) {
        std::memcpy(&v, p, 8);
      } else {
        v = static_cast<double>(loadCell(p, fd.width, fd.isUnsigned));
      }
      if (count == 0 || v < mn) mn = v;
      if (count == 0 || v > mx) mx = v;
      count++;
    }
    // With no value seen, infinite bounds keep the zone from excluding anything.
    if (count == 0) {
      e.z.escaped = true;
      mn = -std::numeric_limits<double>::infinity();
      mx = std::numeric_limits<double>::infinity();
    }
    e.z.Min = mn;
    e.z.Max = mx;
    out.push_back(e);
  }
  // Fields were visited hot first, then cold; lookups by searchRecs need them by index.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.idx < b.idx; });
  return out;
}

// The flag byte and its three zero bytes fill the record to 4 + 8 + 8 + 4 = 24 bytes, and zone()
// reads those last four as one word.
std::string encodeZones(const std::vector<blockZoneEntry>& e) {
  std::string out;
  for (const auto& z : e) {
    appendU32(out, z.idx);
    putF64(out, z.z.Min);
    putF64(out, z.z.Max);
    out.push_back(z.z.escaped ? 1 : 0);
    out.append(3, '\0');
  }
  return out;
}

// Sorts each field's escaped cells into missing ones and ones whose value sits in the row's tail.
// A row is escape bits, fixed area, the unescaped strings with their lengths, then pairs of id and
// node. The strings must be stepped over to find where the tail starts.
escClasses classifyEscapes(const adSchema& s, const std::vector<std::string>& rows,
                           const std::unordered_map<std::uint32_t, int>* fieldMap) {
  escClasses out;
  const std::size_t F = s.fields.size();
  if (F == 0) return out;
  std::vector<char> present(F), missing(F), inTail(F);
  std::vector<std::vector<std::uint32_t>> exc(F);
  std::vector<char> tailSet(F);
  for (std::size_t r = 0; r < rows.size(); r++) {
    const std::string_view row = rows[r];
    if (row.size() < s.escBytes) continue;
    const std::string_view esc = row.substr(0, s.escBytes);
    std::fill(tailSet.begin(), tailSet.end(), 0);
    // The remainder: past the fixed area and the string area.
    std::size_t pos = s.escBytes + s.fixedLen;
    bool ok = pos <= row.size();
    for (std::size_t f = 0; ok && f < F; f++) {
      if (s.fields[f].kind != kFieldString || escBit(esc, f)) continue;
      std::uint64_t len;
      if (!wire::internal::ReadUvarint(row, &pos, &len) || len > row.size() - pos) {
        ok = false;
        break;
      }
      pos += len;
    }
    while (ok && pos < row.size()) {
      std::uint64_t id;
      if (!wire::internal::ReadUvarint(row, &pos, &id)) break;
      auto len = wire::NodeLenKeyed(row.substr(pos), false);
      if (!len) break;
      pos += *len;
      int f = -1;
      if (fieldMap) {
        // The range test comes before the cast, which would otherwise turn id 0x100000005 into 5
        // and match the wrong field.
        auto it = id <= 0xFFFFFFFFu ? fieldMap->find(static_cast<std::uint32_t>(id)) : fieldMap->end();
        if (it != fieldMap->end()) f = it->second;
      } else if (id <= 0xFFFFFFFFu) {
        f = s.byID(static_cast<std::uint32_t>(id));
      }
      if (f >= 0 && static_cast<std::size_t>(f) < F) tailSet[f] = 1;
    }
    for (std::size_t f = 0; f < F; f++) {
      if (!escBit(esc, f)) {
        present[f] = 1;
      } else if (tailSet[f]) {
        inTail[f] = 1;
        exc[f].push_back(static_cast<std::uint32_t>(r));
      } else {
        missing[f] = 1;
      }
    }
  }
  out.classes.resize(F);
  bool anyAbsent = false;
  std::string absent((F + 7) / 8, '\0');
  for (std::size_t f = 0; f < F; f++) {
    std::uint8_t c = 0;
    // Only a mixed field needs its rows listed. If rows 1, 4 and 6 are escaped and only row 4 has
    // a tail value, the class is 3 with exception list [4]. Rows were pushed in ascending order,
    // which the search in escapeIsMissing relies on.
    if (missing[f] && inTail[f]) {
      c = 3;
      out.exceptions.emplace_back(static_cast<std::uint32_t>(f), std::move(exc[f]));
    } else if (missing[f]) {
      c = 1;
    } else if (inTail[f]) {
      c = 2;
    }
    out.classes[f] = static_cast<char>(c);
    // The bit is set when no counted row has the field, in place or in the tail. Field 10 is bit 2
    // of byte 1.
    if (!rows.empty() && missing[f] && !present[f] && !inTail[f]) {
      absent[f / 8] |= static_cast<char>(1u << (f % 8));
      anyAbsent = true;
    }
  }
  if (anyAbsent) out.absent = std::move(absent);
  return out;
}

std::string encodeEscExc(const escClasses& c) {
  std::string out;
  for (const auto& [f, rows] : c.exceptions) {
    appendU32(out, f);
    appendU32(out, static_cast<std::uint32_t>(rows.size()));
    for (auto r : rows) appendU32(out, r);
  }
  return out;
}

}  // namespace rovel::collections
