// The DuckDB side of columnar_bench: loads the rows of a CSV file into a
// table of a database file, then times, on one thread, the sum of a column
// and the count of rows equal to a string, and reports the file's size.
// Usage: node columnar_duckdb.mjs rows.csv db.duckdb reps
import { DuckDBInstance } from '@duckdb/node-api';
import { firstCell, timeQuery } from './duckdb_timing.mjs';
import { statSync } from 'node:fs';

const [csv, dbPath, repsArg] = process.argv.slice(2);
const reps = Number(repsArg || 5);
const inst = await DuckDBInstance.create(dbPath, { threads: '1' });
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true)`);
await con.run('CHECKPOINT');
const time = (sql) => timeQuery(con, sql, reps, firstCell);
const sum = await time('SELECT sum(RequestMemory) FROM jobs');
const count = await time("SELECT count(*) FROM jobs WHERE Owner = 'carol'");
console.log(JSON.stringify({ sumMs: sum.ms, sum: sum.value, countMs: count.ms, count: count.value,
                             fileBytes: statSync(dbPath).size }));
