// Writes the seeds of dbrpc_dispatch_fuzz into the folder named on the
// command line: one valid request of every operation the server serves, on the
// target's tables, in the target's input form (the peer byte, then each
// request's op byte, u16 payload length and payload). Writes run as the peer
// that may write, and a request inside a transaction follows the Begin that
// opens transaction 1 and precedes its Commit. Run from a test build:
//   build/test/fuzz/dbrpc_dispatch_seeds fuzz/corpus/dbrpc_dispatch_fuzz
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/client/wire_writes.h"
#include "rovel/parser/parser.h"

namespace {

using namespace rovel::dbrpc;

// The target looks only at bit 0 of an input's first byte, so 0 is served read-only and 1 is
// allowed to write. A seed that changes the catalogue must use kWriter, as the target traps when
// the state differs after a reader's input.
constexpr uint8_t kReader = 0;
constexpr uint8_t kWriter = 1;

// One request before it is framed. Neither constructor is explicit, so the seed table can write a
// request as a brace pair of op and payload.
struct Req {
  Req(op o, std::string p) : code(static_cast<uint8_t>(o)), payload(std::move(p)) {}
  // Takes an op byte that is no plain op value, such as Query with the extension bit set. The OR
  // of two bytes is an int, so the caller casts the result back to uint8_t to select this
  // constructor.
  Req(uint8_t raw, std::string p) : code(raw), payload(std::move(p)) {}
  uint8_t code;  // the op byte as sent
  std::string payload;
};

// Payload builders.
std::string strs(std::initializer_list<std::string_view> v) {
  // Fields land in the order given, and callers join the pieces with +, so the left-to-right order
  // of an expression is the field order of the payload.
  std::string b;
  for (auto s : v) putStr(b, s);
  return b;
}
// The width is part of the format: the same number built with u32, u64 or u8 takes a different
// count of bytes and shifts every field after it, so each field needs the helper of its own width.
std::string u32(uint32_t v) {
  std::string b;
  putU32(b, v);
  return b;
}
std::string u64(uint64_t v) {
  std::string b;
  putU64(b, v);
  return b;
}
// The parentheses matter: they ask for one copy of the character, while braces would make a string
// of two characters, the first of them 0x01.
std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// A count and the names.
std::string names(std::initializer_list<std::string_view> v) { return u32(static_cast<uint32_t>(v.size())) + strs(v); }

// Parses bracketed text and encodes the result in wire form. A failure of either step comes back
// as an empty string, which main tests for before it writes anything.
std::string wire(const char* text) {
  auto ad = rovel::parser::ParseRovel(text);
  if (!ad) return {};
  auto b = encodeWireAd(**ad);
  return b ? *b : std::string();
}

// Mirrors how the target splits its input: the peer byte once, then op, length and payload for
// each request. No request id is stored, because the target numbers the requests 1, 2, ... by
// position; it also stops after 16 of them.
std::string input(uint8_t peer, const std::vector<Req>& reqs) {
  std::string out(1, static_cast<char>(peer));
  for (const auto& r : reqs) {
    putU8(out, r.code);
    // Low byte first, then high: a payload of 300 bytes (0x012C) is written as 0x2C, 0x01. The
    // length has 16 bits, so a payload must stay below 65536 bytes; beyond that the target would
    // take the tail for further requests.
    out.push_back(static_cast<char>(r.payload.size() & 0xff));
    out.push_back(static_cast<char>(r.payload.size() >> 8));
    out += r.payload;
  }
  return out;
}

// The transaction 1 around one request.
std::vector<Req> inTxn(std::string_view table, Req r) {
  // The Commit can name transaction 1 outright because the target makes fresh transaction
  // operations for each input and this Begin is the first in it. The request passed in must carry
  // the same number at the head of its payload.
  return {{op::Begin, strs({table})}, std::move(r), {op::Commit, u64(1)}};
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage; 1 means that a seed could not be built or written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Attributes separated by newlines, the form sent as plain text. The wire form below starts from
  // bracketed text instead, as wire() parses it first.
  const std::string job = "MyType = \"Job\"\nOwner = \"dave\"\nCpus = 3\nRequirements = TARGET.Cpus >= MY.Cpus\n";
  const std::string jobWire = wire("[ MyType = \"Job\"; Owner = \"erin\"; Memory = 64; Tags = { 1, 2.5, \"x\" } ]");
  ViewSpec view;
  view.BaseTable = "machines";
  view.Groups = {{"Name", "name", 0}};
  view.Metrics = {{"avg", "Cpus", "cpus"}};
  view.Cardinality = 10;
  auto viewText = encodeViewSpec(view);
  auto exporterText = encodeExporterDefText("feed", "kafka", R"({"topic":"jobs"})");
  // Tested before the table is built, since the table dereferences viewText and exporterText, and
  // before any file is opened, so a failure here leaves the folder untouched.
  if (jobWire.empty() || !viewText || !exporterText) {
    std::fprintf(stderr, "cannot build the seeds\n");
    return 1;
  }
  // On the target's ads table this picks two of three records: alice matches on both sides, carol
  // only through Cpus = 4.5, and bob, with Cpus = 1, on neither.
  const std::string q = "Owner == \"alice\" || Cpus > 1";

  // The name becomes the file name, so it must be unique: a second seed of the same name would
  // overwrite the first.
  struct Seed {
    const char* name;
    uint8_t peer;
    std::vector<Req> reqs;
  };
  // Each entry is a separate input that meets the catalogue as the target built it, so tables or
  // transactions made by one seed are not there for another. Transaction numbers and request ids
  // are counted apart: in WatchWire the Begin is request 2 yet opens transaction 1, while the 1 in
  // WatchStop is the id of the watch. In TracedQuery the 25 is the size of what follows it: 16 + 8
  // + 1 bytes.
  const std::vector<Seed> seeds = {
      // Transactions and the writes inside them.
      {"Begin", kWriter, {{op::Begin, strs({"ads"})}, {op::Abort, u64(1)}}},
      {"Commit", kWriter, inTxn("ads", {op::DestroyRovel, u64(1) + strs({"k1"})})},
      {"NewRovel", kWriter, inTxn("ads", {op::NewRovel, u64(1) + strs({"j9", job})})},
      {"SetAttribute", kWriter, inTxn("ads", {op::SetAttribute, u64(1) + strs({"k0", "Cpus", "Cpus + 1"})})},
      {"DeleteAttribute", kWriter, inTxn("machines", {op::DeleteAttribute, u64(1) + strs({"k1", "Rank"})})},
      {"LookupRovel", kReader, inTxn("ads", {op::LookupRovel, u64(1) + strs({"k0"})})},
      {"LookupAttr", kReader, inTxn("ads", {op::LookupAttr, u64(1) + strs({"k2", "Nested"})})},
      {"NewRovelBatch", kWriter,
       inTxn("cache", {op::NewRovelBatch, u64(1) + u32(2) + strs({"a", "Value = 1\n", "b", "Value = \"two\"\n"})})},
      {"NewRovelWire", kWriter, inTxn("ads", {op::NewRovelWire, u64(1) + strs({"w1", jobWire})})},
      {"NewRovelBatchWire", kWriter,
       inTxn("ads", {op::NewRovelBatchWire, u64(1) + u32(2) + strs({"w2", jobWire, "w3", jobWire})})},
      {"TxnQuery", kReader, inTxn("ads", {op::TxnQuery, u64(1) + u32(10) + strs({q})})},
      {"TxnQueryKeys", kReader, inTxn("ads", {op::TxnQueryKeys, u64(1) + strs({"true"})})},
      {"CommitIdempotent", kWriter,
       {{op::Begin, strs({"ads"})},
        {op::NewRovel, u64(1) + strs({"j8", job})},
        {op::CommitIdempotent, u64(1) + strs({"token-1"})}}},
      {"DeleteWhere", kWriter, {{op::DeleteWhere, strs({"ads", "Owner == \"bob\""})}}},
      // Reads.
      {"Query", kReader, {{op::Query, strs({"ads"}) + u32(10) + strs({q})}}},
      {"QueryAsOf", kReader, {{op::QueryAsOf, strs({"ads"}) + u32(10) + u64(1700000000000000000) + strs({"true"})}}},
      {"QueryKeys", kReader, {{op::QueryKeys, strs({"machines", "Cpus > 4"})}}},
      {"MatchSorted", kReader, {{op::MatchSorted, strs({"machines"}) + u32(5) + strs({job})}}},
      {"MatchTables", kReader,
       {{op::MatchTables,
         strs({"ads", "machines", "Owner", "true", "Memory > 0"}) + u32(0) + names({"Requirements"})}}},
      {"Ordered", kReader, {{op::Ordered, strs({"ads"}) + u32(0) + strs({""})}}},
      {"QueryRaw", kReader, {{op::QueryRaw, strs({"ads"}) + u32(0) + strs({"Cpus >= 1"})}}},
      {"QueryRawProj", kReader,
       {{op::QueryRawProj, strs({"ads"}) + u32(5) + strs({"true"}) + names({"Owner", "Cpus"})}}},
      {"QueryRawProjectRefs", kReader,
       {{op::QueryRawProjectRefs, strs({"ads"}) + u32(5) + strs({"true"}) + names({"Rank"})}}},
      {"QueryRawProjRefsStats", kReader,
       {{op::QueryRawProjRefsStats, strs({"machines"}) + u32(5) + strs({"true"}) + names({"Requirements"})}}},
      {"QueryRawProjSeq", kReader,
       {{op::QueryRawProjSeq, strs({"ads"}) + u32(2) + strs({"true"}) + u64(0) + u64(0) + u64(0) + strs({""}) +
                                  names({"Owner"})}}},
      {"QueryRawWire", kReader, {{op::QueryRawWire, strs({"ads"}) + u32(0) + u8(1) + strs({q}) + names({})}}},
      {"QueryRawWireOpts", kReader,
       {{op::QueryRawWireOpts, strs({"ads"}) + u32(0) + u32(1) + u8(0) + strs({"true"}) + names({"Owner"})}}},
      {"QueryValues", kReader,
       {{op::QueryValues,
         strs({"ads"}) + u32(10) + u32(0) + u8(1) + strs({"true"}) + names({"Owner", "Cpus", "Tags"})}}},
      {"TopK", kReader, {{op::TopK, strs({"ads", "true", "Cpus"}) + u8(1) + u32(2) + names({"Owner"})}}},
      {"TopKStats", kReader, {{op::TopKStats, strs({"machines", "true", "Memory"}) + u8(0) + u32(1) + names({})}}},
      {"TopKRows", kReader,
       {{op::TopKRows, strs({"ads", "true"}) + u8(1) + u32(1) + strs({"Owner"}) + u32(1) + strs({"Cpus"}) + u8(1) +
                           u32(1) + names({"Memory"})}}},
      {"Watch", kReader, {{op::Watch, strs({"ads", ""})}, {op::WatchStop, u64(1)}}},
      {"WatchWire", kWriter,
       {{op::WatchWire, strs({"ads", ""})},
        {op::Begin, strs({"ads"})},
        {op::NewRovel, u64(1) + strs({"j7", job})},
        {op::Commit, u64(1)},
        {op::WatchStop, u64(1)}}},
      {"WatchHead", kReader, {{op::WatchHead, strs({"history"})}}},
      {"Cancel", kReader, {{op::Query, strs({"ads"}) + u32(0) + strs({"true"})}, {op::Cancel, u64(1)}}},
      {"QueryStats", kReader,
       {{op::Query, strs({"ads"}) + u32(1) + strs({"true"})}, {op::QueryStats, strs({""}) + u8(0)}}},
      // Inspection.
      {"Diagnostics", kReader, {{op::Diagnostics, strs({"ads"}) + u32(1)}}},
      {"Explain", kReader, {{op::Explain, strs({"ads", q})}}},
      {"MatchExplain", kReader, {{op::MatchExplain, strs({"ads", "Owner == \"alice\"", "machines", ""})}}},
      {"AttrTypes", kReader, {{op::AttrTypes, strs({"ads"}) + u32(10) + u32(1)}}},
      // The catalogue.
      {"CreateTable", kWriter, {{op::CreateTable, strs({"jobs"})}, {op::ListTables, ""}}},
      {"DropTable", kWriter, {{op::DropTable, strs({"cache"})}}},
      {"ListTables", kReader, {{op::ListTables, ""}}},
      {"CreateTableInMemory", kWriter, {{op::CreateTableInMemory, strs({"scratch"})}}},
      {"ConvertTableToMemory", kWriter, {{op::ConvertTableToMemory, strs({"machines"})}}},
      {"ArchiveCreate", kWriter, {{op::ArchiveCreate, strs({"done", R"({"HotAttrs":["Owner"]})"})}}},
      {"ArchiveAppend", kWriter, {{op::ArchiveAppend, strs({"history", "Owner = \"carol\"\nCpus = 4\n"})}}},
      {"ArchiveAppendWire", kWriter, {{op::ArchiveAppendWire, strs({"history", jobWire})}}},
      {"ArchiveList", kReader, {{op::ArchiveList, ""}}},
      {"ArchiveRotate", kWriter, {{op::ArchiveRotate, strs({"history"})}}},
      {"CreateView", kWriter, {{op::CreateView, strs({"per_name", *viewText})}, {op::ListViews, ""}}},
      {"DropView", kWriter, {{op::DropView, strs({"per_owner"})}}},
      {"ListViews", kReader, {{op::ListViews, ""}}},
      {"CreateExporter", kWriter, {{op::CreateExporter, strs({*exporterText})}}},
      {"DropExporter", kWriter, {{op::DropExporter, strs({"feed"})}}},
      {"ListExporters", kReader, {{op::ListExporters, ""}}},
      {"GetExporter", kReader, {{op::GetExporter, strs({"feed"})}}},
      {"PutExporterState", kWriter, {{op::PutExporterState, strs({"feed", "offset=7"})}}},
      {"GetExporterState", kReader, {{op::GetExporterState, strs({"feed"})}}},
      {"Admin", kWriter, {{op::Admin, strs({"ads", "compact"}) + u32(0)}}},
      // A trace context in the extension block; a band join's layout byte.
      {"TracedQuery", kReader,
       {{static_cast<uint8_t>(static_cast<uint8_t>(op::Query) | kOpExtBit),
         strs({"ads"}) + u32(1) + strs({"true"}) + u8(1) + u8(25) + std::string(16, '\x11') + std::string(8, '\x22') +
             u8(1) + u8(27) + u8(0)}}},
      {"JoinBand", kReader, {{op::JoinBand, u8(2)}}},
      // Snapshot and restore.
      {"Snapshot", kReader, {{op::Snapshot, strs({"ads"})}}},
      {"Restore", kWriter,
       {{op::Restore, strs({"cache"})}, {op::RestoreChunk, strs({"not a snapshot"})}, {op::RestoreEnd, ""}}},
  };
  for (const auto& s : seeds) {
    const std::string path = dir + "/" + s.name;
    // Binary mode keeps payload bytes equal to a newline unchanged, and truncation lets a rerun
    // replace older seeds. Files whose names have left the table are not removed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << input(s.peer, s.reqs);
    // A missing folder ends up here, as it is not created and the stream fails to open. Seeds
    // written before the failure stay in place.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds\n", seeds.size());
  return 0;
}
