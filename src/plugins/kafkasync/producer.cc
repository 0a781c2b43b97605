/*
 * Sends records to Kafka through librdkafka and turns its asynchronous answers into one blocking
 * call. NewProducer translates a Config into client settings, creates the topic if the
 * configuration asks for it, and wraps the client handle in a kafkaProducer. Produce queues each
 * record with a pointer to its own slot, then polls; polling runs onDelivery, which stores the
 * result and lowers a shared count. Produce returns once that count is zero. NewProducer relies on
 * rules that Validate enforces, so its Config should have passed through there.
 */
#include "plugins/kafkasync/producer.h"

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>

#include <fmt/core.h>

#include "base/format.h"

namespace kafkasync {
namespace {

constexpr int kTopicRequestMs = 15000;
constexpr int kMessageTimeoutMs = 30000;

// One produce call's records: each delivery report fills its slot.
struct delivery {
  // Sized before the first record is queued and not resized afterwards, since onDelivery writes by
  // index.
  std::vector<rd_kafka_resp_err_t> results;
  // Records handed to librdkafka whose report is still due.
  std::atomic<std::size_t> left{0};
};

// Travels with a message as its opaque pointer and leads the report back to the right entry.
struct slot {
  delivery* d;
  std::size_t index;
};

// Runs on the thread that polls the client. The result is stored before the count drops, so
// whoever sees zero finds every result in place.
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* s = static_cast<slot*>(m->_private);
  if (s == nullptr) return;
  s->d->results[s->index] = m->err;
  s->d->left.fetch_sub(1);
}

base::Status set(rd_kafka_conf_t* conf, const char* key, const std::string& value) {
  char err[512];
  if (rd_kafka_conf_set(conf, key, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    return std::unexpected(base::Errorf("kafka: {}", err));
  }
  return {};
}

// Makes an asynchronous admin request blocking by giving it a queue of its own and waiting there
// for the single answer.
base::Status ensureTopic(rd_kafka_t* rk, const Config& cfg) {
  char err[512];
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(cfg.topic.c_str(), static_cast<int>(cfg.partitions),
                                                  static_cast<int>(cfg.replicationFactor), err, sizeof err);
  if (nt == nullptr) return std::unexpected(base::Errorf("kafka: ensuring topic {}: {}", base::Quote(cfg.topic), err));
  if (cfg.Compacts()) rd_kafka_NewTopic_set_config(nt, "cleanup.policy", "compact");
  rd_kafka_AdminOptions_t* opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_AdminOptions_set_request_timeout(opts, kTopicRequestMs, err, sizeof err);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_CreateTopics(rk, &nt, 1, opts, q);
  // Waits 20 seconds, 5 longer than the request's own timeout, so that a timeout normally arrives
  // as an event with its error text instead of as a null event.
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, kTopicRequestMs + 5000);
  topicAnswer answer;
  if (ev == nullptr) {
    answer.request = {RD_KAFKA_RESP_ERR__TIMED_OUT, "timed out"};
  } else {
    // The event owns these strings, so they are copied into the answer before it is destroyed. A
    // null text becomes empty, and ensureTopicOutcome then falls back to the text for the code.
    const char* msg = rd_kafka_event_error_string(ev);
    answer.request = {rd_kafka_event_error(ev), msg != nullptr ? msg : ""};
    if (const auto* res = rd_kafka_event_CreateTopics_result(ev)) {
      std::size_t n = 0;
      const rd_kafka_topic_result_t** topics = rd_kafka_CreateTopics_result_topics(res, &n);
      for (std::size_t i = 0; i < n; ++i) {
        const char* tm = rd_kafka_topic_result_error_string(topics[i]);
        answer.topics.push_back({rd_kafka_topic_result_error(topics[i]), tm != nullptr ? tm : ""});
      }
    }
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_AdminOptions_destroy(opts);
  rd_kafka_NewTopic_destroy(nt);
  return ensureTopicOutcome(cfg.topic, answer);
}

// Owns the client handle, which is null once closed.
class kafkaProducer final : public Producer {
 public:
  kafkaProducer(rd_kafka_t* rk, std::string topic) : rk_(rk), topic_(std::move(topic)) {}
  ~kafkaProducer() override { Close(); }

  // Can be called repeatedly, and the destructor relies on that. Queued messages get up to 5
  // seconds to leave before the handle is destroyed.
  void Close() override {
    if (rk_ == nullptr) return;
    rd_kafka_flush(rk_, 5000);
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
  }

  base::Status Produce(const base::ContextPtr& ctx, const std::vector<Record>& records) override {
    if (records.empty()) return {};
    if (rk_ == nullptr) return std::unexpected(base::Error::New("kafka: producer is closed"));
    delivery d;
    d.results.assign(records.size(), RD_KAFKA_RESP_ERR_NO_ERROR);
    // Sized once up front: librdkafka holds the address of each slot, and a growing vector would
    // move them.
    std::vector<slot> slots(records.size());
    std::size_t sent = 0;
    base::Status failed;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      slots[i] = slot{&d, i};
      rd_kafka_headers_t* hdrs = rd_kafka_headers_new(r.Headers.size());
      for (const auto& h : r.Headers) {
        rd_kafka_header_add(hdrs, h.Key.data(), static_cast<ssize_t>(h.Key.size()), h.Value.data(),
                            static_cast<ssize_t>(h.Value.size()));
      }
      // Counted before the hand-over so that the count already covers the record when its report
      // arrives; a refused record is taken off again below.
      d.left.fetch_add(1);
      // A missing value is sent as a null pointer, which Kafka treats as a tombstone. An empty
      // string keeps a non-null pointer with length 0 and remains an ordinary empty value.
      void* value = r.Value ? const_cast<char*>(r.Value->data()) : nullptr;
      const std::size_t valueLen = r.Value ? r.Value->size() : 0;
      void* key = const_cast<char*>(r.Key.data());
      const std::size_t keyLen = r.Key.size();
      while (true) {
        // The copy flag makes librdkafka take its own copy of the payload, so the records need not
        // outlive the call. On success it also takes over the headers.
        rd_kafka_resp_err_t err = rd_kafka_producev(
            rk_, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
            RD_KAFKA_V_KEY(key, keyLen), RD_KAFKA_V_VALUE(value, valueLen),
            RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_OPAQUE(&slots[i]), RD_KAFKA_V_END);
        // Polling serves reports of earlier messages, which frees room in the queue, and then the
        // same record is tried again. Once the context has ended, the code is replaced so that the
        // loop stops through the error path.
        if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
          rd_kafka_poll(rk_, 50);
          if (ctx->Done()) err = RD_KAFKA_RESP_ERR__TIMED_OUT;
          else continue;
        }
        if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          // The headers still belong to the caller after a refusal, and no report will come for
          // this record.
          rd_kafka_headers_destroy(hdrs);
          d.left.fetch_sub(1);
          failed = std::unexpected(base::Errorf("kafka: producing: {}", rd_kafka_err2str(err)));
        }
        break;
      }
      // failed is a Status, so this is true once an error has been stored in it. Later records are
      // not attempted.
      if (!failed) break;
      ++sent;
    }
    // Every record handed over is waited for, so no delivery report can
    // outlive this call's slots: each fails by message.timeout.ms at the
    // latest, and at once when the run's context ends (the purge reports
    // them as failed).
    bool purged = false;
    while (d.left.load() > 0) {
      rd_kafka_poll(rk_, 100);
      if (ctx->Done() && !purged) {
        // Purged messages still get a report, so the loop continues until the count reaches zero.
        // The flag keeps the purge to one call.
        rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        purged = true;
      }
    }
    // Delivery errors come before the queueing error, because the refused record follows all those
    // sent. If record 3 is refused and record 1 fails delivery, sent is 3 and the error of record
    // 1 is returned.
    for (std::size_t i = 0; i < sent; ++i) {
      if (d.results[i] != RD_KAFKA_RESP_ERR_NO_ERROR) {
        return std::unexpected(base::Errorf("kafka: producing: {}", rd_kafka_err2str(d.results[i])));
      }
    }
    return failed;
  }

 private:
  rd_kafka_t* rk_;
  std::string topic_;
};

}  // namespace

// Judges the request as a whole first, then the topics in order, and reports the first real error.
// An answer listing no topics passes if the request itself did.
base::Status ensureTopicOutcome(std::string_view topic, const topicAnswer& a) {
  // The topic-already-exists answer (code 36), for the request or the
  // topic, counts as success.
  auto ok = [](int code) { return code == RD_KAFKA_RESP_ERR_NO_ERROR || code == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS; };
  auto fail = [&](const topicAnswer::err& e) -> base::Status {
    std::string text = e.message.empty() ? rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(e.code)) : e.message;
    return std::unexpected(base::Errorf("kafka: ensuring topic {}: {}", base::Quote(topic), text));
  };
  if (!ok(a.request.code)) return fail(a.request);
  for (const auto& t : a.topics) {
    if (!ok(t.code)) return fail(t);
  }
  return {};
}

base::Result<std::unique_ptr<Producer>> NewProducer(const base::ContextPtr&, const Config& cfg) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Holds a reference to the pointer, not a copy, so setting conf to null further down disarms it.
  // Until then each early return frees the settings.
  struct confGuard {
    rd_kafka_conf_t*& c;
    ~confGuard() {
      if (c != nullptr) rd_kafka_conf_destroy(c);
    }
  } guard{conf};
  std::string brokers;
  // Joins with commas: "a:1" and "b:2" become "a:1,b:2".
  for (const auto& b : cfg.brokers) brokers += (brokers.empty() ? "" : ",") + b;
  VELMAR_TRY(set(conf, "bootstrap.servers", brokers));
  // Idempotence, enabled below, requires acknowledgement by all in-sync replicas, so these two
  // settings belong together.
  VELMAR_TRY(set(conf, "acks", "all"));
  VELMAR_TRY(set(conf, "compression.codec", "snappy"));
  VELMAR_TRY(set(conf, "enable.idempotence", "true"));
  // A batch not acknowledged within this fails, and the session starts
  // over from its checkpoint, rather than waiting the client's five minutes.
  VELMAR_TRY(set(conf, "message.timeout.ms", std::to_string(kMessageTimeoutMs)));
  std::string protocol;
  if (cfg.tls) {
    const auto& t = *cfg.tls;
    if (!t.caFile.empty()) {
      auto ca = readCredentialFile(t.caFile);
      if (!ca) return std::unexpected(base::Error::Wrap("kafka TLS: reading caFile", ca.error()));
      // Looks just for the PEM marker, so that a wrong file is reported by name; parsing the
      // content is left to librdkafka.
      if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return std::unexpected(
            base::Errorf("kafka TLS: caFile {} contained no valid certificates", base::Quote(t.caFile)));
      }
      VELMAR_TRY(set(conf, "ssl.ca.pem", *ca));
    }
    if (!t.certFile.empty()) {
      auto cert = readCredentialFile(t.certFile);
      if (!cert) return std::unexpected(base::Error::Wrap("kafka TLS: reading certFile", cert.error()));
      // Read without testing for an empty path, because Validate refuses a certFile without a
      // keyFile.
      auto key = readCredentialFile(t.keyFile);
      if (!key) return std::unexpected(base::Error::Wrap("kafka TLS: reading keyFile", key.error()));
      auto st = set(conf, "ssl.certificate.pem", *cert);
      if (st) st = set(conf, "ssl.key.pem", *key);
      if (!st) return std::unexpected(base::Error::Wrap("kafka TLS: loading client cert/key for mutual TLS", st.error()));
    }
    // Makes the client check the broker's host name against its certificate.
    VELMAR_TRY(set(conf, "ssl.endpoint.identification.algorithm", "https"));
    protocol = "ssl";
  }
  if (cfg.sasl) {
    auto pw = cfg.sasl->ResolvePassword();
    if (!pw) return std::unexpected(base::Error::Wrap("kafka", pw.error()));
    VELMAR_TRY(set(conf, "sasl.mechanisms", cfg.sasl->mechanism.empty() ? "SCRAM-SHA-256" : cfg.sasl->mechanism));
    VELMAR_TRY(set(conf, "sasl.username", cfg.sasl->username));
    VELMAR_TRY(set(conf, "sasl.password", *pw));
    // TLS and SASL together give sasl_ssl, SASL alone sasl_plaintext, and TLS alone keeps ssl.
    // With neither, the property is left at the client's default.
    protocol = protocol.empty() ? "sasl_plaintext" : "sasl_ssl";
  }
  if (!protocol.empty()) VELMAR_TRY(set(conf, "security.protocol", protocol));
  // Must be set before rd_kafka_new, which takes over the settings when it succeeds.
  rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  // On failure the settings still belong to this function, and the guard frees them.
  if (rk == nullptr) return std::unexpected(base::Errorf("kafka: {}", err));
  conf = nullptr;  // owned by rk now
  if (cfg.ManagesTopic()) {
    if (auto st = ensureTopic(rk, cfg); !st) {
      // No kafkaProducer owns the handle yet, so it has to be destroyed by hand.
      rd_kafka_destroy(rk);
      return std::unexpected(st.error());
    }
  }
  return std::make_unique<kafkaProducer>(rk, cfg.topic);
}

}  // namespace kafkasync
