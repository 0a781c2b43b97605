// The real velmardb that the shell benchmarks pipe velmardb-cli into: a home
// under a temporary directory whose policy lets the local user, as the shell
// proves it through the file system, read and write from loopback (as a
// user's own server would), the server on a free loopback port, and a
// protocol client for the set-up and checks done outside the timing.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "velmardb_home.h"

namespace bench::shell {

class ShellServer {
 public:
  // Starts the server with its home in dir/velmardb; the reason when it could
  // not, else empty. admin: the shell and the client may also run
  // administrative actions; extra: more configuration lines; program: the
  // server to run (another build, to compare two).
  std::string start(const std::string& dir, bool admin = false, const std::string& extra = "",
                    const std::string& program = VELMARDB_PATH) {
    const std::string root = dir + "/velmardb";
    ::mkdir(root.c_str(), 0755);
    home_ = std::make_unique<velmardb_home::Home>(program, root);
    const std::string access = velmardb_home::LocalUserAccess(admin);
    if (access.empty()) return "no name for this user";
    home_->configure(access + extra);
    auto c = home_->startAndConnect(server_, &addr_);
    if (!c) return c.error().message();
    client_ = *c;
    return "";
  }
  void stop() {
    client_.reset();
    server_.kill();
  }
  // Stops the server cleanly (its active segments are sealed when it opens
  // again) and starts it on the same home; the reason when it could not,
  // else empty. The address may change.
  std::string restart() {
    if (client_) (void)client_->Close();
    client_.reset();
    if (velmardb_home::Terminate(server_) != 0) return "velmardb did not stop cleanly";
    auto c = home_->startAndConnect(server_, &addr_);
    if (!c) return c.error().message();
    client_ = *c;
    return "";
  }

  const std::string& addr() const { return addr_; }
  pid_t pid() const { return server_.pid(); }
  const std::shared_ptr<rovel::dbrpc::Client>& client() const { return client_; }
  // The environment of a velmardb-cli run against this server.
  std::vector<std::string> cliEnv() const { return velmardb_home::ChildEnv({"VELMAR_CONFIG=" + home_->configPath()}); }

  // Drops table when it is there; the reason when that failed, else empty.
  std::string dropTable(const std::string& table) const {
    const auto ctx = base::Context::Background();
    auto tables = rovel::dbrpc::Tables(client_, ctx);
    if (!tables) return "velmardb tables: " + tables.error().message();
    if (std::find(tables->begin(), tables->end(), table) == tables->end()) return "";
    if (auto st = rovel::dbrpc::DropTable(client_, ctx, table); !st) return "drop: " + st.error().message();
    return "";
  }

  // The records in table, -1 when they could not be counted.
  long long rows(const std::string& table) const {
    const auto ctx = base::Context::Background();
    auto tx = rovel::dbrpc::BeginTable(client_, ctx, table);
    if (!tx) return -1;
    auto [keys, err] = tx->KeysWhere(ctx, "true");
    (void)tx->Abort(ctx);
    return err ? -1 : static_cast<long long>(keys.size());
  }

 private:
  std::unique_ptr<velmardb_home::Home> home_;
  velmardb_home::Process server_;
  std::string addr_;
  std::shared_ptr<rovel::dbrpc::Client> client_;
};

}  // namespace bench::shell
