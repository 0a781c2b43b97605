/*
 * Stores exporter definitions and resume state, either in maps or as two files per exporter.
 * Definitions are written and read by a small token scanner, so that a configuration's text
 * survives exactly apart from its blanks; the JSON library only validates and handles single
 * strings. The registry methods take the mutex, check the name against defs_, then call the free
 * file functions, which do no locking or name checking themselves. When persistent, create and
 * drop touch the disk before the map, so a failed disk step leaves the registered set as it was.
 */
#include "rovel/db/exporters.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/log.h"
#include "rovel/db/names.h"
#include "rovel/db/settings.h"

namespace rovel::db {

namespace {

// These four characters are the only blanks JSON allows between tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// Just past the string token that opens at t[i].
std::size_t stringEnd(std::string_view t, std::size_t i) {
  // The first increment steps over the opening quote, which would otherwise be taken for the
  // closing one.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Skips the escaped character, so the \" inside "x\"y" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  // Reached only when the string is not closed, which validated JSON rules out.
  return t.size();
}

// Just past the value that opens at t[i]; t is valid JSON.
std::size_t valueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, since valid JSON never closes them crosswise.
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are jumped over whole, so a bracket inside one does not change the depth.
      if (c == '"') {
        i = stringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  // A number, true, false or null ends at a blank, a comma, a closing bracket or the end of the
  // text.
  return i;
}

// Re-emits valid JSON with every token unchanged (numbers keep all their
// digits): two blanks per level with lines continuing at `depth`, or compact.
// Empty objects and arrays stay on one line.
void appendJSON(std::string& out, std::string_view t, int depth, bool indent) {
  // Does nothing in compact mode, so the depth changes made in its arguments have no effect on the
  // output there.
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<std::size_t>(2 * d), ' ');
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      // Copied as one piece, since blanks, commas and colons inside a string must not be treated
      // as layout.
      const std::size_t e = stringEnd(t, i);
      out.append(t.substr(i, e - i));
      i = e;
    } else if (c == '{' || c == '[') {
      // Looks past blanks for the closing bracket, so "{ }" comes out as "{}" and the depth stays
      // unchanged.
      const std::size_t j = skipSpace(t, i + 1);
      out += c;
      if (j < t.size() && (t[j] == '}' || t[j] == ']')) {
        out += t[j];
        i = j + 1;
      } else {
        newline(++depth);
        ++i;
      }
    } else if (c == '}' || c == ']') {
      // The depth drops first, which lines the closing bracket up with the line that opened it.
      newline(--depth);
      out += c;
      ++i;
    } else if (c == ',') {
      out += ',';
      newline(depth);
      ++i;
    } else if (c == ':') {
      out += indent ? ": " : ":";
      ++i;
    } else {
      // Numbers and literals are copied character by character and never converted, so 2.50 keeps
      // its zero and a 30-digit integer keeps every digit.
      out += c;
      ++i;
    }
  }
}

// Adds the quotes and escapes. dump throws on bytes that are not UTF-8, and the catch turns that
// into an error naming the field.
base::Result<std::string> jsonString(std::string_view field, const std::string& s) {
  try {
    return nlohmann::json(s).dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(base::Errorf("{} is not valid UTF-8", field));
  }
}

// Joins the name in as it stands, so callers must have checked it with validName; a name such as
// "../tables" would lead out of the exporters directory.
std::string exporterDir(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(kExportersDir) + "/" + std::string(name);
}

// The exporter's directory, made with its parents when missing.
base::Result<std::string> makeExporterDir(base::Fs& fs, const std::string& dir,
                                          std::string_view name) {
  std::string edir = exporterDir(dir, name);
  // Must be asked before MkdirAll, after which the directory is there in either case.
  const bool existed = fs.Exists(edir);
  VELMAR_TRY(fs.MkdirAll(edir, 0750));
  // A new directory's own entry must be durable too, not only the file in it.
  if (!existed) VELMAR_TRY(fs.SyncDir(dir + "/" + std::string(kExportersDir)));
  return edir;
}

base::Error unknownExporter(std::string_view name) {
  return base::Errorf("exporter {} does not exist", base::Quote(name));
}

}  // namespace

// The text is put together by hand to fix the member order and to embed the configuration without
// parsing it into numbers.
base::Result<std::string> encodeExporterDef(const ExporterDef& def) {
  VELMAR_ASSIGN_OR_RETURN(auto name, jsonString("name", def.Name));
  VELMAR_ASSIGN_OR_RETURN(auto kind, jsonString("kind", def.Kind));
  std::string out = "{\n  \"name\": " + name + ",\n  \"kind\": " + kind;
  if (!def.Config.empty()) {
    // appendJSON relies on valid input, so this check has to come first. A configuration of one
    // blank is not empty and is refused here.
    if (!nlohmann::json::accept(def.Config))
      return std::unexpected(base::Error::New("config is not one valid JSON value"));
    out += ",\n  \"config\": ";
    // Depth 1 because the value sits inside the outer object: an array's elements are indented
    // four blanks and its closing bracket two.
    appendJSON(out, def.Config, 1, true);
  }
  out += "\n}";
  return out;
}

// Walks the top-level members by position instead of building a document, so the configuration is
// taken from the raw text. Absent members stay empty, and when a member is repeated the last one
// wins.
base::Result<ExporterDef> decodeExporterDef(std::string_view t) {
  // Everything below leans on this: the scan assumes quoted keys, a colon after each key and
  // balanced brackets.
  if (!nlohmann::json::accept(t)) return std::unexpected(base::Error::New("not valid JSON"));
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::unexpected(base::Error::New("not a JSON object"));
  ExporterDef def;
  try {
    ++i;
    while (true) {
      i = skipSpace(t, i);
      if (i >= t.size() || t[i] == '}') break;
      const std::size_t keyEnd = stringEnd(t, i);
      const auto key = nlohmann::json::parse(t.substr(i, keyEnd - i)).get<std::string>();
      i = skipSpace(t, keyEnd) + 1;  // past ':'
      i = skipSpace(t, i);
      // Jumps over the whole value, so a "name" nested inside an unknown member is never seen as a
      // top-level key.
      const std::size_t end = valueEnd(t, i);
      const std::string_view raw = t.substr(i, end - i);
      i = skipSpace(t, end);
      if (i < t.size() && t[i] == ',') ++i;
      if (key == "name" || key == "kind") {
        const auto v = nlohmann::json::parse(raw);
        // null is accepted and read as an empty string; other non-string values are refused.
        if (!v.is_null() && !v.is_string())
          return std::unexpected(base::Errorf("member {} is not a string", base::Quote(key)));
        (key == "name" ? def.Name : def.Kind) = v.is_null() ? "" : v.get<std::string>();
      } else if (key == "config") {
        // Cleared because appendJSON appends: a second "config" member would otherwise be glued to
        // the first. A null value is kept as the text "null", which differs from having no
        // configuration.
        def.Config.clear();
        appendJSON(def.Config, raw, 0, false);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error::New(e.what()));
  }
  return def;
}

base::Status saveExporterDef(base::Fs& fs, const std::string& dir, const ExporterDef& def) {
  VELMAR_ASSIGN_OR_RETURN(auto text, encodeExporterDef(def));
  // Checked before the directory is made, so an oversized definition leaves nothing on disk. The
  // same limit applies on reading.
  if (text.size() > kMaxExporterFileBytes)
    return std::unexpected(base::Errorf("definition of {} bytes is larger than {}", text.size(),
                                        kMaxExporterFileBytes));
  VELMAR_ASSIGN_OR_RETURN(auto edir, makeExporterDir(fs, dir, def.Name));
  return writeAtomic(fs, edir + "/" + std::string(kExporterDefFile), text);
}

// entry is the directory's name, which may differ from the name recorded in the definition; the
// caller decides which one counts.
base::Result<ExporterDef> loadExporterDef(base::Fs& fs, const std::string& dir,
                                          const std::string& entry) {
  VELMAR_ASSIGN_OR_RETURN(
      auto text, base::ReadSmallFile(fs, exporterDir(dir, entry) + "/" + std::string(kExporterDefFile),
                                     kMaxExporterFileBytes));
  return decodeExporterDef(text);
}

base::Status saveExporterStateFile(base::Fs& fs, const std::string& dir, const std::string& name,
                                   std::string_view bytes) {
  if (bytes.size() > kMaxExporterFileBytes)
    return std::unexpected(base::Errorf("state of {} bytes is larger than {}", bytes.size(),
                                        kMaxExporterFileBytes));
  // Makes the directory again if it has gone missing since the exporter was created.
  VELMAR_ASSIGN_OR_RETURN(auto edir, makeExporterDir(fs, dir, name));
  return writeAtomic(fs, edir + "/" + std::string(kExporterStateFile), bytes);
}

base::Result<ExporterState> loadExporterStateFile(base::Fs& fs, const std::string& dir,
                                                  const std::string& name) {
  auto bytes = base::ReadSmallFile(
      fs, exporterDir(dir, name) + "/" + std::string(kExporterStateFile), kMaxExporterFileBytes);
  if (!bytes) {
    // No file means that nothing was saved yet, which is a normal start. Other read errors are
    // passed on, so that a failing disk is not mistaken for an exporter without state.
    if (base::Is(bytes.error(), base::ErrNotFound)) return ExporterState{};
    return std::unexpected(bytes.error());
  }
  // Found is set even for an empty file, which keeps a saved empty state apart from none.
  return ExporterState{std::move(*bytes), true};
}

base::Status removeExporterDir(base::Fs& fs, const std::string& dir, const std::string& name) {
  const std::string edir = exporterDir(dir, name);
  std::error_code ec;
  // A directory that is already gone is no error here, so a drop that failed at the sync below can
  // be repeated.
  std::filesystem::remove_all(edir, ec);
  if (ec) return std::unexpected(base::Errorf("remove {}: {}", edir, ec.message()));
  // The removal is an entry change in the parent directory, so the parent is what has to be
  // synced.
  return fs.SyncDir(dir + "/" + std::string(kExportersDir));
}

ExporterRegistry::ExporterRegistry(std::string dir, base::Fs* fs)
    : fs_(fs != nullptr ? fs : &base::PosixFs()), dir_(std::move(dir)) {}

base::Status ExporterRegistry::CreateExporter(ExporterDef def) {
  // The name becomes a directory name, so it is checked before any path is built from it, in
  // memory mode as well.
  if (!validName(def.Name))
    return std::unexpected(base::Errorf("invalid exporter name {}", base::Quote(def.Name)));
  if (def.Kind.empty())
    return std::unexpected(base::Errorf("exporter {}: kind must be set", base::Quote(def.Name)));
  // Held from the duplicate check to the insert, so two callers creating the same name cannot both
  // write a definition.
  std::lock_guard l(mu_);
  if (defs_.contains(def.Name))
    return std::unexpected(base::Errorf("exporter {} already exists", base::Quote(def.Name)));
  if (!dir_.empty()) {
    VELMAR_TRY_CTX(saveExporterDef(*fs_, dir_, def),
                   fmt::format("exporter {}: persisting definition", base::Quote(def.Name)));
  }
  // The key needs its own copy, as def is moved into the value together with its Name.
  std::string name = def.Name;
  defs_.emplace(std::move(name), std::move(def));
  return {};
}

base::Status ExporterRegistry::DropExporter(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = defs_.find(name);
  if (it == defs_.end()) return {};
  if (!dir_.empty()) {
    // Comes before the erase, so a failure leaves the exporter registered and the drop can be
    // tried again.
    VELMAR_TRY_CTX(removeExporterDir(*fs_, dir_, it->first),
                   fmt::format("exporter {}: removing on-disk state", base::Quote(name)));
  }
  defs_.erase(it);
  // Without this, an exporter created later under the same name would resume from the dropped
  // one's state.
  if (auto s = memState_.find(name); s != memState_.end()) memState_.erase(s);
  return {};
}

// Returns copies made under the lock, so the caller can use them while other threads create and
// drop exporters.
std::vector<ExporterDef> ExporterRegistry::Exporters() const {
  std::lock_guard l(mu_);
  std::vector<ExporterDef> out;
  out.reserve(defs_.size());
  for (const auto& [name, def] : defs_) out.push_back(def);  // the map keeps byte order
  return out;
}

std::pair<ExporterDef, bool> ExporterRegistry::Exporter(std::string_view name) const {
  std::lock_guard l(mu_);
  auto it = defs_.find(name);
  if (it == defs_.end()) return {ExporterDef{}, false};
  return {it->second, true};
}

base::Status ExporterRegistry::SaveExporterState(std::string_view name, std::string_view bytes) {
  std::lock_guard l(mu_);
  auto it = defs_.find(name);
  // State is accepted only for a registered exporter, so no directory is made for an unknown name.
  if (it == defs_.end()) return std::unexpected(unknownExporter(name));
  if (!dir_.empty()) {
    VELMAR_TRY_CTX(saveExporterStateFile(*fs_, dir_, it->first, bytes),
                   fmt::format("exporter {}: persisting state", base::Quote(name)));
    // Persistent state is not kept in memory as well; the file is the single copy.
    return {};
  }
  memState_.insert_or_assign(std::string(name), std::string(bytes));
  return {};
}

base::Result<ExporterState> ExporterRegistry::LoadExporterState(std::string_view name) {
  std::lock_guard l(mu_);
  auto it = defs_.find(name);
  if (it == defs_.end()) return std::unexpected(unknownExporter(name));
  if (!dir_.empty()) return loadExporterStateFile(*fs_, dir_, it->first);
  auto s = memState_.find(name);
  if (s == memState_.end()) return ExporterState{};
  return ExporterState{s->second, true};
}

// Reads each subdirectory's definition and registers it under its recorded name. A definition that
// fails to load is passed over, so one bad entry does not stop the rest; only a failure to list
// the directory is returned.
base::Status ExporterRegistry::recoverExporters() {
  if (dir_.empty()) return {};
  const std::string root = dir_ + "/" + std::string(kExportersDir);
  auto entries = fs_->ListDir(root);
  if (!entries) {
    // The directory appears with the first persisted exporter, so its absence means there are
    // none.
    if (base::Is(entries.error(), base::ErrNotFound)) return {};
    return std::unexpected(base::Error::Wrap("catalog: reading exporters dir", entries.error()));
  }
  // Collected here and logged after the lock is released, so a log sink that calls back into the
  // registry does not block on mu_.
  std::vector<std::pair<std::string, std::string>> refused;  // directory, recorded name
  {
    std::lock_guard l(mu_);
    for (const auto& e : *entries) {
      if (!e.isDir || !validName(e.name)) continue;
      auto def = loadExporterDef(*fs_, dir_, e.name);
      if (!def) continue;
      // State saves and drops build paths from the recorded name.
      if (!validName(def->Name)) {
        refused.emplace_back(e.name, def->Name);
        continue;
      }
      std::string name = def->Name;
      // If two directories record the same name, the one listed later replaces the earlier.
      defs_.insert_or_assign(std::move(name), std::move(*def));
    }
  }
  for (const auto& [entry, name] : refused)
    base::LogWarn("catalog: skipping exporter definition whose name breaks the name rule",
                  {{"dir", entry}, {"name", base::Quote(name)}});
  return {};
}

// Files and memState_ are left alone, but the state cannot be reached through the registry until
// its name is registered again.
void ExporterRegistry::Clear() {
  std::lock_guard l(mu_);
  defs_.clear();
}

}  // namespace rovel::db
