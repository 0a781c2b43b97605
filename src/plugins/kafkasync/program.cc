/*
 * Supplies the Kafka plugin's command program: its texts and two callbacks, one that defines an
 * exporter and one that runs it. create turns flags into a Config, checks it and hands its
 * marshalled text to createDefinition. run takes config text, parses it back, connects a producer
 * and drives the session through a Runner until that returns.
 */
#include "plugins/kafkasync/program.h"

#include <fmt/core.h>

#include "base/flags.h"
#include "base/format.h"
#include "plugins/kafkasync/config.h"
#include "plugins/kafkasync/producer.h"
#include "plugins/kafkasync/session.h"
#include "plugins/runloop/state_store.h"
#include "rovel/watchfeed/watchfeed.h"

namespace kafkasync {
namespace {

base::Status create(const base::ContextPtr& ctx, const std::vector<std::string>& args, const plugins::DialFunc& dial,
                    std::FILE* out) {
  std::string addr, name, table, brokers, topic, saslUser, saslMech, saslFile, saslEnv, tlsCA, tlsCert, tlsKey,
      tlsName;
  std::int64_t partitions = 1, replication = 1, batch = 0;
  bool noManage = false, noCompact = false, useTLS = false;
  base::FlagSet fs("create");
  fs.String(&addr, "addr", "", "velmardb address (host:port)");
  fs.String(&name, "name", "", "exporter name (required)");
  fs.String(&table, "table", "", "source table to mirror (required)");
  fs.String(&brokers, "brokers", "", "comma-separated Kafka bootstrap brokers (required)");
  fs.String(&topic, "topic", "", "destination topic (required)");
  fs.Int64(&partitions, "partitions", 1, "partitions when creating the topic");
  fs.Int64(&replication, "replication", 1, "replication factor when creating the topic");
  fs.Bool(&noManage, "no-manage-topic", false, "do not create/configure the topic (assume it exists)");
  fs.Bool(&noCompact, "no-compact", false, "do not set cleanup.policy=compact on a managed topic");
  fs.Int64(&batch, "batch", 0, "records per flush/checkpoint during live tailing (0=default)");
  fs.String(&saslUser, "sasl-user", "", "SASL username (enables SASL)");
  fs.String(&saslMech, "sasl-mechanism", "", "SASL mechanism: PLAIN, SCRAM-SHA-256 (default), or SCRAM-SHA-512");
  fs.String(&saslFile, "sasl-password-file", "", "path the exporter reads the SASL password from");
  fs.String(&saslEnv, "sasl-password-env", "", "env var the exporter reads the SASL password from");
  fs.Bool(&useTLS, "tls", false, "dial the broker with TLS");
  fs.String(&tlsCA, "tls-ca", "", "CA bundle to verify the broker (empty = system roots); implies -tls");
  fs.String(&tlsCert, "tls-cert", "", "client certificate for mutual TLS; implies -tls");
  fs.String(&tlsKey, "tls-key", "", "client private key for mutual TLS; implies -tls");
  fs.String(&tlsName, "tls-server-name", "", "override the name verified against the broker cert");
  VELMAR_TRY(fs.Parse(args));
  // Checked ahead of Validate so that the message names the flags to give. An empty -addr passes
  // here and goes to createDefinition as it is.
  if (name.empty() || table.empty() || brokers.empty() || topic.empty()) {
    return std::unexpected(plugins::UsageError("create: -name, -table, -brokers, and -topic are all required"));
  }
  Config c;
  c.table = table;
  c.brokers = plugins::splitCSV(brokers);
  c.topic = topic;
  c.partitions = partitions;
  c.replicationFactor = replication;
  // Both flags are negative while the Config fields are positive, so with neither flag given the
  // topic is managed and compacted.
  c.manageTopic = !noManage;
  c.compact = !noCompact;
  c.batchSize = batch;
  // The username alone switches SASL on; the mechanism and password flags take effect only
  // together with it. The password itself is never a flag: the config carries just the file path
  // or variable name to read it from.
  if (!saslUser.empty()) c.sasl = SASLConfig{saslMech, saslUser, saslFile, saslEnv};
  // One TLS flag is enough, the server name included: -tls-server-name broker1 alone gives a
  // TLSConfig whose other three fields are empty.
  if (useTLS || !tlsCA.empty() || !tlsCert.empty() || !tlsKey.empty() || !tlsName.empty()) {
    c.tls = TLSConfig{tlsCA, tlsCert, tlsKey, tlsName};
  }
  // Only the status is used here. Marshal below is called on c, not on the Config that Validate
  // returns beside it.
  VELMAR_TRY(c.Validate().second);
  return plugins::createDefinition(ctx, dial, addr, name, "kafka", c.Marshal(),
                                   fmt::format("created kafka exporter {} (table {} -> topic {})\n",
                                               base::Quote(name), base::Quote(table), base::Quote(topic)),
                                   out);
}

// Watching and state storage go over separate clients: watchClient carries the table watch, client
// the state store. Config text that does not parse ends the attempt with an error naming the
// exporter, before a producer is created.
base::Status run(const base::ContextPtr& ctx, const std::string& name, std::string_view config,
                 const std::shared_ptr<rovel::dbrpc::Client>& client,
                 const std::shared_ptr<rovel::dbrpc::Client>& watchClient, plugins::Logger& log) {
  auto cfg = ParseConfig(config);
  if (!cfg) return std::unexpected(base::Error::Wrap(fmt::format("exporter {}", base::Quote(name)), cfg.error()));
  VELMAR_ASSIGN_OR_RETURN(auto producer, NewProducer(ctx, *cfg));
  log.Info("kafkasync: starting exporter", {{"name", name}, {"table", cfg->table}, {"topic", cfg->topic}});
  Settings s;
  s.name = name;
  s.config = *cfg;
  s.watches = rovel::watchfeed::RPCWatches(watchClient);
  s.states = plugins::RPCStateStore(client);
  // A borrowed pointer: the producer stays owned by this function. It is declared before exp, so
  // it is destroyed after it and outlives the exporter's use of it.
  s.producer = producer.get();
  s.log = &log;
  kafkaExporter exp(std::move(s));
  plugins::Runner runner(runnerOptions(name, &log));
  // The status is held back so that Close runs after a failed run as well as a clean end;
  // returning Run's result directly would skip it.
  auto st = runner.Run(ctx, exp);
  producer->Close();
  return st;
}

}  // namespace

// The two callbacks have internal linkage, so the shell reaches them only through this struct. The
// kind is the same literal that create passes to createDefinition.
plugins::Program program() {
  plugins::Program p;
  p.prefix = "kafkasync";
  p.kind = "kafka";
  p.name = "velmardb-plugin-kafka";
  p.usageFirst = "velmardb-plugin-kafka -- manage and run velmardb Kafka exporters";
  p.createLine = "  velmardb-plugin-kafka create -name N -table T -brokers b1,b2 -topic TOPIC [options]";
  p.create = create;
  p.run = run;
  return p;
}

}  // namespace kafkasync
