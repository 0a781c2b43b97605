// The DuckDB side of colcount_bench: loads the rows of a CSV file into a
// table of a database file, then times each count of the benchmark on one
// thread and prints the median milliseconds and the count per query as one
// JSON object.
// Usage: node colcount_duckdb.mjs rows.csv db.duckdb reps
import { DuckDBInstance } from '@duckdb/node-api';
import { firstCell, timeQuery } from './duckdb_timing.mjs';

const [csv, dbPath, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath, { threads: '1' });
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'Owner': 'VARCHAR', 'ClusterId': 'BIGINT', 'ProcId': 'BIGINT', 'JobStatus': 'BIGINT',
             'RequestCpus': 'BIGINT', 'RequestMemory': 'BIGINT', 'RequestDisk': 'BIGINT', 'Cmd': 'VARCHAR',
             'ExitCode': 'BIGINT'})`);
await con.run('CHECKPOINT');
const queries = {
  and: "SELECT count(*) FROM jobs WHERE Owner = 'alice' AND RequestCpus >= 8",
  or: "SELECT count(*) FROM jobs WHERE Owner = 'bob' OR RequestMemory > 60000",
  absent: 'SELECT count(*) FROM jobs WHERE ExitCode IS NULL',
  scoped: "SELECT count(*) FROM jobs WHERE RequestCpus > 4 AND Cmd LIKE '%step1%'",
};
const out = {};
for (const [name, sql] of Object.entries(queries)) {
  const t = await timeQuery(con, sql, reps, firstCell);
  out[name] = { ms: t.ms, count: t.value ?? '' };
}
console.log(JSON.stringify(out));
