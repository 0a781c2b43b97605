// The DuckDB side of join_plan_bench: loads the five CSV files of a directory
// into tables, then times each join (DuckDB's default threads, every result
// read whole) and prints the median milliseconds per join as one JSON object.
// Usage: node join_plan_duckdb.mjs dir reps
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [dir, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 3);
const inst = await DuckDBInstance.create(`${dir}/join_plan.duckdb`);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${dir}/jobs.csv', header = true,
  columns = {'owner': 'VARCHAR', 'machine': 'VARCHAR', 'cpus': 'INTEGER', 'mem': 'BIGINT', 'reqid': 'BIGINT'})`);
await con.run(`CREATE TABLE owners AS SELECT * FROM read_csv('${dir}/owners.csv', header = true,
  columns = {'owner': 'VARCHAR', 'grp': 'VARCHAR'})`);
await con.run(`CREATE TABLE machines AS SELECT * FROM read_csv('${dir}/machines.csv', header = true,
  columns = {'machine': 'VARCHAR', 'site': 'VARCHAR', 'cores': 'INTEGER'})`);
await con.run(`CREATE TABLE quotas AS SELECT * FROM read_csv('${dir}/quotas.csv', header = true,
  columns = {'owner': 'VARCHAR', 'cap': 'INTEGER'})`);
await con.run(`CREATE TABLE projects AS SELECT * FROM read_csv('${dir}/projects.csv', header = true,
  columns = {'owner': 'VARCHAR', 'proj': 'VARCHAR'})`);
await con.run('CHECKPOINT');
const queries = {
  build_side: 'SELECT o.grp, j.reqid FROM owners o JOIN jobs j ON j.owner = o.owner WHERE j.cpus <= 8',
  probe200: "SELECT o.grp, j.reqid FROM owners o JOIN jobs j ON j.owner = o.owner WHERE o.owner < 'owner0200'",
  probe20: "SELECT o.owner, j.reqid FROM owners o JOIN jobs j ON j.owner = o.owner WHERE o.grp = 'grp7'",
  chain4: `SELECT j.reqid, p.proj, q.cap, o.grp FROM jobs j JOIN projects p ON p.owner = j.owner
           JOIN quotas q ON q.owner = j.owner JOIN owners o ON o.owner = j.owner WHERE o.grp = 'grp7'`,
  eq_all: 'SELECT j.reqid, o.grp FROM jobs j JOIN owners o ON j.owner = o.owner WHERE j.cpus <= 8',
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, rowCount);
  out[name] = { ms: t.ms, rows: t.value ?? 0 };
}
console.log(JSON.stringify(out));
