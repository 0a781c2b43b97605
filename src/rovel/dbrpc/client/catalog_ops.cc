/*
 * Answers one catalogue request with one encoded response frame, or with nothing when the
 * operation code is not among its cases. handleCatalogOp reads text fields off the payload,
 * applies the authorization rule where a case has one, decodes a JSON body if there is one, calls
 * the Catalog and encodes the outcome. A payload that runs short becomes a bad-request reply; a
 * refusal or decoding error becomes an error reply carrying its text. The JSON helpers throw, and
 * decodeJSON turns those exceptions into Result errors. Nothing is kept here between calls.
 */
#include "rovel/dbrpc/client/catalog_ops.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "rovel/dbrpc/authz.h"
#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/client/wire_writes.h"

namespace rovel::dbrpc {
namespace {

// Insertion order is kept, so a raw configuration keeps its key order.
using json = nlohmann::ordered_json;


// Reads a field when present; a value of the wrong kind is the decoder's error.
template <typename T>
void field(const json& j, const char* key, T& out) {
  // A JSON null counts as absent, so out keeps the value it came with. get_to throws on a wrong
  // kind, so calls belong inside decodeJSON, which catches it.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// A list of objects under key, each filled by fill.
template <typename T, typename F>
std::vector<T> objects(const json& j, const char* key, F fill) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  for (const auto& o : it->template get<std::vector<json>>()) {
    if (!o.is_object()) throw json::type_error::create(302, std::string(key) + " holds a non-object", &o);
    fill(o, out.emplace_back());
  }
  return out;
}

std::string done(uint64_t id) { return resp(id, kStatusOK); }

std::string listReply(uint64_t id, const std::vector<std::string>& names) {
  std::string f = resp(id, kStatusOK);
  putU32(f, static_cast<uint32_t>(names.size()));
  for (const auto& n : names) putStr(f, n);
  return f;
}

// A leading byte tells absence from an empty value: 0 ends the body, 1 is followed by the string.
// Both carry the OK status.
std::string optionalReply(uint64_t id, const std::optional<std::string>& v) {
  std::string f = resp(id, kStatusOK);
  if (!v) {
    putU8(f, 0);
    return f;
  }
  putU8(f, 1);
  putStr(f, *v);
  return f;
}

std::string statusReply(uint64_t id, const base::Status& st) {
  return st ? done(id) : respErr(id, st.error().message());
}

// The result type follows from what fill returns. The catch covers parsing and fill together, so
// broken syntax and a wrong kind deep inside a list come back as the same sort of error.
template <typename F>
auto decodeJSON(std::string_view text, F fill) -> base::Result<decltype(fill(std::declval<const json&>()))> {
  try {
    json j = json::parse(text);
    // find on an array or number simply reports no such key, so without this check [1] would
    // decode to a value left at its defaults.
    if (!j.is_object()) throw json::type_error::create(302, "type must be an object, but is " + std::string(j.type_name()), &j);
    return fill(j);
  } catch (const json::exception& e) {
    return std::unexpected(base::Error::New(e.what()));
  }
}

}  // namespace


base::Result<ArchiveConfig> decodeArchiveConfig(std::string_view text) {
  // The same members and kinds as the archive's own settings file.
  ArchiveConfig c;
  std::string why;
  if (!db::decodeConfig(text, c, &why)) return std::unexpected(base::Error::New(why));
  return c;
}

base::Result<ViewSpec> decodeViewSpec(std::string_view text) {
  return decodeJSON(text, [](const json& j) {
    ViewSpec v;
    field(j, "baseTable", v.BaseTable);
    v.Groups = objects<ViewGroup>(j, "groups", [](const json& g, ViewGroup& out) {
      field(g, "attr", out.Attr);
      field(g, "alias", out.Alias);
      field(g, "bucketWidth", out.BucketWidth);
    });
    v.Metrics = objects<ViewMetric>(j, "metrics", [](const json& m, ViewMetric& out) {
      field(m, "func", out.Func);
      field(m, "arg", out.Arg);
      field(m, "alias", out.Alias);
    });
    field(j, "cardinality", v.Cardinality);
    field(j, "selectText", v.SelectText);
    field(j, "grace", v.Grace);
    field(j, "retention", v.Retention);
    return v;
  });
}

base::Result<ExporterDef> decodeExporterDefRequest(std::string_view text) {
  return decodeJSON(text, [](const json& j) {
    ExporterDef d;
    field(j, "name", d.Name);
    field(j, "kind", d.Kind);
    // Config is held as JSON text, dumped again without spaces and in its own key order: { "topic"
    // : "t" } becomes {"topic":"t"}. Unlike in field, a present null is kept, as the text null.
    if (auto it = j.find("config"); it != j.end()) d.Config = it->dump();
    return d;
  });
}

base::Result<std::string> encodeExporterDefReply(const ExporterDef& def) {
  try {
    std::string s = "{\"name\":" + json(def.Name).dump() + ",\"kind\":" + json(def.Kind).dump();
    // Parsing Config again turns text that is not JSON into an error here rather than a malformed
    // reply; an empty Config leaves the key out.
    if (!def.Config.empty()) s += ",\"config\":" + json::parse(def.Config).dump();
    s += "}";
    return s;
  } catch (const json::exception& e) {
    return std::unexpected(base::Error::New(e.what()));
  }
}

std::vector<std::string> mergeTableNames(const std::vector<std::string>& tables,
                                         const std::vector<std::string>& archives) {
  std::vector<std::string> out;
  out.reserve(tables.size() + archives.size());
  size_t i = 0, j = 0;
  // Both inputs must be sorted already; nothing here sorts or removes duplicates. With tables x, y
  // and archives x, the tie takes the table's x, then y > x takes the archive's x, then y is left
  // over: x, x, y.
  while (i < tables.size() && j < archives.size()) {
    if (tables[i] > archives[j]) out.push_back(archives[j++]);
    else out.push_back(tables[i++]);
  }
  while (i < tables.size()) out.push_back(tables[i++]);
  while (j < archives.size()) out.push_back(archives[j++]);
  return out;
}

std::optional<std::string> handleCatalogOp(Catalog& cat, Request& r) {
  const uint64_t id = r.id;
  reader& p = r.payload;
  const authz a{r.privileged, r.administrator};
  // Reads one text field; false (and the payload failed) when short.
  auto text = [&](std::string& out) {
    out = p.str();
    return !p.failed();
  };
  auto rule = [&](std::string_view name) -> std::optional<std::string> {
    if (auto st = a.authorize(name); !st) return respErr(id, st.error().message());
    return std::nullopt;
  };
  auto noSuchArchive = [&](std::string_view name) { return respErr(id, "no such archive: " + std::string(name)); };
  std::string name, body;
  switch (static_cast<op>(r.code)) {
    case op::CreateTable:
      if (!text(name)) break;
      return statusReply(id, cat.CreateTable(name));
    case op::DropTable:
      if (!text(name)) break;
      return statusReply(id, cat.DropTable(name));
    case op::ListTables: return listReply(id, mergeTableNames(cat.Tables(), cat.ArchiveTables()));
    case op::CreateTableInMemory:
      if (!text(name)) break;
      return statusReply(id, cat.CreateTableInMemory(name));
    case op::ConvertTableToMemory:
      if (!text(name)) break;
      // The field is read before the rule is applied, so a short payload gets the bad-request
      // reply whatever the caller's rights.
      if (auto refused = rule("ConvertTableToMemory")) return refused;
      return statusReply(id, cat.ConvertTableToMemory(name));
    case op::ArchiveCreate: {
      if (!text(name) || !text(body)) break;
      ArchiveConfig cfg;
      // An empty body stands for a default configuration and skips the decoder.
      if (!body.empty()) {
        auto c = decodeArchiveConfig(body);
        if (!c) return respErr(id, "archive config: " + c.error().message());
        cfg = std::move(*c);
      }
      return statusReply(id, cat.CreateArchiveTable(name, cfg));
    }
    case op::ArchiveAppend:
    case op::ArchiveAppendWire: {
      if (!text(name) || !text(body)) break;
      auto arch = cat.ArchiveTable(name);
      if (!arch) return noSuchArchive(name);
      // Both codes share the two fields and the lookup; they differ in the body, which is a wire
      // record to decode here and text for AppendOld otherwise.
      if (r.code == static_cast<uint8_t>(op::ArchiveAppendWire)) {
        auto ad = decodeWireWrite("ArchiveAppend", name, body);
        if (!ad) return respErr(id, refusalMsg(ad.error()));
        if (auto st = arch->AppendRecord(*ad); !st) return respErr(id, refusalMsg(st.error()));
        return done(id);
      }
      if (auto st = arch->AppendOld(body); !st) return respErr(id, refusalMsg(st.error()));
      return done(id);
    }
    case op::ArchiveList: return listReply(id, cat.ArchiveTables());
    case op::ArchiveRotate: {
      if (!text(name)) break;
      auto arch = cat.ArchiveTable(name);
      if (!arch) return noSuchArchive(name);
      auto n = arch->Rotate(static_cast<int64_t>(std::time(nullptr)));
      if (!n) return respErr(id, n.error().message());
      std::string f = resp(id, kStatusOK);
      putU32(f, static_cast<uint32_t>(*n));
      return f;
    }
    case op::CreateView: {
      if (!text(name) || !text(body)) break;
      auto spec = decodeViewSpec(body);
      if (!spec) return respErr(id, "view spec: " + spec.error().message());
      return statusReply(id, cat.CreateView(name, *spec));
    }
    case op::DropView:
      if (!text(name)) break;
      return statusReply(id, cat.DropView(name));
    case op::ListViews: return listReply(id, cat.Views());
    case op::CreateExporter: {
      if (!text(body)) break;
      // Checked before decoding, so a caller without the right is refused whether or not the body
      // is valid JSON.
      if (auto refused = rule("CreateExporter")) return refused;
      auto def = decodeExporterDefRequest(body);
      if (!def) return respErr(id, "exporter def: " + def.error().message());
      return statusReply(id, cat.CreateExporter(*def));
    }
    case op::DropExporter:
      if (!text(name)) break;
      if (auto refused = rule("DropExporter")) return refused;
      return statusReply(id, cat.DropExporter(name));
    case op::ListExporters: {
      // No rule applies here, and the reply holds name and kind but not Config, which takes the
      // authorized GetExporter to read.
      const auto defs = cat.Exporters();
      std::string f = resp(id, kStatusOK);
      putU32(f, static_cast<uint32_t>(defs.size()));
      for (const auto& d : defs) {
        putStr(f, d.Name);
        putStr(f, d.Kind);
      }
      return f;
    }
    case op::GetExporter: {
      if (!text(name)) break;
      if (auto refused = rule("GetExporter")) return refused;
      auto def = cat.Exporter(name);
      if (!def) return optionalReply(id, std::nullopt);
      auto js = encodeExporterDefReply(*def);
      if (!js) return respErr(id, js.error().message());
      return optionalReply(id, *js);
    }
    case op::PutExporterState:
      if (!text(name) || !text(body)) break;
      if (auto refused = rule("PutExporterState")) return refused;
      return statusReply(id, cat.SaveExporterState(name, body));
    case op::GetExporterState: {
      if (!text(name)) break;
      if (auto refused = rule("GetExporterState")) return refused;
      auto st = cat.LoadExporterState(name);
      // A failed lookup is an error reply, while a lookup that worked but found no state is an OK
      // reply marked absent.
      if (!st) return respErr(id, st.error().message());
      return optionalReply(id, *st);
    }
    default: return std::nullopt;
  }
  // Reached by the breaks alone, which follow a text read that ran off the end of the payload.
  return resp(id, kStatusBadRequest);
}

}  // namespace rovel::dbrpc
