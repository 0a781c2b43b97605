// The table of well-known Tolvan command numbers and their names, used to name
// commands in messages. Filled once; read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::commands {

enum CommandType : int64_t { kCommandOther = 0, kCommandAuth = 1, kCommandCollectorQuery = 2 };

inline constexpr int64_t CMD_AUTHENTICATE = 60010;
inline constexpr int64_t CMD_SEC_QUERY = 60040;

struct CommandInfo {
  std::string_view Name;
  int64_t Code;
  CommandType Type;
  std::string_view Description;
};

// The entry for code, or null.
const CommandInfo* Lookup(int64_t code);
// The entry's name, or "" for a number not in the table.
std::string GetCommandName(int64_t code);

}  // namespace tolvan::commands
