#include "tolvan/commands/commands.h"

#include <array>

namespace tolvan::commands {
namespace {

constexpr std::array<CommandInfo, 16> kTable = {{
    {"QUERY_MACHD_ADS", 5, kCommandCollectorQuery, "Query machd (slot) advertisements"},
    {"QUERY_JOBQD_ADS", 6, kCommandCollectorQuery, "Query jobqd advertisements"},
    {"QUERY_MASTER_ADS", 7, kCommandCollectorQuery, "Query master advertisements"},
    {"QUERY_SUBMITTOR_ADS", 12, kCommandCollectorQuery, "Query submitter advertisements"},
    {"QUERY_COLLECTOR_ADS", 20, kCommandCollectorQuery, "Query collector advertisements"},
    {"QUERY_NEGOTIATOR_ADS", 50, kCommandCollectorQuery, "Query negotiator advertisements"},
    {"NEGOTIATE", 416, kCommandOther, "Start negotiation cycle"},
    {"SEND_JOB_INFO", 417, kCommandOther, "Send job information during negotiation"},
    {"RESCHEDULE", 421, kCommandOther, "Trigger reschedule cycle"},
    {"RESTART", 453, kCommandOther, "Restart daemon"},
    {"CONFIG_VAL", 457, kCommandOther, "Get configuration value"},
    {"ACT_ON_JOBS", 478, kCommandOther, "Act on jobs (hold, release, remove)"},
    {"QUERY_JOBQD_HISTORY", 515, kCommandOther, "Query jobqd job history"},
    {"QUERY_JOB_ADS", 516, kCommandOther, "Query job advertisements"},
    {"QUERY_JOB_ADS_WITH_AUTH", 519, kCommandOther, "Query job advertisements with authentication"},
    {"CMD_AUTHENTICATE", 60010, kCommandAuth, "Perform authentication handshake"},
}};

}  // namespace

const CommandInfo* Lookup(int64_t code) {
  for (const auto& c : kTable) {
    if (c.Code == code) return &c;
  }
  return nullptr;
}

std::string GetCommandName(int64_t code) {
  const CommandInfo* c = Lookup(code);
  return c ? std::string(c->Name) : std::string();
}

}  // namespace tolvan::commands
