// The DuckDB side of colexport_bench: loads the rows of a CSV file into a
// table of a database file, then at one thread times reading four columns
// and three as data chunks (all rows, and the last tenth by QDate) and the top 100 by
// QDate, printing the median milliseconds and row counts as one JSON object.
// Usage: node colexport_duckdb.mjs rows.csv db.duckdb reps qdate
import { DuckDBInstance } from '@duckdb/node-api';
import { rowCount, timeQuery } from './duckdb_timing.mjs';

const [csv, dbPath, repsArg, qdate] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true,
  columns = {'Owner': 'VARCHAR', 'ClusterId': 'BIGINT', 'ProcId': 'BIGINT', 'JobStatus': 'BIGINT',
             'RequestCpus': 'BIGINT', 'RequestMemory': 'BIGINT', 'RequestDisk': 'BIGINT', 'Cmd': 'VARCHAR',
             'ExitCode': 'BIGINT', 'QDate': 'BIGINT', 'RemoteUserCpu': 'DOUBLE'})`);
await con.run('CHECKPOINT');
await con.run('SET threads = 1');

// Every chunk fetched, its columns touched, nothing turned into JS values.
async function chunks(sql) {
  const ms = [];
  let rows = 0;
  for (let i = 0; i < reps; i++) {
    rows = 0;
    const t0 = process.hrtime.bigint();
    const r = await con.stream(sql);
    for (;;) {
      const ch = await r.fetchChunk();
      if (ch === null || ch.rowCount === 0) break;
      for (let c = 0; c < ch.columnCount; c++) ch.getColumnVector(c);
      rows += ch.rowCount;
    }
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ms.sort((a, b) => a - b);
  return { ms: ms[Math.floor(ms.length / 2)], count: rows };
}

const cols = 'Owner, RequestCpus, RequestMemory, QDate';
const out = {};
out.batches_all = await chunks(`SELECT ${cols} FROM jobs`);
out.batches_tenth = await chunks(`SELECT ${cols} FROM jobs WHERE QDate >= ${qdate}`);
const cols3 = 'Owner, RequestCpus, QDate';
out.projected_all = await chunks(`SELECT ${cols3} FROM jobs`);
out.projected_tenth = await chunks(`SELECT ${cols3} FROM jobs WHERE QDate >= ${qdate}`);
const top = await timeQuery(con, 'SELECT QDate FROM jobs ORDER BY QDate DESC LIMIT 100', reps, rowCount);
out.topk = { ms: top.ms, count: top.value };
console.log(JSON.stringify(out));
