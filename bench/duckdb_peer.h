// DuckDB as a benchmark's peer: a node script of bench/ run under the
// @duckdb/node-api package that scripts/install-deps --bench puts under
// build/node, its figures read back from the one JSON line it prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// The folder holding node_modules/@duckdb/node-api, searched upwards from the
// working directory; empty when DuckDB is not installed.
inline std::string findNodeDir() {
  for (std::filesystem::path p = std::filesystem::current_path(); !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p / "build/node/node_modules/@duckdb/node-api")) return (p / "build/node").string();
    if (std::filesystem::exists(p / "node/node_modules/@duckdb/node-api")) return (p / "node").string();
    if (p == p.parent_path()) break;
  }
  return "";
}

// Puts script (a file of sourceDir) into dir beside a link to the package,
// ready to run from there; false when DuckDB is not installed.
inline bool prepareDuckdbDir(const std::string& sourceDir, const std::string& script, const std::string& dir) {
  const std::string nodeDir = findNodeDir();
  if (nodeDir.empty()) return false;
  // ES modules find packages from the script's folder up: the script runs
  // from dir, beside a link to the package.
  std::error_code ec;
  std::filesystem::create_directories(dir + "/node_modules", ec);
  std::filesystem::create_directory_symlink(nodeDir + "/node_modules/@duckdb", dir + "/node_modules/@duckdb", ec);
  for (const std::string& f : {script, std::string("duckdb_timing.mjs")})
    std::filesystem::copy_file(sourceDir + "/" + f, dir + "/" + f, std::filesystem::copy_options::overwrite_existing, ec);
  return true;
}

// Runs script (a file of sourceDir) in dir with args, which the caller
// builds from paths of its own; its output goes to json. False when DuckDB
// is missing or the script failed.
inline bool runDuckdbScript(const std::string& sourceDir, const std::string& script, const std::string& dir,
                            const std::string& args, std::string* json) {
  if (!prepareDuckdbDir(sourceDir, script, dir)) return false;
  const std::string run = "cd " + dir + " && node " + script + " " + args + " 2>&1";
  FILE* p = popen(run.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) *json += buf;
  return pclose(p) == 0;
}

// The median milliseconds of one query from the script's JSON line
// ({"name":{"ms":...}}); -1 when absent.
inline double duckMs(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":{\"ms\":");
  if (at == std::string::npos) return -1;
  return std::atof(json.c_str() + at + name.size() + 9);
}

}  // namespace bench
