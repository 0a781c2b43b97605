// The DuckDB side of aggregate_bench: loads the rows of a CSV file into a
// table, then times each query of the benchmark (DuckDB's default threads)
// and prints the median milliseconds per query as one JSON object.
// Usage: node aggregate_duckdb.mjs rows.csv db.duckdb reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [csv, dbPath, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'owner': 'VARCHAR', 'cpus': 'BIGINT', 'mem': 'BIGINT', 'ts': 'BIGINT', 'reqid': 'BIGINT'})`);
await con.run('CHECKPOINT');
const queries = {
  by_owner: 'SELECT owner, count(*), sum(cpus), avg(mem) FROM jobs GROUP BY owner',
  hourly: 'SELECT ts // 3600 * 3600 AS b, min(mem), max(mem) FROM jobs GROUP BY b',
  count_where: 'SELECT count(*) FROM jobs WHERE cpus > 8',
  sum_where: 'SELECT sum(mem) FROM jobs WHERE cpus > 8',
  max_all: 'SELECT max(mem) FROM jobs',
  median_ndv: 'SELECT owner, median(mem), approx_count_distinct(reqid) FROM jobs GROUP BY owner',
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
