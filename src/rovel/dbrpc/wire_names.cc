/*
 * Converts the rows of one stream between inline and interned form while keeping the name tables
 * of both ends in step. On the sending side encode adds a row's new names provisionally, accept
 * makes them part of the frame, and appendTrailer writes the names accepted since the previous
 * trailer. On the reading side frameRows takes in the trailer first, so that row can then expand
 * each index through resolve_. Both tables start from the same seed and grow in trailer order, so
 * a name's index is its position in names_ at either end.
 */
#include "rovel/dbrpc/wire_names.h"

#include <fmt/core.h>

#include <unordered_set>

#include "rovel/collections/wire/format.h"
#include "rovel/collections/wire/transcode.h"
#include "rovel/dbrpc/client/client.h"

namespace rovel::dbrpc {

std::vector<std::string> wireNameSeed(std::span<const std::string> projection) {
  std::vector<std::string> out;
  // The views point into projection, whose strings stay put; views into out would dangle when the
  // vector grows.
  std::unordered_set<std::string_view> seen;
  seen.reserve(projection.size());
  for (const auto& n : projection) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

WireNameEnc::WireNameEnc(std::span<const std::string> seed) {
  ids_.reserve(seed.size() + 64);
  scratch_.reserve(4096);
  for (const auto& n : seed) {
    if (ids_.contains(n)) continue;
    add(n);
  }
  // From here on sent_ <= accepted_ <= names_.size() holds. Seed names count as already sent, so
  // no trailer lists them.
  seed_ = sent_ = accepted_ = names_.size();
}

void WireNameEnc::add(std::string_view name) {
  const auto idx = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(names_.back(), idx);
}

std::pair<uint32_t, bool> WireNameEnc::lookup(std::string_view name) {
  if (auto it = ids_.find(name); it != ids_.end()) return {it->second, true};
  if (!full_ && names_.size() - seed_ < kEncMaxNames && nameBytes_ + name.size() <= kEncMaxNameBytes) {
    const auto idx = static_cast<uint32_t>(names_.size());
    add(name);
    nameBytes_ += name.size();
    return {idx, true};
  }
  // Stays set even if a rollback frees room later. Names already in ids_ are still found, since
  // the search above comes before the limits.
  full_ = true;
  return {0, false};
}

std::pair<uint32_t, bool> WireNameEnc::InternName(std::string_view name) {
  // Rows of one stream tend to repeat their names in order, so the index given last time at this
  // position is tried before hashing. The size test rejects predictions left behind by a rollback.
  if (pos_ < pred_.size() && pred_[pos_] < names_.size() && names_[pred_[pos_]] == name) {
    return {pred_[pos_++], true};
  }
  auto got = lookup(name);
  if (!got.second) return got;
  if (pos_ < pred_.size()) {
    pred_[pos_] = got.first;
  } else {
    pred_.push_back(got.first);
  }
  ++pos_;
  return got;
}

size_t WireNameEnc::newBytes() const {
  size_t n = 0;
  // Each name costs a four-byte length plus its bytes: Zed and qq take 7 + 6 = 13.
  for (size_t i = accepted_; i < names_.size(); ++i) n += 4 + names_[i].size();
  return n;
}

void WireNameEnc::rollback() {
  for (size_t i = accepted_; i < names_.size(); ++i) {
    ids_.erase(names_[i]);
    nameBytes_ -= names_[i].size();
  }
  names_.resize(accepted_);
}

WireNameEnc::Encoded WireNameEnc::encode(std::string_view row, size_t budget, size_t overhead) {
  pos_ = 0;
  scratch_.clear();
  if (wire::AppendInternedFromInlineWith(scratch_, row, *this)) {
    const size_t s = newBytes();
    // Interned only where it pays: the row fits a frame on its own, or it is
    // shorter with its new names than inline.
    if (budget >= overhead + scratch_.size() + s + 4 || scratch_.size() + s < row.size()) {
      return {scratch_, s + pending_ + 4};
    }
  }
  // Names this row added must go, because the row travels inline and the decoder would otherwise
  // miss indexes that later rows use.
  rollback();
  return {row, pending_ + 4};
}

void WireNameEnc::accept() {
  pending_ += newBytes();
  accepted_ = names_.size();
}

void WireNameEnc::appendTrailer(std::string& frame) {
  putU32(frame, static_cast<uint32_t>(accepted_ - sent_));
  for (size_t i = sent_; i < accepted_; ++i) putStr(frame, names_[i]);
  sent_ = accepted_;
  pending_ = 0;
}

WireNameDec::WireNameDec(std::span<const std::string> seed) {
  names_ = wireNameSeed(seed);
  names_.reserve(names_.size() + 8);
  seed_ = names_.size();
  resolve_ = [this](uint32_t i) -> std::pair<std::string_view, bool> {
    if (i < names_.size()) return {names_[i], true};
    return {{}, false};
  };
}

base::Result<reader> WireNameDec::frameRows(reader& r, uint32_t count) {
  // A copy taken at the first row; r itself moves on past the rows and the trailer.
  reader rows = r;
  // Every row takes at least its four length bytes.
  if (count > r.remaining() / 4) return std::unexpected(ErrWireNames);
  for (uint32_t i = 0; i < count && !r.failed(); ++i) (void)r.strView();
  VELMAR_TRY(readNames(r));
  return rows;
}

base::Status WireNameDec::readNames(reader& r) {
  const int32_t n = r.i32();
  // Checked before anything is added: with 8 bytes left, a count of 3 is refused because three
  // names need at least 12.
  if (r.failed() || n < 0 || static_cast<size_t>(n) > r.remaining() / 4 ||
      names_.size() - seed_ + static_cast<size_t>(n) > kDecMaxNames) {
    return std::unexpected(ErrWireNames);
  }
  for (int32_t i = 0; i < n; ++i) {
    std::string_view name = r.strView();
    if (r.failed()) return std::unexpected(ErrWireNames);
    nameBytes_ += name.size();
    if (nameBytes_ > kDecMaxNameBytes) return std::unexpected(ErrWireNames);
    names_.emplace_back(name);
  }
  return {};
}

base::Result<std::string_view> WireNameDec::row(std::string_view bytes) {
  if (bytes.size() < 3 || static_cast<uint8_t>(bytes[0]) != wire::kMagic ||
      static_cast<uint8_t>(bytes[1]) != wire::kVersion || (static_cast<uint8_t>(bytes[2]) & wire::FlagInlineNames)) {
    return bytes;
  }
  buf_.clear();
  if (!wire::AppendInlineFromInternedUnopened(buf_, bytes, &resolve_)) {
    return std::unexpected(base::Error::WithCauses(
        fmt::format("{}: a row did not re-inline against the stream's {} names", ErrWireNames.message(),
                    names_.size()),
        {ErrWireNames}));
  }
  return std::string_view(buf_);
}

base::Result<reader> frameRows(WireNameDec* dec, reader& r, uint32_t count) {
  // Here r is copied and not advanced, unlike the decoder's version, which leaves r behind the
  // trailer.
  if (!dec) return r;
  return dec->frameRows(r, count);
}

bool wireNamesWanted(const Client& c) { return c.SupportsNewer("wirenames"); }

}  // namespace rovel::dbrpc
