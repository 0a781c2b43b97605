// Reads a topic from its start to the high watermark that each partition has
// when the read begins, with kafkajs and its snappy codec, and prints one JSON
// line per record: key, value (null for a tombstone), the headers (values in
// hex) and the partition and offset. Usage: read_kafka.js BROKERS TOPIC, the
// brokers separated by commas. Exit status 1 with the reason on standard
// error when the read fails or does not end within eight minutes (a loaded
// machine slows node down a lot).
'use strict';
const { Kafka, CompressionTypes, CompressionCodecs, logLevel } = require('kafkajs');
const SnappyCodec = require('kafkajs-snappy');

CompressionCodecs[CompressionTypes.Snappy] = SnappyCodec;

async function main() {
  const [brokers, topic] = process.argv.slice(2);
  if (!brokers || !topic) throw new Error('usage: read_kafka.js BROKERS TOPIC');
  const kafka = new Kafka({
    clientId: 'readback',
    brokers: brokers.split(','),
    logLevel: logLevel.NOTHING,
    retry: { retries: 10 },
  });

  const admin = kafka.admin();
  await admin.connect();
  const offsets = await admin.fetchTopicOffsets(topic);
  await admin.disconnect();
  // partition -> the offset after its last record
  const high = new Map(offsets.map((o) => [o.partition, BigInt(o.high)]));
  const left = new Set([...high].filter(([, h]) => h > 0n).map(([p]) => p));
  if (left.size === 0) return;

  const consumer = kafka.consumer({ groupId: `readback-${process.pid}-${Date.now()}` });
  // A batch that does not decode (a missing codec among them) crashes the
  // consumer: fail at once rather than retry until the time-out.
  consumer.on(consumer.events.CRASH, ({ payload }) => {
    process.stderr.write(`read_kafka: consumer crashed: ${payload.error && payload.error.stack}\n`);
    process.exit(1);
  });
  await consumer.connect();
  await consumer.subscribe({ topics: [topic], fromBeginning: true });
  let finish;
  const done = new Promise((resolve) => {
    finish = resolve;
  });
  const out = [];
  await consumer.run({
    eachMessage: async ({ partition, message }) => {
      const offset = BigInt(message.offset);
      if (offset >= high.get(partition)) return;
      const headers = {};
      for (const [k, v] of Object.entries(message.headers || {})) {
        headers[k] = Buffer.isBuffer(v) ? v.toString('hex') : Buffer.from(String(v)).toString('hex');
      }
      out.push(
        JSON.stringify({
          partition,
          offset: message.offset,
          key: message.key === null ? null : message.key.toString('utf8'),
          value: message.value === null ? null : message.value.toString('utf8'),
          headers,
        }),
      );
      if (offset + 1n >= high.get(partition)) {
        left.delete(partition);
        if (left.size === 0) finish();
      }
    },
  });
  await done;
  await consumer.disconnect();
  process.stdout.write(out.length > 0 ? out.join('\n') + '\n' : '');
}

const timer = setTimeout(() => {
  process.stderr.write('read_kafka: no end within eight minutes\n');
  process.exit(1);
}, 480000);
main().then(
  () => {
    clearTimeout(timer);
    process.exit(0);
  },
  (err) => {
    process.stderr.write(`read_kafka: ${err && err.stack ? err.stack : err}\n`);
    process.exit(1);
  },
);
