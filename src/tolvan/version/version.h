// The version of a peer, read from the version text it sends during the
// handshake ("$VelmarVersion: 25.4.1 2026-01-02 build pkg $").
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace tolvan::version {

struct VelmarVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // Major greater, or equal with Minor greater, or both equal with Patch >= other's.
  bool AtLeast(const VelmarVersion& other) const;
  friend bool operator==(const VelmarVersion&, const VelmarVersion&) = default;
};

// The first field (split at blanks, tabs, "$" and ":") whose dot-separated parts
// begin with two decimal integers; the third part, when not a number, gives 0.
// (0,0,0) and false when no field qualifies.
std::pair<VelmarVersion, bool> Parse(std::string_view text);

}  // namespace tolvan::version
