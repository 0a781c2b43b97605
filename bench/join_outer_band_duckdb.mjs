// The DuckDB side of join_outer_band_bench: loads the three CSV files of a
// directory into tables, then times each join (DuckDB's default threads,
// every result read whole) and prints the median milliseconds per join as one
// JSON object.
// Usage: node join_outer_band_duckdb.mjs dir reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [dir, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 3);
const inst = await DuckDBInstance.create(`${dir}/join_outer_band.duckdb`);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${dir}/jobs.csv', header = true,
  columns = {'owner': 'VARCHAR', 'machine': 'VARCHAR', 'cpus': 'INTEGER', 'ts': 'BIGINT', 'reqid': 'BIGINT'})`);
await con.run(`CREATE TABLE hosts200 AS SELECT * FROM read_csv('${dir}/hosts200.csv', header = true,
  columns = {'machine': 'VARCHAR'})`);
await con.run(`CREATE TABLE windows AS SELECT * FROM read_csv('${dir}/windows.csv', header = true,
  columns = {'id': 'INTEGER', 'lo': 'BIGINT', 'hi': 'BIGINT'})`);
await con.run('CHECKPOINT');
const queries = {
  outer200: 'SELECT h.machine, j.reqid FROM hosts200 h JOIN jobs j ON j.machine = h.machine',
  band: 'SELECT w.id, j.reqid FROM jobs j JOIN windows w ON j.ts >= w.lo AND j.ts < w.hi',
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
