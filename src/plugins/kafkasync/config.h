// The configuration of one Kafka exporter, stored as the JSON of its
// definition (kind "kafka"): the table it follows, the brokers and topic it
// writes, batching, topic management, TLS and SASL. Passwords are never
// stored: SASL names a file or an environment variable the running exporter
// reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kafkasync {

struct TLSConfig {
  std::string caFile, certFile, keyFile, serverName;
  bool operator==(const TLSConfig&) const = default;
};

struct SASLConfig {
  std::string mechanism, username, passwordFile, passwordEnv;
  bool operator==(const SASLConfig&) const = default;
  // The password, read when the producer is built.
  [[nodiscard]] base::Result<std::string> ResolvePassword() const;
};

struct Config {
  std::string table;
  std::vector<std::string> brokers;
  std::string topic;
  std::int64_t batchSize = 0;
  std::int64_t flushInterval = 0;  // nanoseconds
  std::optional<bool> manageTopic;
  std::optional<bool> compact;
  std::int64_t partitions = 0;
  std::int64_t replicationFactor = 0;
  std::optional<TLSConfig> tls;
  std::optional<SASLConfig> sasl;
  bool operator==(const Config&) const = default;

  bool ManagesTopic() const { return manageTopic.value_or(true); }
  bool Compacts() const { return compact.value_or(true); }
  // A copy with the defaults filled in, and the first error found.
  [[nodiscard]] std::pair<Config, base::Status> Validate() const;
  // The JSON of the fields as they are held.
  [[nodiscard]] std::string Marshal() const;
};

// Decodes (keys match without regard to case) and validates.
[[nodiscard]] base::Result<Config> ParseConfig(std::string_view bytes);

// A credential file's content, read with root's rights when the process has
// them (it may run unprivileged while the file is root's).
[[nodiscard]] base::Result<std::string> readCredentialFile(const std::string& path);

}  // namespace kafkasync
