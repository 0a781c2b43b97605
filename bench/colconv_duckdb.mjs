// The DuckDB side of colconv_bench: loads the rows of a CSV file (types
// detected from the file) into a table of a new database file, checkpoints,
// and reports the load's milliseconds and the file's size.
// Usage: node colconv_duckdb.mjs rows.csv db.duckdb
import { DuckDBInstance } from '@duckdb/node-api';
import { statSync } from 'node:fs';

const [csv, dbPath] = process.argv.slice(2);
const t0 = process.hrtime.bigint();
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true)`);
await con.run('CHECKPOINT');
const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
const rows = String((await con.runAndReadAll('SELECT count(*) FROM jobs')).getRows()[0][0]);
console.log(JSON.stringify({ loadMs, rows, fileBytes: statSync(dbPath).size }));
