// The DuckDB side of reschema_bench: loads the rows of a CSV file into a
// table of a new database file and checkpoints (not timed), then times the
// same column type change, ALTER TABLE ... ALTER COLUMN ... TYPE, followed
// by a CHECKPOINT that writes the table out.
// Usage: node reschema_duckdb.mjs rows.csv db.duckdb
import { DuckDBInstance } from '@duckdb/node-api';
import { statSync } from 'node:fs';

const [csv, dbPath] = process.argv.slice(2);
const inst = await DuckDBInstance.create(dbPath);
const con = await inst.connect();
await con.run(`CREATE TABLE jobs AS SELECT * FROM read_csv('${csv}', header = true, types = {'ExitCode': 'INTEGER'})`);
await con.run('CHECKPOINT');
const t0 = process.hrtime.bigint();
await con.run('ALTER TABLE jobs ALTER COLUMN ExitCode TYPE BIGINT');
await con.run('CHECKPOINT');
const alterMs = Number(process.hrtime.bigint() - t0) / 1e6;
const rows = String((await con.runAndReadAll('SELECT count(*) FROM jobs')).getRows()[0][0]);
console.log(JSON.stringify({ alterMs, rows, fileBytes: statSync(dbPath).size }));
