// Shared by the DuckDB sides of the benchmarks (runDuckdbScript copies it
// beside each script): runs sql reps times on con and gives the median
// milliseconds and what read took from the last result.
export async function timeQuery(con, sql, reps, read) {
  const ms = [];
  let value;
  for (let i = 0; i < reps; i++) {
    const t0 = process.hrtime.bigint();
    const r = await con.runAndReadAll(sql);
    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    value = read(r);
  }
  ms.sort((a, b) => a - b);
  return { ms: ms[Math.floor(ms.length / 2)], value };
}

// The first cell of a result, as text.
export const firstCell = (r) => String(r.getRows()[0][0]);
// The number of rows of a result (each read whole).
export const rowCount = (r) => r.getRows().length;
