/*
 * Places typed fields in fixed slots, encodes records into rows against that layout and reads the
 * rows back. A row carries no description of itself: the encoder, the splitter and the decoder all
 * walk the schema's fields in the same order and skip escaped ones, so a row must be read with the
 * layout that wrote it. Whatever finds no slot travels in the remainder, which keeps the value
 * node unchanged. The registry at the end maps equal layouts to one shared object through a text
 * key.
 */
#include "rovel/collections/columnar/ad_schema.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/internal/cursor.h"

namespace rovel::collections {

// Binary search over byIDSorted, which layoutStoredSchema fills; a schema built by hand without
// that index finds nothing.
int adSchema::byID(std::uint32_t id) const {
  auto it = std::lower_bound(byIDSorted.begin(), byIDSorted.end(), id,
                             [](const auto& e, std::uint32_t v) { return e.first < v; });
  if (it == byIDSorted.end() || it->first != id) return -1;
  return static_cast<int>(it->second);
}

// Two booleans, a 2-byte integer and a real give boolBytes 1, the integer at offset 1, the real at
// offset 3, fixedLen 11 and escBytes 1. Slots are packed without alignment, so they must be read
// and written bytewise.
adSchema layoutStoredSchema(std::vector<adField> fields) {
  adSchema s;
  std::uint32_t bools = 0;
  for (auto& f : fields) {
    if (f.kind == kFieldBool) f.boolBit = bools++;
  }
  s.boolBytes = (bools + 7) / 8;
  std::uint32_t off = s.boolBytes;
  for (auto& f : fields) {
    // Members that a kind does not use are zeroed here and below, because sameContent compares
    // whole fields and leftover input values would make equal layouts differ.
    f.off = 0;
    if (f.kind == kFieldInt || f.kind == kFieldReal) {
      if (f.kind == kFieldReal) f.width = 8;
      f.off = off;
      off += f.width;
    }
    if (f.kind != kFieldBool) f.boolBit = 0;
  }
  s.fixedLen = off;
  s.escBytes = static_cast<std::uint32_t>((fields.size() + 7) / 8);
  s.fields = std::move(fields);
  for (std::uint32_t i = 0; i < s.fields.size(); i++) s.byIDSorted.emplace_back(s.fields[i].id, i);
  // The first field of an id wins, as the fitter fills the first it finds.
  std::stable_sort(s.byIDSorted.begin(), s.byIDSorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  s.byIDSorted.erase(std::unique(s.byIDSorted.begin(), s.byIDSorted.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     s.byIDSorted.end());
  return s;
}

// Field indexes follow the sorted order, not the caller's. The sort is stable, so fields equal in
// kind, width and id keep their input order.
adSchema layoutSchema(std::vector<adField> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const adField& a, const adField& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.width != b.width) return a.width < b.width;
    return a.id < b.id;
  });
  return layoutStoredSchema(std::move(fields));
}

// One byte holds 0 to 255 unsigned and -128 to 127 signed. Width 8 is answered first, since
// shifting a 64-bit one by 64 bits would be undefined.
bool intFitsWidth(std::int64_t v, int width, bool isUnsigned) {
  if (width >= 8) return !isUnsigned || v >= 0;
  const int bits = width * 8;
  if (isUnsigned) return v >= 0 && static_cast<std::uint64_t>(v) < (std::uint64_t{1} << bits);
  const std::int64_t lim = std::int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}

// For 1, 2 and 300 with frac 0.6, one byte fits two values, and 2 >= 1.8 gives {1, true}; with
// frac 0.9 the answer is {2, true}. A single negative value makes the slot signed for all. An
// empty input falls through to {8, false}.
std::pair<int, bool> chooseIntWidth(const std::vector<std::int64_t>& vals, double frac) {
  bool neg = false;
  for (auto v : vals) neg = neg || v < 0;
  const bool uns = !neg;
  for (int w : {1, 2, 4, 6}) {
    std::size_t fit = 0;
    for (auto v : vals) fit += intFitsWidth(v, w, uns);
    if (!vals.empty() && static_cast<double>(fit) >= frac * static_cast<double>(vals.size()))
      return {w, uns};
  }
  return {8, false};
}

void putIntLE(char* p, std::uint64_t v, int width) {
  for (int i = 0; i < width; i++) p[i] = static_cast<char>(v >> (8 * i));
}

std::int64_t readIntLE(const char* p, int width, bool isUnsigned) {
  std::uint64_t v = 0;
  // The cast to an unsigned byte keeps a char of 0x80 or more from spreading its sign over the
  // higher bytes.
  for (int i = 0; i < width && i < 8; i++) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
  if (!isUnsigned && width > 0 && width < 8) {
    // Moves the slot's top bit to bit 63 and shifts back arithmetically: the single byte 0xFF is
    // shifted by 56 and comes back as -1.
    const int sh = 64 - width * 8;
    return static_cast<std::int64_t>(v << sh) >> sh;
  }
  return static_cast<std::int64_t>(v);
}

// Walks the record once, filling slots in place and gathering the rest aside, then appends strings
// and remainder. Fields are looked up by the record's own id; toLocal changes only the ids written
// to the remainder. The collected views point into record, which must stay unchanged until the
// call returns.
bool encodeExceptLocal(const adSchema& s, std::string_view record, const idSet& exclude,
                       const idMap& toLocal, std::string& dst) {
  // The row is appended, so all its positions count from start, and a failed walk can cut dst back
  // to this length.
  const std::size_t start = dst.size();
  const std::size_t head = s.escBytes + s.fixedLen;
  dst.resize(start + head);
  std::memset(dst.data() + start, 0, head);
  // Every field starts escaped; a fitting value clears its bit.
  for (std::size_t f = 0; f < s.fields.size(); f++) dst[start + f / 8] |= static_cast<char>(1u << (f % 8));
  std::vector<std::string_view> strs(s.fields.size());
  // Per field: whether the record named it already, and the node its slot
  // holds (empty when escaped).
  std::vector<char> seen(s.fields.size());
  std::vector<std::string_view> fitted(s.fields.size());
  // Kept apart because the string area must come first and is complete only after the walk.
  std::string rem;
  const auto toRem = [&](std::uint32_t id, std::string_view node) {
    std::uint32_t out = id;
    if (toLocal) {
      if (auto m = toLocal(id)) out = *m;
    }
    wire::internal::AppendUvarint(rem, out);
    rem.append(node);
  };
  bool ok = wire::Ad(record).ForEach([&](std::uint32_t id, std::string_view node) {
    if (exclude && exclude(id)) return true;
    const int f = s.byID(id);
    // The test is on seen, not on fitted, so a second entry goes to the remainder even if the
    // first did not fit. With 5 and then 7 for an integer field, 5 is moved out of its slot, 7 is
    // added below, and the slot stays escaped for later entries.
    if (f >= 0 && seen[f]) {
      // A name given twice: a lookup finds the last entry, so the field
      // leaves its slot and every entry goes to the remainder in order.
      if (!fitted[f].empty()) {
        const adField& fd = s.fields[f];
        char* fixed = dst.data() + start + s.escBytes;
        dst[start + f / 8] |= static_cast<char>(1u << (f % 8));
        // Wiping the slot leaves the same bytes as if the value had never been fitted.
        if (fd.kind == kFieldBool) fixed[fd.boolBit / 8] &= static_cast<char>(~(1u << (fd.boolBit % 8)));
        if (fd.kind == kFieldInt || fd.kind == kFieldReal) std::memset(fixed + fd.off, 0, fd.width);
        strs[f] = {};
        toRem(id, fitted[f]);
        fitted[f] = {};
      }
    } else if (f >= 0) {
      seen[f] = 1;
      const adField& fd = s.fields[f];
      auto lit = wire::LiteralValue(node);
      bool fits = false;
      char* fixed = dst.data() + start + s.escBytes;
      // Kinds must match exactly, with no conversion: an integer given for a real field goes to
      // the remainder and so is read back as an integer.
      if (lit) {
        switch (fd.kind) {
          case kFieldBool:
            if (lit->Kind == wire::kLitBool) {
              fits = true;
              if (lit->Bool) fixed[fd.boolBit / 8] |= static_cast<char>(1u << (fd.boolBit % 8));
            }
            break;
          case kFieldInt:
            if (lit->Kind == wire::kLitInt && intFitsWidth(lit->Int, fd.width, fd.isUnsigned)) {
              fits = true;
              putIntLE(fixed + fd.off, static_cast<std::uint64_t>(lit->Int), fd.width);
            }
            break;
          case kFieldReal:
            if (lit->Kind == wire::kLitReal && !std::isnan(lit->Real)) {
              fits = true;
              std::uint64_t bits;
              std::memcpy(&bits, &lit->Real, 8);
              putIntLE(fixed + fd.off, bits, 8);
            }
            break;
          case kFieldString:
            if (lit->Kind == wire::kLitString) {
              if (auto sv = wire::StringLiteralValue(node)) {
                fits = true;
                strs[f] = *sv;
              }
            }
            break;
          default:
            break;
        }
      }
      if (fits) {
        dst[start + f / 8] &= static_cast<char>(~(1u << (f % 8)));
        fitted[f] = node;
        return true;
      }
    }
    toRem(id, node);
    return true;
  });
  if (!ok) {
    dst.resize(start);
    return false;
  }
  // Strings are written in field order, whatever order the record had. An empty string still
  // writes its zero length, because readers expect a length for each unescaped string field.
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (s.fields[f].kind != kFieldString ||
        escBit(std::string_view(dst.data() + start, s.escBytes), f))
      continue;
    wire::internal::AppendUvarint(dst, strs[f].size());
    dst.append(strs[f]);
  }
  dst.append(rem);
  return true;
}

// The parts are views into row and live no longer than its bytes. Remainder entries are not parsed
// here, so success says nothing about them.
std::optional<splitRow> splitRecord(const adSchema& s, std::string_view row) {
  const std::size_t head = s.escBytes + s.fixedLen;
  if (row.size() < head) return std::nullopt;
  const std::string_view esc = row.substr(0, s.escBytes);
  std::size_t pos = head;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (s.fields[f].kind != kFieldString || escBit(esc, f)) continue;
    std::uint64_t n;
    // Comparing n with the bytes left avoids the sum pos + n, which a huge length could wrap.
    if (!wire::internal::ReadUvarint(row, &pos, &n) || n > row.size() - pos) return std::nullopt;
    pos += n;
  }
  return splitRow{row.substr(0, head), row.substr(head, pos - head), row.substr(pos)};
}

// Field nodes are rebuilt in one reused buffer, so a visitor must copy what it wants to keep. A
// false result can come after some entries were already visited. Field ids come from the schema,
// while remainder ids are passed as stored, possibly mapped by the encoder's toLocal; fromTail
// tells the two apart.
bool forEachKeyed(const adSchema& s, std::string_view row, const keyedVisitor& visit) {
  const std::size_t head = std::size_t{s.escBytes} + s.fixedLen;
  if (row.size() < head) return false;
  const std::string_view esc = row.substr(0, s.escBytes);
  const char* fixed = row.data() + s.escBytes;
  std::size_t pos = head;
  std::string node;
  for (std::size_t f = 0; f < s.fields.size(); f++) {
    if (escBit(esc, f)) continue;
    const adField& fd = s.fields[f];
    node.clear();
    switch (fd.kind) {
      case kFieldBool: {
        if (fd.boolBit / 8 >= s.boolBytes) return false;
        const bool on = (static_cast<unsigned char>(fixed[fd.boolBit / 8]) >> (fd.boolBit % 8)) & 1;
        node.push_back(static_cast<char>(on ? wire::TagTrue : wire::TagFalse));
        break;
      }
      case kFieldInt: {
        if (std::uint64_t{fd.off} + fd.width > s.fixedLen) return false;
        const std::int64_t v = readIntLE(fixed + fd.off, fd.width, fd.isUnsigned);
        node.push_back(static_cast<char>(wire::TagInt));
        // Zigzag puts the sign in the lowest bit so that small negatives stay short: 3 becomes 6
        // and -3 becomes 5.
        wire::internal::AppendUvarint(node, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
        break;
      }
      case kFieldReal:
        if (std::uint64_t{fd.off} + 8 > s.fixedLen) return false;
        node.push_back(static_cast<char>(wire::TagReal));
        // The slot already holds the little-endian bit pattern, so its bytes are copied as they
        // are.
        node.append(fixed + fd.off, 8);
        break;
      case kFieldString: {
        std::uint64_t n;
        if (!wire::internal::ReadUvarint(row, &pos, &n) || n > row.size() - pos) return false;
        // The length is written again in canonical form, whatever the row held.
        node.push_back(static_cast<char>(wire::TagString));
        wire::internal::AppendUvarint(node, n);
        node.append(row.substr(pos, n));
        pos += n;
        break;
      }
      default:
        return false;
    }
    if (!visit(fd.id, node, false)) return true;
  }
  while (pos < row.size()) {
    std::uint64_t id;
    if (!wire::internal::ReadUvarint(row, &pos, &id) || id > 0xFFFFFFFFu) return false;
    // An entry stores no length of its own; the node has to be measured to find where the next id
    // starts.
    auto len = wire::NodeLenKeyed(row.substr(pos), false);
    if (!len || *len > row.size() - pos) return false;
    const std::string_view n = row.substr(pos, *len);
    pos += *len;
    if (!visit(static_cast<std::uint32_t>(id), n, true)) return true;
  }
  return true;
}

// Id 37 as an unsigned 2-byte integer gives "11:2:2u;". Offsets and boolean bits are left out
// because the layout derives them from the order, kinds and widths. A 32-bit id needs at most 7
// digits in base 36, so the digit buffer suffices.
std::string schemaCanonKey(const adSchema& s) {
  std::string key;
  key.reserve(12 * s.fields.size());
  char digits[8];
  for (const adField& f : s.fields) {
    std::uint32_t v = f.id;
    int n = 0;
    do {
      const std::uint32_t d = v % 36;
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
      v /= 36;
    } while (v != 0);
    while (n > 0) key.push_back(digits[--n]);
    key.push_back(':');
    key += std::to_string(f.kind);
    key.push_back(':');
    key += std::to_string(f.width);
    if (f.isUnsigned) key.push_back('u');
    key.push_back(';');
  }
  return key;
}

void canonSchemaSet::adopt(schemaRef s) {
  if (s == nullptr || s->fields.empty()) return;
  std::string key = schemaCanonKey(*s);
  std::lock_guard l(mu_);
  // Clearing drops only the registry's references; blocks keep their schemas alive. A later canon
  // call may then return another object for the same layout, so different pointers do not prove
  // different layouts.
  if (m_.size() >= kMaxLayouts) m_.clear();
  m_[std::move(key)] = std::move(s);
}

schemaRef canonSchemaSet::canon(schemaRef s) {
  if (s == nullptr || s->fields.empty()) return s;
  std::string key = schemaCanonKey(*s);
  std::lock_guard l(mu_);
  // The lookup comes before the size check, so a full registry still serves the layouts it knows.
  if (auto it = m_.find(key); it != m_.end()) return it->second;
  if (m_.size() >= kMaxLayouts) m_.clear();
  m_.emplace(std::move(key), s);
  return s;
}

std::size_t canonSchemaSet::size() const {
  std::lock_guard l(mu_);
  return m_.size();
}

}  // namespace rovel::collections
