/*
 * Writes join requests into a frame and reads them back. appendJoinPlan and readJoinRequest mirror
 * each other: the fields carry no tags, so both must keep the same order and widths and be given
 * the same layout. The layout chooses between one right side and a chain of steps and says whether
 * band lists are present; joinLayoutOf derives it from a spec. Reading relies on a reader that
 * stays failed after its first error, so several reads can share one later check of failed().
 */
#include "rovel/dbrpc/join_codec.h"

namespace rovel::dbrpc {

namespace {

void putStrs(std::string& buf, const std::vector<std::string>& list) {
  putI32(buf, static_cast<int32_t>(list.size()));
  for (const auto& s : list) putStr(buf, s);
}

void putEqui(std::string& buf, const std::vector<db::JoinEqui>& equi) {
  putI32(buf, static_cast<int32_t>(equi.size()));
  for (const auto& e : equi) {
    putStr(buf, e.Left);
    putStr(buf, e.Right);
  }
}

// Keeps the low 32 bits. -1 goes out as ffffffff, and i32 on the reading side turns it back into
// -1; a value that fits a signed 32-bit number comes back unchanged.
void putLow32(std::string& buf, int64_t v) { putU32(buf, static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// A list count: 0 or less is an empty list. A count the bytes left cannot
// hold (at least per bytes an entry) fails the reader.
size_t listCount(reader& r, size_t per) {
  const int32_t n = r.i32();
  if (r.failed() || n <= 0) return 0;
  // Dividing avoids an overflow in n * per. With 12 bytes left and 4 an entry, 3 entries can fit,
  // so a count of 4 fails here, before the caller reserves memory for it.
  if (static_cast<size_t>(n) > r.remaining() / per) {
    // Nothing after it can be read either: leave the reader failed.
    r = reader();
    (void)r.u8();
    return 0;
  }
  return static_cast<size_t>(n);
}

std::vector<std::string> readStrs(reader& r) {
  std::vector<std::string> out;
  // The shortest string is its 4-byte length with nothing behind it.
  const size_t n = listCount(r, 4);
  out.reserve(n);
  // A read that fails still adds its empty string, so the list counts only once the caller has
  // checked r.failed().
  for (size_t i = 0; i < n && !r.failed(); ++i) out.push_back(r.str());
  return out;
}

std::vector<db::JoinEqui> readJoinEqui(reader& r) {
  std::vector<db::JoinEqui> out;
  const size_t n = listCount(r, 8);
  out.reserve(n);
  for (size_t i = 0; i < n && !r.failed(); ++i) {
    db::JoinEqui e;
    e.Left = r.str();
    e.Right = r.str();
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<db::JoinBand>> readJoinBands(reader& r) {
  const uint32_t n = r.u32();
  // nullopt means a bad list; a count of 0 gives an empty vector.
  if (r.failed() || n > kMaxJoinBands) return std::nullopt;
  std::vector<db::JoinBand> out;
  for (uint32_t i = 0; i < n; ++i) {
    db::JoinBand b;
    b.Attr = r.str();
    b.Lo = r.str();
    b.Hi = r.str();
    const uint8_t flags = r.u8();
    // Two bits are in use: 1 opens the low end, 2 the high end, 3 both. From 4 on the byte is
    // refused.
    if (r.failed() || flags > 3) return std::nullopt;
    b.LoOpen = (flags & 1) != 0;
    b.HiOpen = (flags & 2) != 0;
    out.push_back(std::move(b));
  }
  return out;
}

db::JoinSide readJoinSide(reader& r) {
  db::JoinSide s;
  s.Table = r.str();
  s.Alias = r.str();
  s.Constraint = r.str();
  std::vector<std::string> project = readStrs(r);
  // An unset projection and an empty one both go out as count 0, so both come back unset.
  if (!project.empty()) s.Project = std::move(project);
  return s;
}

}  // namespace

void putJoinSide(std::string& buf, const db::JoinSide& side) {
  putStr(buf, side.Table);
  putStr(buf, side.Alias);
  putStr(buf, side.Constraint);
  putStrs(buf, side.Project ? *side.Project : std::vector<std::string>{});
}

void putJoinBands(std::string& buf, const std::vector<db::JoinBand>& bands) {
  putI32(buf, static_cast<int32_t>(bands.size()));
  for (const auto& b : bands) {
    putStr(buf, b.Attr);
    putStr(buf, b.Lo);
    putStr(buf, b.Hi);
    putU8(buf, static_cast<uint8_t>((b.LoOpen ? 1 : 0) | (b.HiOpen ? 2 : 0)));
  }
}

// Parts the layout does not name are left out without notice: a spec with bands needs the bands
// bit, one with Steps the chain bit.
void appendJoinPlan(std::string& buf, uint8_t layout, const JoinRequest& req) {
  const db::JoinSpec& s = req.Spec;
  putU8(buf, static_cast<uint8_t>(s.Kind));
  putLow32(buf, s.Limit);
  putLow32(buf, req.Limits.MaxHashRows);
  putLow32(buf, req.Limits.MaxPairs);
  putLow32(buf, req.Limits.MaxRows);
  putJoinSide(buf, s.Left);
  const bool bands = (layout & kJoinLayoutBands) != 0;
  if ((layout & kJoinLayoutChain) == 0) {
    putJoinSide(buf, s.Right);
    putStrs(buf, s.Cond);
    putStrs(buf, s.Post);
    putEqui(buf, s.Equi);
    if (bands) putJoinBands(buf, s.Band);
    return;
  }
  // In a chain Post goes before the steps, and the spec's own Right, Cond, Equi and Band are not
  // sent.
  putStrs(buf, s.Post);
  putI32(buf, static_cast<int32_t>(s.Steps.size()));
  for (const auto& st : s.Steps) {
    putU8(buf, static_cast<uint8_t>(st.Kind));
    putJoinSide(buf, st.Side);
    putStrs(buf, st.Cond);
    putEqui(buf, st.Equi);
    if (bands) putJoinBands(buf, st.Band);
  }
}

std::optional<JoinRequest> readJoinRequest(reader& r, uint8_t layout) {
  JoinRequest out;
  db::JoinSpec& s = out.Spec;
  s.Kind = static_cast<db::JoinKind>(r.u8());
  s.Limit = r.i32();
  out.Limits.MaxHashRows = r.i32();
  out.Limits.MaxPairs = r.i32();
  out.Limits.MaxRows = r.i32();
  s.Left = readJoinSide(r);
  const bool bands = (layout & kJoinLayoutBands) != 0;
  if ((layout & kJoinLayoutChain) != 0) {
    s.Kind = db::JoinInner;  // a chain's kinds are its steps'
    s.Post = readStrs(r);
    const int32_t n = r.i32();
    // A chain has at least one step, in keeping with joinLayoutOf, which sets the chain bit just
    // for a spec with Steps.
    if (r.failed() || n < 1 || n > kMaxJoinSteps) return std::nullopt;
    for (int32_t i = 0; i < n; ++i) {
      db::JoinStep st;
      st.Kind = static_cast<db::JoinKind>(r.u8());
      st.Side = readJoinSide(r);
      st.Cond = readStrs(r);
      st.Equi = readJoinEqui(r);
      if (bands) {
        auto b = readJoinBands(r);
        if (!b) return std::nullopt;
        st.Band = std::move(*b);
      }
      // Checked in each round, so that a short frame ends the loop and adds no empty steps.
      if (r.failed()) return std::nullopt;
      s.Steps.push_back(std::move(st));
    }
  } else {
    s.Right = readJoinSide(r);
    s.Cond = readStrs(r);
    s.Post = readStrs(r);
    s.Equi = readJoinEqui(r);
    if (bands) {
      auto b = readJoinBands(r);
      if (!b) return std::nullopt;
      s.Band = std::move(*b);
    }
  }
  if (r.failed()) return std::nullopt;
  return out;
}

bool joinHasBands(const db::JoinSpec& spec) {
  if (!spec.Band.empty()) return true;
  for (const auto& st : spec.Steps)
    if (!st.Band.empty()) return true;
  return false;
}

uint8_t joinLayoutOf(const db::JoinSpec& spec) {
  // A spec with two steps, one of them banded, gets both bits; the other step then sends a band
  // count of 0.
  return static_cast<uint8_t>((spec.Steps.empty() ? 0 : kJoinLayoutChain) | (joinHasBands(spec) ? kJoinLayoutBands : 0));
}

}  // namespace rovel::dbrpc
