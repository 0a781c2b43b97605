// Which mirrored table a queue-log key belongs to, and the log's header line.
// jobqd keys are a cluster number, a dot and a proc number: 0.0 is the queue's
// header record, 0.P users, C.-100 job sets, C.-1 clusters, C.-2 cluster
// private records, C.P (P >= 0) jobs. Every other key is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jobqdsync {

struct JobKey {
  std::int64_t cluster = 0;
  std::int64_t proc = 0;
};
std::optional<JobKey> parseJobKey(std::string_view key);
// The cluster key of a job key: "0" + the text before the dot + ".-1" (job
// 123.4 belongs to 0123.-1); nullopt for any other key.
std::optional<std::string> clusterKeyOf(std::string_view key);

enum class Table { None, Jobs, Users, Jobsets, Clusters, Header, ClusterPrivate };
Table routeTable(std::string_view key);

// The log's header: the first line that is neither blank nor a comment, when it
// reads "107 <seq> <word> <timestamp>". Lines past 1 MiB give no header.
struct LogHeader {
  std::int64_t seq = 0;
  std::int64_t ts = 0;
};
std::optional<LogHeader> readLogSequence(const std::string& path, std::string& buffer);

}  // namespace jobqdsync
