/*
 * Translates raft messages between the engine's raft_message and the bytes exchanged by nodes.
 * Outgoing, EncodeParts splits an append that is too long and has Encode write each body, whose
 * length Prefix frames. Incoming, DecodePrefix bounds the length, Decode checks the body and fills
 * a Message, and ToRaft copies that into engine memory, which FreeRaft can release. Encode and
 * Decode must list the same fields in the same order, as the bytes carry no field tags. Snapshot
 * data is not part of a body, only its size is.
 */
#include "ha/consistent/node/wire.h"

#include <cstring>

#include "ha/consistent/node/raft_c.h"

#include "base/bytes.h"

namespace consistent::wire {
namespace {

// Decode accepts exactly this value, so raising it makes nodes with the old and the new number
// refuse each other's messages.
constexpr uint8_t kVersion = 1;

base::Error Malformed(std::string_view why) { return base::Errorf("consistent: malformed raft message: {}", why); }

// The length is cut to 16 bits, so callers compare the string with kMaxAddress before they get
// here.
void PutStr16(base::ByteWriter& w, std::string_view s) {
  w.PutU16(static_cast<uint16_t>(s.size()));
  w.PutBytes(s);
}

base::Result<std::string> ReadStr16(base::ByteReader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint16_t n, r.ReadU16());
  if (n > kMaxAddress) return std::unexpected(Malformed("address too long"));
  VELMAR_ASSIGN_OR_RETURN(auto s, r.ReadBytes(n));
  return std::string(s);
}

// Refuses bytes other than 0 and 1 instead of reading them as true, so a shifted or damaged body
// is more likely to be noticed.
base::Result<bool> ReadBool(base::ByteReader& r) {
  VELMAR_ASSIGN_OR_RETURN(uint8_t b, r.ReadU8());
  if (b > 1) return std::unexpected(Malformed("bad flag"));
  return b == 1;
}

}  // namespace

// The length is narrowed to 32 bits; bodies from Encode are already capped at kMaxMessage.
std::string Prefix(size_t bodyLen) {
  std::string s;
  base::ByteWriter(&s).PutU32(static_cast<uint32_t>(bodyLen));
  return s;
}

// Lets the receiver refuse an oversized message before it makes room for the body. A length of
// zero passes here, and Decode then fails on its first read.
base::Result<size_t> DecodePrefix(std::span<const std::byte, 4> p) {
  base::ByteReader r(std::string_view(reinterpret_cast<const char*>(p.data()), 4));
  VELMAR_ASSIGN_OR_RETURN(uint32_t n, r.ReadU32());
  if (n > kMaxMessage) return std::unexpected(Malformed("message too large"));
  return static_cast<size_t>(n);
}

// Writes version, type, sender id and sender address, then the fields of the one union member that
// m.type selects. dataSize is used for a snapshot message alone. On an error the partly written
// body is dropped.
base::Result<std::string> Encode(const raft_message& m, uint64_t fromID, const std::string& fromAddr,
                                 uint64_t dataSize) {
  if (fromAddr.size() > kMaxAddress) return std::unexpected(Malformed("address too long"));
  std::string out;
  base::ByteWriter w(&out);
  w.PutU8(kVersion);
  w.PutU8(static_cast<uint8_t>(m.type));
  w.PutU64(fromID);
  PutStr16(w, fromAddr);
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      const auto& a = m.request_vote;
      w.PutU64(a.term);
      w.PutU64(a.candidate_id);
      w.PutU64(a.last_log_index);
      w.PutU64(a.last_log_term);
      w.PutU8(a.disrupt_leader ? 1 : 0);
      w.PutU8(a.pre_vote ? 1 : 0);
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& a = m.request_vote_result;
      w.PutU64(a.term);
      w.PutU8(a.vote_granted ? 1 : 0);
      // Unlike the flag in the request, this is a three-valued raft_tribool, so the raw value is
      // sent rather than 0 or 1.
      w.PutU8(static_cast<uint8_t>(a.pre_vote));
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& a = m.append_entries;
      w.PutU64(a.term);
      w.PutU64(a.prev_log_index);
      w.PutU64(a.prev_log_term);
      w.PutU64(a.leader_commit);
      w.PutU32(a.n_entries);
      for (unsigned i = 0; i < a.n_entries; ++i) {
        const auto& e = a.entries[i];
        // Checked before the payload is copied. With the check at the end of the loop, out can
        // pass kMaxMessage by no more than one entry before the encoding stops.
        if (e.buf.len > kMaxMessage) return std::unexpected(Malformed("entry too large"));
        w.PutU64(e.term);
        w.PutU8(static_cast<uint8_t>(e.type));
        w.PutU32(static_cast<uint32_t>(e.buf.len));
        w.PutBytes(std::string_view(static_cast<const char*>(e.buf.base), e.buf.len));
        if (out.size() > kMaxMessage) return std::unexpected(Malformed("message too large"));
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& a = m.append_entries_result;
      w.PutU64(a.term);
      w.PutU64(a.rejected);
      w.PutU64(a.last_log_index);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& a = m.install_snapshot;
      w.PutU64(a.term);
      w.PutU64(a.last_index);
      w.PutU64(a.last_term);
      w.PutU64(a.conf_index);
      if (a.conf.n > kMaxServers) return std::unexpected(Malformed("too many servers"));
      w.PutU32(a.conf.n);
      for (unsigned i = 0; i < a.conf.n; ++i) {
        const auto& s = a.conf.servers[i];
        // A string_view must not be built from a null pointer, so a missing address is written as
        // an empty one, which Decode refuses for a server.
        std::string_view addr = s.address != nullptr ? s.address : "";
        if (addr.size() > kMaxAddress) return std::unexpected(Malformed("address too long"));
        w.PutU64(s.id);
        w.PutU8(static_cast<uint8_t>(s.role));
        PutStr16(w, addr);
      }
      w.PutU64(dataSize);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      const auto& a = m.timeout_now;
      w.PutU64(a.term);
      w.PutU64(a.last_log_index);
      w.PutU64(a.last_log_term);
      break;
    }
    default:
      return std::unexpected(Malformed("unknown type"));
  }
  if (out.size() > kMaxMessage) return std::unexpected(Malformed("message too large"));
  return out;
}

// Fills each part greedily up to limit. With a 10-byte address the fixed part is 58 bytes and an
// 8-byte payload costs 21, so a limit of 100 takes two entries (58 + 42). Five such entries after
// prev_log_index 10 become parts of 2, 2 and 1 entries, with prev_log_index 10, 12 and 14. Other
// message types cannot be split and fail when they exceed limit.
base::Result<std::vector<std::string>> EncodeParts(const raft_message& m, uint64_t fromID,
                                                   const std::string& fromAddr, uint64_t dataSize, size_t limit) {
  std::vector<std::string> out;
  if (m.type != RAFT_IO_APPEND_ENTRIES) {
    VELMAR_ASSIGN_OR_RETURN(auto body, Encode(m, fromID, fromAddr, dataSize));
    if (body.size() > limit) return std::unexpected(Malformed("message too large"));
    out.push_back(std::move(body));
    return out;
  }
  // Header, address and fixed fields, then 13 bytes and the payload per entry.
  const size_t fixed = 2 + 8 + 2 + fromAddr.size() + 4 * 8 + 4;
  const auto& a = m.append_entries;
  unsigned from = 0;
  // The body runs once even without entries, because an empty append still has to be sent.
  do {
    size_t size = fixed;
    unsigned to = from;
    while (to < a.n_entries && size + 13 + a.entries[to].buf.len <= limit) size += 13 + a.entries[to++].buf.len;
    // An entry that does not fit alone would leave from unchanged and the loop would never end.
    if (to == from && a.n_entries > 0) return std::unexpected(Malformed("entry too large"));
    // A shallow copy: part borrows the entries of m, and nothing here frees them.
    raft_message part = m;
    part.append_entries.entries = a.entries + from;
    part.append_entries.n_entries = to - from;
    part.append_entries.prev_log_index = a.prev_log_index + from;
    // The entry just before this part is the last one of the previous part, so its term is the one
    // the follower has to match.
    part.append_entries.prev_log_term = from == 0 ? a.prev_log_term : a.entries[from - 1].term;
    if (to == from) part.append_entries.entries = nullptr;
    VELMAR_ASSIGN_OR_RETURN(auto body, Encode(part, fromID, fromAddr, 0));
    out.push_back(std::move(body));
    from = to;
  } while (from < a.n_entries);
  return out;
}

// Input is untrusted until this returns: lengths, counts and enum values are checked before use.
// The Message owns copies, so body may be released afterwards.
base::Result<Message> Decode(std::span<const std::byte> body) {
  if (body.size() > kMaxMessage) return std::unexpected(Malformed("message too large"));
  base::ByteReader r(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  Message m;
  auto fail = [](const base::Error& e) { return std::unexpected(base::Error::Wrap("consistent: malformed raft message", e)); };
// Returns from Decode itself on a failed read, so no later field is read from a wrong position.
// The do-while makes each use a single statement.
#define WIRE_READ(lhs, expr)          \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    lhs = *v_;                        \
  } while (false)
  uint8_t version = 0, type = 0;
  WIRE_READ(version, r.ReadU8());
  if (version != kVersion) return std::unexpected(Malformed("unknown version"));
  WIRE_READ(type, r.ReadU8());
  m.Type = type;
  WIRE_READ(m.ServerID, r.ReadU64());
  WIRE_READ(m.ServerAddress, ReadStr16(r));
  switch (m.Type) {
    case RAFT_IO_REQUEST_VOTE:
      WIRE_READ(m.Term, r.ReadU64());
      WIRE_READ(m.CandidateID, r.ReadU64());
      WIRE_READ(m.LastLogIndex, r.ReadU64());
      WIRE_READ(m.LastLogTerm, r.ReadU64());
      WIRE_READ(m.DisruptLeader, ReadBool(r));
      WIRE_READ(m.PreVote, ReadBool(r));
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      WIRE_READ(m.Term, r.ReadU64());
      WIRE_READ(m.VoteGranted, ReadBool(r));
      WIRE_READ(m.PreVoteTri, r.ReadU8());
      // Keeps the later cast to raft_tribool in ToRaft within the enum's values.
      if (m.PreVoteTri > raft_tribool_false) return std::unexpected(Malformed("bad pre-vote"));
      break;
    case RAFT_IO_APPEND_ENTRIES: {
      WIRE_READ(m.Term, r.ReadU64());
      WIRE_READ(m.PrevLogIndex, r.ReadU64());
      WIRE_READ(m.PrevLogTerm, r.ReadU64());
      WIRE_READ(m.LeaderCommit, r.ReadU64());
      uint32_t n = 0;
      WIRE_READ(n, r.ReadU32());
      // Each entry takes at least 13 bytes: a count beyond that is a lie.
      if (n > r.remaining() / 13) return std::unexpected(Malformed("entry count beyond the message"));
      m.Entries.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        LogEntry e;
        uint32_t len = 0;
        WIRE_READ(e.Term, r.ReadU64());
        WIRE_READ(e.Type, r.ReadU8());
        if (e.Type < RAFT_COMMAND || e.Type > RAFT_CHANGE) return std::unexpected(Malformed("bad entry type"));
        WIRE_READ(len, r.ReadU32());
        std::string_view data;
        WIRE_READ(data, r.ReadBytes(len));
        e.Data.assign(data);
        m.Entries.push_back(std::move(e));
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      WIRE_READ(m.Term, r.ReadU64());
      WIRE_READ(m.Rejected, r.ReadU64());
      WIRE_READ(m.LastLogIndex, r.ReadU64());
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      WIRE_READ(m.Term, r.ReadU64());
      WIRE_READ(m.LastIndex, r.ReadU64());
      WIRE_READ(m.SnapTerm, r.ReadU64());
      WIRE_READ(m.ConfIndex, r.ReadU64());
      uint32_t n = 0;
      WIRE_READ(n, r.ReadU32());
      // A server takes at least 11 bytes: 8 for the id, 1 for the role and 2 for the address
      // length. With 30 bytes left, a count of 3 is refused.
      if (n > kMaxServers || n > r.remaining() / 11) return std::unexpected(Malformed("server count beyond the message"));
      for (uint32_t i = 0; i < n; ++i) {
        ServerInfo s;
        uint8_t role = 0;
        WIRE_READ(s.ID, r.ReadU64());
        WIRE_READ(role, r.ReadU8());
        if (role > RAFT_SPARE) return std::unexpected(Malformed("bad role"));
        s.Role = role;
        WIRE_READ(s.Address, ReadStr16(r));
        if (s.ID == 0 || s.Address.empty()) return std::unexpected(Malformed("bad server"));
        m.Conf.push_back(std::move(s));
      }
      WIRE_READ(m.DataSize, r.ReadU64());
      // The size is the peer's claim about data outside this body, so it is bounded before anyone
      // relies on it.
      if (m.DataSize > kMaxSnapshot) return std::unexpected(Malformed("snapshot too large"));
      break;
    }
    case RAFT_IO_TIMEOUT_NOW:
      WIRE_READ(m.Term, r.ReadU64());
      WIRE_READ(m.LastLogIndex, r.ReadU64());
      WIRE_READ(m.LastLogTerm, r.ReadU64());
      break;
    default:
      return std::unexpected(Malformed("unknown type"));
  }
#undef WIRE_READ
  // A leftover byte means the two sides disagree on the layout. Even a field appended at the end
  // therefore needs a new kVersion.
  if (r.remaining() != 0) return std::unexpected(Malformed("trailing bytes"));
  return m;
}

// Entries, configuration and snapshot data go into raft-allocated memory, but server_address
// points into m, so m must outlive its use. The snapshot length comes from snapData, not from
// m.DataSize. On an error, what was allocated here has already been released, so FreeRaft is meant
// for messages filled successfully.
base::Status ToRaft(const Message& m, const std::string& snapData, raft_message* out) {
  std::memset(out, 0, sizeof(*out));
  out->type = m.Type;
  out->server_id = m.ServerID;
  out->server_address = m.ServerAddress.c_str();
  switch (m.Type) {
    case RAFT_IO_REQUEST_VOTE: {
      auto& a = out->request_vote;
      a.term = m.Term;
      a.candidate_id = m.CandidateID;
      a.last_log_index = m.LastLogIndex;
      a.last_log_term = m.LastLogTerm;
      a.disrupt_leader = m.DisruptLeader;
      a.pre_vote = m.PreVote;
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      auto& a = out->request_vote_result;
      a.term = m.Term;
      a.vote_granted = m.VoteGranted;
      a.pre_vote = static_cast<raft_tribool>(m.PreVoteTri);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      auto& a = out->append_entries;
      a.term = m.Term;
      a.prev_log_index = m.PrevLogIndex;
      a.prev_log_term = m.PrevLogTerm;
      a.leader_commit = m.LeaderCommit;
      // The memset left entries null and n_entries zero, which FreeRaft takes as nothing to
      // release.
      if (m.Entries.empty()) break;
      size_t total = 0;
      for (const auto& e : m.Entries) total += e.Data.size();
      // One batch holds every payload: the engine frees it with the entries.
      auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
      auto* entries = static_cast<raft_entry*>(raft_calloc(m.Entries.size(), sizeof(raft_entry)));
      // One allocation may have succeeded without the other, so both are released.
      if (batch == nullptr || entries == nullptr) {
        raft_free(batch);
        raft_free(entries);
        return std::unexpected(base::Error::New("consistent: out of memory"));
      }
      // Payloads lie back to back: sizes 3, 0 and 5 give offsets 0, 3 and 3 in a batch of 8 bytes.
      size_t off = 0;
      for (size_t i = 0; i < m.Entries.size(); ++i) {
        const auto& e = m.Entries[i];
        if (!e.Data.empty()) std::memcpy(batch + off, e.Data.data(), e.Data.size());
        entries[i].term = e.Term;
        entries[i].type = e.Type;
        entries[i].buf.base = batch + off;
        entries[i].buf.len = e.Data.size();
        entries[i].batch = batch;
        off += e.Data.size();
      }
      a.entries = entries;
      a.n_entries = static_cast<unsigned>(m.Entries.size());
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      auto& a = out->append_entries_result;
      a.term = m.Term;
      a.rejected = m.Rejected;
      a.last_log_index = m.LastLogIndex;
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& a = out->install_snapshot;
      a.term = m.Term;
      a.last_index = m.LastIndex;
      a.last_term = m.SnapTerm;
      a.conf_index = m.ConfIndex;
      raft_configuration_init(&a.conf);
      for (const auto& s : m.Conf) {
        // Decode does not look for duplicate servers; raft_configuration_add refuses a repeated id
        // or address. Closing the configuration drops the servers added so far.
        if (raft_configuration_add(&a.conf, s.ID, s.Address.c_str(), s.Role) != 0) {
          raft_configuration_close(&a.conf);
          return std::unexpected(Malformed("bad configuration"));
        }
      }
      // Asks for at least one byte, since an allocation of size zero may return null and would
      // look like a lack of memory.
      a.data.base = raft_malloc(snapData.empty() ? 1 : snapData.size());
      if (a.data.base == nullptr) {
        raft_configuration_close(&a.conf);
        return std::unexpected(base::Error::New("consistent: out of memory"));
      }
      std::memcpy(a.data.base, snapData.data(), snapData.size());
      a.data.len = snapData.size();
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      auto& a = out->timeout_now;
      a.term = m.Term;
      a.last_log_index = m.LastLogIndex;
      a.last_log_term = m.LastLogTerm;
      break;
    }
    default:
      return std::unexpected(Malformed("unknown type"));
  }
  return {};
}

// Releases what ToRaft allocated, for a message whose memory the engine has not taken over;
// otherwise it would be freed twice. Other message types own no memory, and server_address is
// borrowed from the Message.
void FreeRaft(raft_message* out) {
  if (out->type == RAFT_IO_APPEND_ENTRIES && out->append_entries.entries != nullptr) {
    // All entries share one batch, so it is freed once, through the first entry, and before the
    // array that holds the pointer.
    raft_free(out->append_entries.entries[0].batch);
    raft_free(out->append_entries.entries);
    out->append_entries.entries = nullptr;
  } else if (out->type == RAFT_IO_INSTALL_SNAPSHOT) {
    raft_configuration_close(&out->install_snapshot.conf);
    raft_free(out->install_snapshot.data.base);
    out->install_snapshot.data.base = nullptr;
  }
}

}  // namespace consistent::wire
