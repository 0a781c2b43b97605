// The DuckDB side of colgroup_bench: loads the rows of a CSV file into a
// table of a database file, then times each grouped query of the benchmark
// at each thread count and prints the median milliseconds and the group
// count per query and thread count as one JSON object.
// Usage: node colgroup_duckdb.mjs rows.csv db.duckdb reps qdate threads...
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [csv, dbPath, repsArg, qdate, ...threadArgs] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'Owner': 'VARCHAR', 'ClusterId': 'BIGINT', 'ProcId': 'BIGINT', 'JobStatus': 'BIGINT',
             'RequestCpus': 'BIGINT', 'RequestMemory': 'BIGINT', 'RequestDisk': 'BIGINT', 'Cmd': 'VARCHAR',
             'ExitCode': 'BIGINT', 'QDate': 'BIGINT', 'RemoteUserCpu': 'DOUBLE'})`);
await con.run('CHECKPOINT');
const where = { all: '', qdate: ` WHERE QDate >= ${qdate}` };
const queries = {
  mem_by_owner: (w) =>
    `SELECT Owner, count(*), sum(RequestMemory), min(RequestMemory), max(RequestMemory) FROM jobs${w} GROUP BY Owner`,
  cpu_by_cpus4: (w) =>
    `SELECT (RequestCpus // 4) * 4 AS b, count(*), sum(RemoteUserCpu), min(RemoteUserCpu), max(RemoteUserCpu) ` +
    `FROM jobs${w} GROUP BY b`,
  owner_status_filtered: (w) =>
    `SELECT Owner, JobStatus, count(*), count(*) FILTER (WHERE RequestMemory > 32768) FROM jobs${w} ` +
    `GROUP BY Owner, JobStatus`,
};
const out = {};
for (const t of threadArgs) {
  await con.run(`SET threads = ${Number(t)}`);
  for (const [name, sql] of Object.entries(queries)) {
    for (const [wn, w] of Object.entries(where)) {
      const r = await timeQuery(con, sql(w), reps, rowCount);
      out[`${name}_${wn}_${t}`] = { ms: r.ms, count: r.value ?? '' };
    }
  }
}
console.log(JSON.stringify(out));
