/*
 * Turns each catalogue call into one request and its reply body into a typed result. Requests pass
 * through call, which has the frame built behind the id the client hands out and turns a status
 * other than OK into an error; callDone, callName and callList narrow it for replies without a
 * result, single-name requests and name lists. The decoders work on their own reader and test its
 * failed flag before they hand out a result. Exporter and view definitions are encoded before call
 * is reached, so one that cannot be written causes no traffic. Nothing here is kept between calls.
 */
#include "rovel/dbrpc/client/catalog_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "rovel/dbrpc/client/catalog_ops.h"

namespace rovel::dbrpc {
namespace {

using json = nlohmann::ordered_json;

// Every text takes at least its four length bytes.
constexpr size_t kMinText = 4;

// Passes the sentinel as a cause, so base::Is still finds ErrMalformedReply while the message
// carries the detail, as in "dbrpc: malformed reply: negative count -1".
base::Error malformed(std::string_view why) {
  return base::Error::WithCauses(ErrMalformedReply.message() + ": " + std::string(why), {ErrMalformedReply});
}

// The count of a list whose entries are each perEntry texts: refused when
// negative or larger than the bytes left can hold.
base::Result<size_t> listCount(reader& r, size_t perEntry) {
  // The reader comes in by reference: reading the count moves the caller's reader on to the first
  // entry.
  const int32_t n = r.i32();
  // Tested before n is looked at, so a body too short for its count is a short frame and not a
  // complaint about the number.
  if (r.failed()) return std::unexpected(ErrShortFrame);
  if (n < 0) return std::unexpected(malformed(fmt::format("negative count {}", n)));
  // Computed in 64 bits, where the largest int32 count times two texts times four bytes still
  // fits. Count 2 with the single text "a" behind it needs at least 8 bytes and has 5, so it is
  // refused. Passing only shows that the length bytes could fit; the decoders must still test the
  // reader after reading the texts.
  if (static_cast<uint64_t>(n) * perEntry * kMinText > r.remaining())
    return std::unexpected(malformed(fmt::format("count {} does not fit in {} bytes", n, r.remaining())));
  return static_cast<size_t>(n);
}

// One request with the payload fill writes behind the op byte.
base::Result<Reply> call(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, op o,
                         const std::function<void(std::string&)>& fill) {
  // The frame depends on the id, so it is built inside the callback: req writes the head and fill
  // appends to it. A null fill sends the head alone, as the list calls do.
  VELMAR_ASSIGN_OR_RETURN(auto rep, c->callCtx(ctx, [&](uint64_t id) {
    std::string f = req(id, o);
    if (fill) fill(f);
    return f;
  }));
  // A reply that arrived can still be a refusal. Turning it into an error here means the callers
  // decode only bodies of OK replies.
  if (rep.status != kStatusOK) return std::unexpected(statusErr(rep.status, rep.body()));
  return rep;
}

// Success is the status alone; whatever body an OK reply has is dropped unread.
base::Status callDone(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, op o,
                      const std::function<void(std::string&)>& fill) {
  VELMAR_TRY(call(c, ctx, o, fill));
  return {};
}

// The lambda holds the view and copies no bytes, so the name must stay valid while call builds the
// frame.
base::Status callName(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, op o, std::string_view name) {
  return callDone(c, ctx, o, [name](std::string& f) { putStr(f, name); });
}

base::Result<std::vector<std::string>> callList(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                op o) {
  // The decoded strings own their bytes, so the list outlives rep.
  VELMAR_ASSIGN_OR_RETURN(auto rep, call(c, ctx, o, nullptr));
  return decodeNameList(rep.body());
}

// A found flag and, when it is 1, one text.
base::Result<std::optional<std::string>> flaggedText(reader& r) {
  // Gives three outcomes: an error, an empty optional for flag 0, or the text. A flag other than 0
  // counts as found.
  const uint8_t found = r.u8();
  // Without this test an empty body could pass for a flag of 0, that is, for "not found".
  if (r.failed()) return std::unexpected(ErrShortFrame);
  if (found == 0) return std::optional<std::string>{};
  std::string text = r.str();
  if (r.failed()) return std::unexpected(ErrShortFrame);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Count 2 followed by eight zero bytes gives two empty names. Bytes behind the last name are not
// looked at, so count 0 with a tail is an empty list.
base::Result<std::vector<std::string>> decodeNameList(reader body) {
  VELMAR_ASSIGN_OR_RETURN(size_t n, listCount(body, 1));
  std::vector<std::string> out;
  // listCount has bounded n by the bytes present, so a reply cannot ask for a large allocation
  // with a mere number.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(body.str());
  // One test behind the loop covers all its reads, which relies on the failed flag staying set.
  // The partly filled list is dropped.
  if (body.failed()) return std::unexpected(ErrShortFrame);
  return out;
}

base::Result<std::vector<ExporterInfo>> decodeExporterList(reader body) {
  // Two texts per entry raise the minimum to eight bytes: count 1 with only "a" behind it, five
  // bytes, is refused.
  VELMAR_ASSIGN_OR_RETURN(size_t n, listCount(body, 2));
  std::vector<ExporterInfo> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ExporterInfo e;
    // Two separate statements, because the order of the reads is the order on the wire: name, then
    // kind.
    e.Name = body.str();
    e.Kind = body.str();
    out.push_back(std::move(e));
  }
  if (body.failed()) return std::unexpected(ErrShortFrame);
  return out;
}

// Four zero length bytes are a valid empty text, while an empty body is an error.
base::Result<std::string> decodeReplyText(reader body) {
  std::string s = body.str();
  if (body.failed()) return std::unexpected(ErrShortFrame);
  return s;
}

base::Result<ExporterLookup> decodeExporterLookup(reader body) {
  VELMAR_ASSIGN_OR_RETURN(auto text, flaggedText(body));
  // Not found is a success with Found false; callers must test Found before using the strings.
  if (!text) return ExporterLookup{};
  // The text is itself an exporter definition. If it does not parse, the lookup fails and is not
  // reported as not found.
  VELMAR_ASSIGN_OR_RETURN(auto def, decodeExporterDefRequest(*text));
  return ExporterLookup{std::move(def.Name), std::move(def.Kind), std::move(def.Config), true};
}

base::Result<ExporterStateLookup> decodeExporterState(reader body) {
  VELMAR_ASSIGN_OR_RETURN(auto state, flaggedText(body));
  if (!state) return ExporterStateLookup{};
  // A state may be found and empty, so Found and not the length of State tells the two cases
  // apart.
  return ExporterStateLookup{std::move(*state), true};
}

base::Result<std::string> decodeHexBytes(std::string_view text) {
  // Comes first because the even length keeps text[i + 1] inside the view in the loop. Empty text
  // passes and gives no bytes.
  if (text.size() % 2 != 0) return std::unexpected(base::Error::New("dbrpc: odd length hex text"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = base::HexDigit(text[i]), lo = base::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair: "zz" reports 0x7a, and "0g" reports 0x67 since its
      // high digit is good.
      const unsigned char bad = static_cast<unsigned char>(hi < 0 ? text[i] : text[i + 1]);
      return std::unexpected(base::Error::New(fmt::format("dbrpc: invalid hex byte 0x{:02x}", bad)));
    }
    // The first digit is the high half: "A0" gives 10 << 4 | 0, the byte 0xa0.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

base::Result<std::string> encodeExporterDefText(std::string_view name, std::string_view kind,
                                                std::string_view config) {
  // The configuration travels as its writer wrote it, once it is known to be JSON.
  if (!config.empty() && !json::accept(config))
    return std::unexpected(base::Error::New("dbrpc: exporter config is not valid JSON"));
  // dump adds quotes and escapes, and throws on text that is not UTF-8; the catch turns that into
  // an error value. The config is spliced in raw, so the check above is what keeps the result a
  // single JSON object.
  try {
    std::string s = "{\"name\":" + json(name).dump() + ",\"kind\":" + json(kind).dump();
    if (!config.empty()) s.append(",\"config\":").append(config);
    s += "}";
    return s;
  } catch (const json::exception& e) {
    return std::unexpected(base::Error::New(std::string("dbrpc: exporter def: ") + e.what()));
  }
}

base::Result<std::string> encodeViewSpec(const ViewSpec& spec) {
  // The ordered json type writes keys in the order they are assigned, so moving a line here
  // changes the text sent.
  json j = json::object();
  j["baseTable"] = spec.BaseTable;
  // Set explicitly so that a view without groups still sends an empty array.
  j["groups"] = json::array();
  for (const auto& g : spec.Groups) {
    json o = {{"attr", g.Attr}, {"alias", g.Alias}};
    // A zero width is left out, as are zero grace and retention below; cardinality is written even
    // when zero.
    if (g.BucketWidth != 0) o["bucketWidth"] = g.BucketWidth;
    j["groups"].push_back(std::move(o));
  }
  j["metrics"] = json::array();
  for (const auto& m : spec.Metrics) j["metrics"].push_back({{"func", m.Func}, {"arg", m.Arg}, {"alias", m.Alias}});
  j["cardinality"] = spec.Cardinality;
  j["selectText"] = spec.SelectText;
  if (spec.Grace != 0) j["grace"] = spec.Grace;
  if (spec.Retention != 0) j["retention"] = spec.Retention;
  try {
    return j.dump();
  } catch (const json::exception& e) {
    // A text that is not UTF-8 cannot be written as JSON.
    return std::unexpected(base::Error::New(std::string("dbrpc: view spec: ") + e.what()));
  }
}

base::Status CreateTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name) {
  return callName(c, ctx, op::CreateTable, name);
}
base::Status CreateTableInMemory(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                 std::string_view name) {
  return callName(c, ctx, op::CreateTableInMemory, name);
}
base::Status ConvertTableToMemory(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                  std::string_view name) {
  return callName(c, ctx, op::ConvertTableToMemory, name);
}
base::Status DropTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name) {
  return callName(c, ctx, op::DropTable, name);
}
base::Result<std::vector<std::string>> Tables(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx) {
  return callList(c, ctx, op::ListTables);
}

base::Result<std::string> AdminTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                     std::string_view table, std::string_view action,
                                     const std::vector<std::string>& args) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, call(c, ctx, op::Admin, [&](std::string& f) {
    putStr(f, table);
    putStr(f, action);
    // The count is written for an empty list too: an action without arguments ends in a zero
    // count.
    putU32(f, static_cast<uint32_t>(args.size()));
    for (const auto& a : args) putStr(f, a);
  }));
  return decodeReplyText(rep.body());
}

base::Result<std::string> TruncateTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                        std::string_view table) {
  return AdminTable(c, ctx, table, "truncate", {});
}

base::Result<std::string> SetEncryptedAttrs(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                            std::string_view table, const std::vector<std::string>& attrs) {
  return AdminTable(c, ctx, table, "encrypt.set", attrs);
}

base::Result<std::string> BackupKeyTable(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view table) {
  // The reply text is hex. An OK reply whose text does not decode is still an error to the caller.
  VELMAR_ASSIGN_OR_RETURN(auto text, AdminTable(c, ctx, table, "backup.key", {}));
  return decodeHexBytes(text);
}

base::Status CreateExporter(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name,
                            std::string_view kind, std::string_view config) {
  // A definition that cannot be written is refused before anything is sent.
  VELMAR_ASSIGN_OR_RETURN(auto text, encodeExporterDefText(name, kind, config));
  return callDone(c, ctx, op::CreateExporter, [&](std::string& f) { putStr(f, text); });
}

base::Status DropExporter(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name) {
  return callName(c, ctx, op::DropExporter, name);
}

base::Result<std::vector<ExporterInfo>> ListExporters(const std::shared_ptr<Client>& c,
                                                      const base::ContextPtr& ctx) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, call(c, ctx, op::ListExporters, nullptr));
  return decodeExporterList(rep.body());
}

base::Result<ExporterLookup> GetExporter(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                         std::string_view name) {
  VELMAR_ASSIGN_OR_RETURN(auto rep, call(c, ctx, op::GetExporter, [name](std::string& f) { putStr(f, name); }));
  return decodeExporterLookup(rep.body());
}

base::Status PutExporterState(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name,
                              std::string_view state) {
  // The state goes as a counted text, so zero bytes and bytes that are not UTF-8 pass unchanged.
  return callDone(c, ctx, op::PutExporterState, [&](std::string& f) {
    putStr(f, name);
    putStr(f, state);
  });
}

base::Result<ExporterStateLookup> GetExporterState(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx,
                                                   std::string_view name) {
  VELMAR_ASSIGN_OR_RETURN(auto rep,
                          call(c, ctx, op::GetExporterState, [name](std::string& f) { putStr(f, name); }));
  return decodeExporterState(rep.body());
}

base::Status CreateView(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name,
                        const ViewSpec& spec) {
  // Encoded ahead of the call, so a failure leaves the connection untouched. The view's name is
  // not part of this JSON and goes as a text of its own.
  VELMAR_ASSIGN_OR_RETURN(auto text, encodeViewSpec(spec));
  return callDone(c, ctx, op::CreateView, [&](std::string& f) {
    putStr(f, name);
    putStr(f, text);
  });
}

base::Status DropView(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx, std::string_view name) {
  return callName(c, ctx, op::DropView, name);
}

base::Result<std::vector<std::string>> ListViews(const std::shared_ptr<Client>& c, const base::ContextPtr& ctx) {
  return callList(c, ctx, op::ListViews);
}

}  // namespace rovel::dbrpc
