// The server's key proofs across a clean stop (rovel/dbrpc/key_proof_file.h):
// the file in the data directory, the fingerprint of each table's files that
// ties a proof to them, and the taking of the file at the next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/dbrpc/key_proof_file.h"
#include "velmarkit/logging/logger.h"

namespace server {

// The files under a table's directory: every entry's path, kind, size,
// inode, modification and change times, in path order, folded into 64 bits.
// None when the directory is missing, unreadable or holds more entries than
// a table's files would.
std::optional<uint64_t> TableFilesFingerprint(const std::string& tableDir);

// The directory of a table in the data directory; empty when the name could
// not be a table's directory name.
std::string TableDirIn(const std::string& dataDir, const std::string& table);

// What of the service's settings shapes the records a watch shows (the
// attributes sealed, the keys that open them), as bytes: a proof is kept only
// for a start with the same.
std::string KeyProofSettings(const std::vector<std::string>& encryptAttrs, const std::vector<std::string>& keyIDs);

// Writes the proofs, each with its table's fingerprint (taken now: the store
// must be closed) folded with settings, durably to the data directory. A
// proof whose table's files cannot be fingerprinted is left out; a failed
// write only means a rebuild.
void KeepKeyProofs(const std::string& dataDir, std::string_view settings,
                   std::vector<rovel::dbrpc::SavedKeyProof> proofs, velmarkit::logging::Logger* log);

// Reads and removes the file (the removal made durable before this returns,
// so that no later start can find it after a write), before the store opens;
// the proofs whose tables' files, with these settings, still have the
// fingerprint they were saved with. Anything else is left out with a log line.
std::vector<rovel::dbrpc::SavedKeyProof> TakeKeptKeyProofs(const std::string& dataDir, std::string_view settings,
                                                           velmarkit::logging::Logger* log);

}  // namespace server
