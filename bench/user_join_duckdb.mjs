// The DuckDB side of user_join_bench: loads jobs.csv and machines.csv of a
// directory into tables, then times each statement (one warm-up, then reps,
// default threads) and prints the median milliseconds as one JSON object.
// Usage: node user_join_duckdb.mjs dir reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [dir, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(`${dir}/join.duckdb`);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${dir}/jobs.csv', header = true,
  columns = {'key': 'VARCHAR', 'owner': 'VARCHAR', 'machine': 'VARCHAR', 'cpus': 'INTEGER', 'mem': 'INTEGER'})`);
await con.run(`CREATE TABLE machines AS SELECT * FROM read_csv('${dir}/machines.csv', header = true,
  columns = {'name': 'VARCHAR', 'site': 'VARCHAR', 'cores': 'INTEGER'})`);
await con.run('CHECKPOINT');
const queries = {
  count: 'SELECT count(*) FROM jobs j JOIN machines m ON j.machine = m.name',
  agg: 'SELECT m.site, count(*), sum(j.cpus) FROM jobs j JOIN machines m ON j.machine = m.name GROUP BY m.site',
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  await timeQuery(con, sql, 1, rowCount);
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
