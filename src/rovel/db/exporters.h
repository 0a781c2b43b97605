// Exporter definitions and their resume state. An exporter is an outside
// program that streams a table's changes elsewhere; the database keeps its
// definition (name, kind, an opaque JSON configuration) and the opaque bytes
// it saves to resume from. Neither the kind, the configuration nor the state is
// interpreted here.
//
// A persistent registry keeps one directory per exporter under
// <dir>/exporters/<name>/: "def.json" (the definition) and "state.bin" (the
// state bytes, unframed), both replaced durably. An in-memory registry (empty
// dir) keeps the state in memory and touches no file.
//
// Every operation is safe from several threads: one mutex serialises them,
// file I/O included, so a save and a load of one exporter never overlap and a
// drop never races a save.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace rovel::db {

struct ExporterDef {
  std::string Name;
  std::string Kind;    // which plug-in runs it; non-empty
  std::string Config;  // one JSON value, or empty for none
  bool operator==(const ExporterDef&) const = default;
};

struct ExporterState {
  std::string Bytes;
  bool Found = false;
};

inline constexpr std::string_view kExportersDir = "exporters";
inline constexpr std::string_view kExporterDefFile = "def.json";
inline constexpr std::string_view kExporterStateFile = "state.bin";
// Largest def.json and state.bin written, and so read back.
inline constexpr std::size_t kMaxExporterFileBytes = std::size_t{16} << 20;

class ExporterRegistry {
 public:
  // dir is the database directory (empty: in memory); fs defaults to the real
  // file system and must outlive the registry.
  explicit ExporterRegistry(std::string dir, base::Fs* fs = nullptr);
  ExporterRegistry(const ExporterRegistry&) = delete;
  ExporterRegistry& operator=(const ExporterRegistry&) = delete;

  // Writes def.json first (persistent registries); on failure nothing is
  // registered.
  [[nodiscard]] base::Status CreateExporter(ExporterDef def);
  // Removes the definition and its state; an unknown name is no error. When
  // the directory cannot be removed the definition stays registered.
  [[nodiscard]] base::Status DropExporter(std::string_view name);
  // Every definition, sorted by name byte-wise.
  std::vector<ExporterDef> Exporters() const;
  // The definition and whether it exists (an empty one when it does not).
  std::pair<ExporterDef, bool> Exporter(std::string_view name) const;
  [[nodiscard]] base::Status SaveExporterState(std::string_view name, std::string_view bytes);
  // Read afresh from state.bin on every call; a missing file is no bytes,
  // not found, no error.
  [[nodiscard]] base::Result<ExporterState> LoadExporterState(std::string_view name);

  // Registers every valid definition under <dir>/exporters (once, at open).
  // A broken def.json is left out; so is one whose recorded name breaks the
  // name rule (logged), as later paths are built from that name.
  [[nodiscard]] base::Status recoverExporters();
  // Forgets every definition (the catalog's close); in-memory state is kept.
  void Clear();

 private:
  base::Fs* fs_;
  const std::string dir_;
  mutable std::mutex mu_;  // guards defs_, memState_ and every exporter file
  std::map<std::string, ExporterDef, std::less<>> defs_;
  std::map<std::string, std::string, std::less<>> memState_;
};

// ---- file operations (dir is the database directory) ----

// The def.json text: two-space indentation, "name", "kind" and "config" in
// that order, "config" holding the configuration's JSON value itself (left
// out when empty), no trailing line end. Refuses a configuration that is not
// one JSON value and texts that are not UTF-8.
[[nodiscard]] base::Result<std::string> encodeExporterDef(const ExporterDef& def);
// Unknown members are ignored; the configuration comes back compact.
[[nodiscard]] base::Result<ExporterDef> decodeExporterDef(std::string_view text);

[[nodiscard]] base::Status saveExporterDef(base::Fs& fs, const std::string& dir,
                                           const ExporterDef& def);
[[nodiscard]] base::Result<ExporterDef> loadExporterDef(base::Fs& fs, const std::string& dir,
                                                        const std::string& entry);
[[nodiscard]] base::Status saveExporterStateFile(base::Fs& fs, const std::string& dir,
                                                 const std::string& name, std::string_view bytes);
[[nodiscard]] base::Result<ExporterState> loadExporterStateFile(base::Fs& fs,
                                                                const std::string& dir,
                                                                const std::string& name);
[[nodiscard]] base::Status removeExporterDir(base::Fs& fs, const std::string& dir,
                                             const std::string& name);

}  // namespace rovel::db
