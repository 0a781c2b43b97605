// The DuckDB side of analytics_user_bench, kept running so that its statements
// interleave with the other systems': loads jobs.csv of a directory into a
// table of a file database (the time printed as {"load_ms":...}), then reads
// one statement a line from standard input and answers each with one JSON line
// {"ms":..., "rows":[[cell, ...], ...]} (cells as text), or {"error":...}.
// Usage: node analytics_user_duckdb.mjs dir
import { DuckDBInstance } from '@duckdb/node-api';
import { createInterface } from 'node:readline';

const [dir] = process.argv.slice(2);
const inst = await DuckDBInstance.create(`${dir}/analytics.duckdb`);
const con = await inst.connect();
const t0 = process.hrtime.bigint();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${dir}/jobs.csv', header = true,
  columns = {'key': 'VARCHAR', 'owner': 'VARCHAR', 'imagesize': 'BIGINT', 'qdate': 'BIGINT',
             'cpus': 'BIGINT', 'mem': 'BIGINT', 'status': 'VARCHAR'})`);
await con.run('CHECKPOINT');
console.log(JSON.stringify({ load_ms: Number(process.hrtime.bigint() - t0) / 1e6 }));

const cell = (v) => (v === null ? '' : String(v));
for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() === '') continue;
  try {
    const t = process.hrtime.bigint();
    const r = await con.runAndReadAll(line);
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    console.log(JSON.stringify({ ms, rows: r.getRows().map((row) => row.map(cell)) }));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e.message || e) }));
  }
}
