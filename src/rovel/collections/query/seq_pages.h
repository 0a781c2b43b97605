// Paged table listings that survive between requests: each page answers up to
// a limit of matching records, projected in the RawAd shape of raw_stream.h,
// and a cursor from which the next request resumes. The listing goes shard by
// shard; inside a shard it follows commit order (commit sequence, then key in
// byte order) at a snapshot chosen when the listing reaches the shard and
// carried by the cursor until the shard is done. The server keeps nothing
// between pages but a lease on that snapshot; once the snapshot falls below
// the shard's reclaim floor (old versions reclaimed, or the store reopened
// since) a resumed page fails with ErrSnapshotReclaimed.
//
// A resumed page does not rescan a segment from its start: segments whose
// largest sequence lies below the cursor are left out, and the others are
// entered at a 32-frame block found in a sparse per-segment index of commit
// sequences, built lazily and shared by all readers (a published index is
// never changed, only replaced by a longer copy).
//
// A page runs on the caller's thread when its sequence is walked; the shard's
// read lock is held only while a snapshot is chosen, windows are built and the
// reclaim floor is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rovel/collections/store/collection.h"
#include "rovel/collections/query/raw_stream.h"
#include "rovel/collections/shard/walk.h"

namespace rovel::vm {
class Query;
}

namespace rovel::collections {

inline const base::Error ErrSnapshotReclaimed = base::Error::Sentinel(
    "collections: the cursor's snapshot has been reclaimed; restart the listing from the "
    "beginning");

// Where a listing resumes. Shard equal to the number of shards: complete.
// Snapshot 0: not chosen yet. Seq and Key name the last record delivered from
// the shard (0 and empty at its start).
struct SeqCursor {
  std::uint32_t Shard = 0;
  std::uint64_t Snapshot = 0;
  std::uint64_t Seq = 0;
  std::string Key;
  friend bool operator==(const SeqCursor&, const SeqCursor&) = default;
};

// The state of one page once its sequence has been walked.
struct SeqPage {
  SeqCursor Next;
  // The page stopped at its limit and the listing may hold more.
  bool More = false;
  std::optional<base::Error> Err;
};

// A page's rows and, once the rows have been walked, the page. Walking the
// rows again lists the page again from the same cursor.
struct SeqListing {
  RawSeq rows;
  std::shared_ptr<SeqPage> page;
};

// One page of the records q matches (null: every record), projected to names
// (empty: whole records), at most limit matches (0 or less: no limit), from
// cursor. Full reader / keyless reader (sealed values withheld).
SeqListing QueryRawFromSeq(const Collection& c, std::shared_ptr<const vm::Query> q,
                           NameList names, std::int64_t limit, SeqCursor cursor);
SeqListing QueryRawFromSeqRedacted(const Collection& c, std::shared_ptr<const vm::Query> q,
                                   NameList names, std::int64_t limit, SeqCursor cursor);

}  // namespace rovel::collections
