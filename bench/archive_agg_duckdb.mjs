// The DuckDB side of archive_agg_bench: loads the job rows of a CSV file,
// then times each query (DuckDB's default threads) and prints the median
// milliseconds per query as one JSON object.
// Usage: node archive_agg_duckdb.mjs rows.csv db.duckdb reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [csv, dbPath, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'owner': 'VARCHAR', 'status': 'VARCHAR', 'ts': 'BIGINT', 'mem': 'BIGINT', 'cpus': 'BIGINT',
             'cmd': 'VARCHAR', 'args': 'VARCHAR', 'iwd': 'VARCHAR'})`);
await con.run('CHECKPOINT');
const queries = {
  top10_ts: 'SELECT owner, ts FROM jobs ORDER BY ts DESC LIMIT 10',
  top10_mem: 'SELECT owner, mem FROM jobs ORDER BY mem DESC LIMIT 10',
  top3_mem_owner: `SELECT owner, mem FROM (SELECT owner, mem, row_number() OVER (PARTITION BY owner ORDER BY mem DESC) AS rn
                   FROM jobs) WHERE rn <= 3`,
  count_status: 'SELECT status, count(*) FROM jobs GROUP BY status',
  count_status_hour: 'SELECT status, ts // 3600 * 3600 AS b, count(*) FROM jobs GROUP BY status, b',
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
