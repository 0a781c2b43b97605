// The DuckDB side of join_bench: loads the three CSV files of a directory into
// tables, then times each join (DuckDB's default threads, every result read
// whole) and prints the median milliseconds per join as one JSON object.
// Usage: node join_duckdb.mjs dir reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [dir, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(`${dir}/join.duckdb`);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${dir}/jobs.csv', header = true,
  columns = {'owner': 'VARCHAR', 'machine': 'VARCHAR', 'cpus': 'INTEGER', 'mem': 'BIGINT', 'reqid': 'BIGINT'})`);
await con.run(`CREATE TABLE owners AS SELECT * FROM read_csv('${dir}/owners.csv', header = true,
  columns = {'owner': 'VARCHAR', 'grp': 'VARCHAR'})`);
await con.run(`CREATE TABLE machines AS SELECT * FROM read_csv('${dir}/machines.csv', header = true,
  columns = {'machine': 'VARCHAR', 'site': 'VARCHAR', 'cores': 'INTEGER'})`);
await con.run('CHECKPOINT');
const queries = {
  eq_filter: 'SELECT j.reqid, j.mem, o.grp FROM jobs j JOIN owners o ON j.owner = o.owner WHERE j.cpus = 20',
  chain3: `SELECT j.reqid, o.grp, m.site FROM jobs j JOIN owners o ON j.owner = o.owner
           JOIN machines m ON j.machine = m.machine WHERE j.cpus = 20`,
  semi: `SELECT j.reqid FROM jobs j WHERE j.cpus = 20 AND EXISTS (SELECT 1 FROM machines m
         WHERE m.machine = j.machine AND m.site = 'site07')`,
  left: `SELECT j.reqid, m.cores FROM jobs j LEFT JOIN machines m ON j.machine = m.machine
         AND m.cores >= 32 WHERE j.cpus = 20`,
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
