// Table snapshots and restores over a database connection. A snapshot is the
// table snapshot stream cut into item frames of 64 KiB; an upload (Restore,
// its chunks, RestoreEnd) is spooled to a private temporary file and applied
// to the table in one step when it ends.
//
// The spool holds private attributes in the clear: it is created exclusively,
// owner-only and close-on-exec, and removed on every way an upload ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rovel/dbrpc/catalog.h"
#include "rovel/dbrpc/frame.h"

namespace rovel::dbrpc {

struct ServeOptions;
struct authz;

// The largest item a snapshot sends and the largest chunk a client uploads.
inline constexpr size_t kSnapshotItemBytes = 65536;
// The spool file's name: the prefix, a random part, the suffix.
inline constexpr std::string_view kRestoreSpoolPrefix = "velmardb-restore-";
inline constexpr std::string_view kRestoreSpoolSuffix = ".zuva";

// Serves one Snapshot request and writes every one of its frames.
void streamSnapshot(Catalog& cat, const authz& a, const base::ContextPtr& ctx, uint64_t id, reader payload,
                    const FrameWriter& write);

// The restore upload of one connection: at most one in progress. Used only by
// the connection's read task (and its end), one frame at a time, so it needs
// no lock. Destruction aborts the upload in progress.
class restoreState {
 public:
  // opts and send must outlive this object.
  restoreState(Catalog& cat, const ServeOptions& opts, FrameWriter send);
  ~restoreState();
  restoreState(const restoreState&) = delete;
  restoreState& operator=(const restoreState&) = delete;

  // One frame of op 26 (Restore), 27 (RestoreChunk) or 28 (RestoreEnd).
  void handleRestore(uint64_t id, uint8_t code, reader payload);
  // Closes and removes the spool of the upload in progress and forgets it.
  void abortRestore();
  // The spool file of the upload in progress (empty: none).
  std::string spoolPath() const;

 private:
  struct upload;
  void restoreStart(uint64_t id, reader payload);
  void restoreChunk(uint64_t id, reader payload);
  void restoreEnd(uint64_t id);
  // The answer to the upload's end.
  std::string applyUpload(uint64_t id, upload& up);
  // The refusal of the table write gate, or nullopt when the table may be written.
  std::optional<std::string> writeGate(uint64_t id, std::string_view table) const;

  Catalog& cat_;
  const ServeOptions& opts_;
  FrameWriter send_;
  std::unique_ptr<upload> up_;
};

}  // namespace rovel::dbrpc
