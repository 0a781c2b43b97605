// Daemon options for tests: the configuration file at cfgPath (no local
// files) and a daemon log at logPath, under the subsystem name "TESTD".
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "velmarkit/config/config.h"
#include "velmarkit/daemon/daemon.h"
#include "velmarkit/logging/logger.h"

namespace velmarkit::testing {

inline base::Result<daemon::Options> TestOptions(const std::string& cfgPath, const std::string& logPath) {
  config::ConfigOptions o;
  o.ConfigFile = cfgPath;
  o.NoLocalAccess = true;
  auto c = config::NewWithOptions(o);
  if (!c) return std::unexpected(c.error());
  logging::Config lc;
  lc.OutputPath = logPath;
  lc.DefaultLevel = 2;
  lc.SkipGlobalInstall = true;
  auto l = logging::Logger::New(&lc);
  if (!l) return std::unexpected(l.error());
  daemon::Options opts;
  opts.Subsys = "TESTD";
  opts.Config = std::make_shared<const config::Config>(std::move(*c));
  opts.Logger = *l;
  return opts;
}

}  // namespace velmarkit::testing
