// The certificate map: an identity map file (CERTIFICATE_MAPFILE) that turns
// the issuer and subject of a verified SciToken into the user a daemon
// authorizes. Map files are cached per (path, regex keys, exclusion pattern)
// and read again on the first use after their modification time or size
// changes or after a reconfiguration, never by a timer. Every failure is
// logged and means "no mapping", so the daemon keeps running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvan/security/security.h"

namespace velmarkit::config {
class Config;
}
namespace velmarkit::mapfile {
class MapFile;
}

namespace velmarkit {

struct CertificateMapSettings {
  std::string path;     // CERTIFICATE_MAPFILE, trimmed
  bool regexKeys;       // every principal is a regular expression
  std::string exclude;  // LOCAL_CONFIG_DIR_EXCLUDE_REGEXP, trimmed
};

// nullopt when CERTIFICATE_MAPFILE is blank or unset.
[[nodiscard]] std::optional<CertificateMapSettings> certificateMapFileKey(const config::Config& cfg);

// The cached or freshly read map; null when it could not be read.
[[nodiscard]] std::shared_ptr<const mapfile::MapFile> loadCertificateMapFile(const std::string& path, bool regexKeys,
                                                                           const std::string& exclude);
// Reads the map now; null after logging why it could not.
[[nodiscard]] std::shared_ptr<const mapfile::MapFile> readCertificateMapFile(const std::string& path, bool regexKeys,
                                                                           const std::string& exclude);

// Yields the configuration to consult at each call.
using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;

// The mapper the server record carries: "issuer,subject" through the map's
// SCITOKENS method; "PLUGIN:" results are refused.
[[nodiscard]] tolvan::security::SciTokensMapperFunc SciTokensMapper(ConfigSource source);

// Marks every cached map file for reading again (after a reconfiguration).
void ReloadCertificateMapFile();

}  // namespace velmarkit
