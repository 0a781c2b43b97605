// The seven shipped programs' front doors, run as a user would: -h, -help and
// --help print the usage under the program's own name and exit 0; a flag the
// program does not define is a usage error, which exits 2 and names the
// program. Each run is killed and reaped also when a check fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "velmardb_home.h"

namespace {

using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran runProgram(const base::TempDir& dir, const std::string& path, const std::vector<std::string>& args) {
  const std::string outPath = dir.Join("out"), errPath = dir.Join("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  // No configuration: a program that wrongly goes on to read one fails
  // instead of reaching a real pool.
  velmardb_home::Process p = velmardb_home::SpawnWith(
      fa, path, argv, velmardb_home::ChildEnv({"VELMAR_CONFIG=" + dir.Join("absent_config")}));
  posix_spawn_file_actions_destroy(&fa);
  Ran r;
  r.code = velmardb_home::ExitCode(p.wait(120s));
  r.out = velmardb_home::ReadText(outPath);
  r.err = velmardb_home::ReadText(errPath);
  return r;
}

TEST(ProgramFlags, HelpAndUsageErrorsAlike) {
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> badFlag;  // a usage error
  } programs[] = {
      {"velmardb", VELMARDB_PATH, {"-no-such-flag"}},
      {"velmardb-cli", VELMARDB_CLI_PATH, {"-no-such-flag"}},
      {"velmardb-history-import", HISTORY_IMPORT_PATH, {"run", "-no-such-flag"}},
      {"velmardb-plugin-dropbox", PLUGIN_DROPBOX_PATH, {"list", "-no-such-flag"}},
      {"velmardb-plugin-kafka", PLUGIN_KAFKA_PATH, {"list", "-no-such-flag"}},
      {"velmardb-plugin-opensearch", PLUGIN_OPENSEARCH_PATH, {"list", "-no-such-flag"}},
      {"velmardb-restore-dropbox", RESTORE_DROPBOX_PATH, {"-no-such-flag"}},
  };
  base::TempDir dir;
  for (const auto& prog : programs) {
    for (const char* help : {"-h", "-help", "--help"}) {
      Ran r = runProgram(dir, prog.path, {help});
      EXPECT_EQ(r.code, 0) << prog.name << " " << help << "\n" << r.err;
      EXPECT_NE(r.out.find(prog.name), std::string::npos) << prog.name << " " << help << " printed:\n" << r.out;
    }
    Ran bad = runProgram(dir, prog.path, prog.badFlag);
    EXPECT_EQ(bad.code, 2) << prog.name << "\n" << bad.out << bad.err;
    EXPECT_EQ(bad.err.rfind(std::string(prog.name) + ": ", 0), 0u) << prog.name << ":\n" << bad.err;
    EXPECT_NE(bad.err.find("no-such-flag"), std::string::npos) << prog.name << ":\n" << bad.err;
  }
}

}  // namespace
