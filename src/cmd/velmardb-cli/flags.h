// The shell's command line: one record filled once by parseFlags and read by
// every subcommand. The parser is hand-written because its rules (a value flag
// takes the next word whatever it looks like, "-x=y" is a positional word) are
// not those of a general flag library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

struct Flags {
  std::string addr;        // -addr: daemon address; empty: locate it
  std::string pool;        // -pool: collector to ask for the daemon
  std::string name;        // -name: which daemon of that pool
  std::string keyAttr;     // -key-attr: a row's primary-key attribute (empty: Key)
  std::string stmt;        // -e: one statement to run and exit
  bool consistent = false; // -consistent: writes through the consensus group
  // -connect-timeout: seconds that connecting and the handshake may take
  int64_t connectTimeoutMs = 5000;
  std::string loadKey;     // -key: load's key attribute (empty: Name)
  std::string format;      // -format: output format of the one-shot statement
  std::string dialect;     // -dialect: how WHERE text is read
  std::string loadTable;   // -table: load and arrow's table; fsck's filter
  bool loadAuto = false;   // -auto: load routes each record by its MyType
  std::string fsckDir;     // -dir: fsck's database directory
  std::string arrowOut;    // -o: arrow's output file
  std::string arrowWhere;  // -where: arrow's constraint
  int64_t arrowLimit = 0;  // -limit: arrow's row limit (0: none)
  int64_t loadChunk = 0;   // -chunk: load's records per transaction (0: the default)
  bool help = false;       // -h
  bool debug = false;      // -debug
  bool version = false;    // -version
  std::vector<std::string> args;  // every other word, in order
};

// A command line the program cannot act on: main ends with status 2.
inline const base::Error ErrUsage = base::Error::Sentinel("usage");

// Reads the words after the program name. A word that looks like a flag
// ("-" or "--" and a letter) and is none, a value flag without its value, a
// -limit that is not a whole number of rows, a -connect-timeout that is not
// a number of seconds from 0.1 to 3600, and words besides a statement
// given by -e are usage errors (ErrUsage) naming what was wrong. After the
// subcommand word "function", unknown flags are that subcommand's and stay
// positional.
[[nodiscard]] base::Result<Flags> parseFlags(const std::vector<std::string>& words);

// The statement to run once: stmt when it is not blank (untrimmed), else the
// positional words joined with single blanks, else empty.
[[nodiscard]] std::string oneShotStatements(const Flags& f);

// The usage text printed by -h.
[[nodiscard]] const std::string& usageText();

}  // namespace cli
