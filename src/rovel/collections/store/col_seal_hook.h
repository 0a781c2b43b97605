// The seal hook of the columnar mode. The store below does not convert
// segments itself: after every write that may have sealed a segment it calls
// the hook that the columnarization library registers when it is loaded, and
// it stops that library's drain first when it closes (and forgets it when
// the store is destroyed). Without a registered
// hook both calls do nothing.
#pragma once

#include <string>

namespace rovel::collections {

class Collection;
class Segment;

struct colSealHooks {
  void (*atSeal)(Collection&) = nullptr;  // never waits for a conversion
  void (*stop)(Collection&) = nullptr;    // returns once no conversion of c runs
  void (*forget)(Collection&) = nullptr;  // stop, and c is going away
  // The column section for a sidecar of seg (empty for none).
  std::string (*colBlob)(Collection&, const Segment&) = nullptr;
};

// Registers the hooks (once, before any store is shared).
void setColSealHooks(colSealHooks h);
void callColSealHook(Collection& c);
void callColSealStop(Collection& c);
void callColSealForget(Collection& c);
std::string callColBlob(Collection& c, const Segment& seg);

}  // namespace rovel::collections
