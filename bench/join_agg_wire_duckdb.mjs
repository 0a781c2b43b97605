// The DuckDB side of join_agg_wire_bench: loads jobs and owners from the CSV
// files of a directory, then times the join aggregate and the projected join
// (DuckDB's default threads, every result read whole) and prints the median
// milliseconds of each as one JSON object.
// Usage: node join_agg_wire_duckdb.mjs dir reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [dir, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 3);
const inst = await DuckDBInstance.create(`${dir}/join_agg_wire.duckdb`);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${dir}/jobs.csv', header = true,
  columns = {'owner': 'VARCHAR', 'machine': 'VARCHAR', 'cpus': 'INTEGER', 'mem': 'BIGINT', 'reqid': 'BIGINT'})`);
await con.run(`CREATE TABLE owners AS SELECT * FROM read_csv('${dir}/owners.csv', header = true,
  columns = {'owner': 'VARCHAR', 'grp': 'VARCHAR'})`);
await con.run('CHECKPOINT');
const queries = {
  agg: 'SELECT o.grp, count(*), sum(j.cpus) FROM jobs j JOIN owners o ON j.owner = o.owner GROUP BY o.grp',
  wire: 'SELECT j.reqid, j.cpus, o.grp FROM jobs j JOIN owners o ON j.owner = o.owner WHERE j.cpus <= 8',
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
