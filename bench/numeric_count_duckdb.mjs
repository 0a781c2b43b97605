// The DuckDB side of numeric_count_bench: loads the rows of a CSV file once
// into an in-memory table, then times the count and the statistics query
// with SET threads at 1 and at the given count, and prints the median
// milliseconds of each as one JSON object (count1, countN, stats1, statsN).
// Usage: node numeric_count_duckdb.mjs rows.csv reps threads
import { DuckDBInstance } from '@duckdb/node-api';
import { firstCell, timeQuery } from './duckdb_timing.mjs';

const [csv, repsArg, threadsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const threads = Number(threadsArg || 1);
const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'ClusterId': 'BIGINT', 'ProcId': 'INTEGER', 'Owner': 'VARCHAR', 'JobStatus': 'INTEGER',
             'JobPrio': 'INTEGER', 'QDate': 'BIGINT', 'RequestCpus': 'INTEGER', 'RequestMemory': 'BIGINT',
             'RequestDisk': 'BIGINT', 'ImageSize': 'BIGINT', 'NumJobStarts': 'INTEGER',
             'RemoteWallClockTime': 'DOUBLE'})`);
const queries = {
  count: 'SELECT count(*) FROM jobs WHERE RequestCpus > 4 AND RequestMemory <= 16384 AND QDate >= 1750000000',
  stats: 'SELECT count(RequestMemory), sum(RequestMemory), min(RequestMemory), max(RequestMemory) FROM jobs ' +
         'WHERE RequestCpus >= 8',
};
const out = {};
for (const [suffix, t] of [['1', 1], ['N', threads]]) {
  await con.run(`SET threads = ${t}`);
  for (const [name, sql] of Object.entries(queries)) out[name + suffix] = await timeQuery(con, sql, reps, firstCell);
}
console.log(JSON.stringify(out));
