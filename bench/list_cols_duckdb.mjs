// The DuckDB side of list_cols_bench: loads the rows of an NDJSON file into a
// table with LIST columns in a new database file, checkpoints, then on one
// thread times the sum of the integer lists (list_sum) and the count of the
// string lists' elements (len), and reports the file's size.
// Usage: node list_cols_duckdb.mjs rows.json db.duckdb reps
import { DuckDBInstance } from '@duckdb/node-api';
import { statSync } from 'node:fs';
import { timeQuery, firstCell } from './duckdb_timing.mjs';

const [json, dbPath, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_json('${json}', format = 'newline_delimited',
  columns = {Seq: 'BIGINT', Owner: 'VARCHAR', Cpus: 'BIGINT', Memory: 'BIGINT', Req: 'VARCHAR',
             Ints: 'BIGINT[]', Hosts: 'VARCHAR[]'})`);
await con.run('CHECKPOINT');
await con.run('SET threads = 1');
const sum = await timeQuery(con, 'SELECT sum(list_sum(Ints)) FROM jobs', reps, firstCell);
const len = await timeQuery(con, 'SELECT sum(len(Hosts)) FROM jobs', reps, firstCell);
console.log(JSON.stringify({ sum: { ms: sum.ms, value: sum.value }, len: { ms: len.ms, value: len.value },
                             fileBytes: statSync(dbPath).size }));
