// The texts .help prints, by topic. Every example statement in them, on a line
// of its own, is one the parser accepts (the session's tests parse each one).
#include "repl/shell/shell_session.h"

namespace repl {

namespace {

// The topics, each ending in a line end; .help prints the overview, .help NAME
// one topic, .help all every topic.
constexpr std::string_view kOverview = R"(velmardb shell: SQL over tables of Rovel records. Each table is a collection of Rovel records (ads),
and a row's primary key lives in its "Key" attribute (-key-attr names another). One line is one statement.


Help topics:
  .help sql      statements with examples, and notes on WHERE, aggregates, joins, transactions,
                 indexes, matching, watching, views, schedules and point-in-time reads
  .help meta     the dot-commands: settings, diagnostics and management
  .help load     loading record streams and exporting Arrow streams (velmardb-cli load, arrow)
  .help all      all of it

A first session:
  CREATE TABLE jobs;
  INSERT INTO jobs (Key, Owner, JobStatus, RequestCpus) VALUES ('job.1', 'alice', 1, 4);
  SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner;
  .tables
  .quit
)";

// The raw string ends at the first closing parenthesis directly followed by a double quote, so no
// example may contain that pair; the reverse order, as after "physics" below, is harmless. One
// line is one statement in the shell, which is why long examples are not wrapped while the prose
// is. Wrapped prose and examples in the notes share the same four-blank indent, so indentation
// alone does not tell them apart. The owners view ties in with .export: label_Owner and
// metric_Count come out as the metric owners_Count with the label Owner.
constexpr std::string_view kSql = R"(Statements (a trailing ; is optional):
  CREATE TABLE jobs;
  CREATE TABLE scratch MEMORY;                 -- RAM-only: nothing on disk, gone after a daemon restart
  CREATE TABLE runs PRIMARY KEY (Owner, ClusterId);
  CREATE VALUE INDEX ON jobs (JobStatus, RequestCpus);
  CREATE CATEGORICAL INDEX ON jobs (Owner);
  CREATE TEXT INDEX ON jobs (Cmd);
  SELECT Owner, JobStatus FROM jobs WHERE JobStatus = 2 ORDER BY QDate DESC LIMIT 10;
  SELECT Key, Cmd FROM jobs WHERE MATCH(Cmd) AGAINST ('render frames');
  SELECT DISTINCT Owner FROM jobs;
  SELECT Owner, COUNT(*) AS n, SUM(RequestCpus) AS cpus, AVG(ImageSize) FROM jobs GROUP BY Owner;
  SELECT Owner, COUNT(*) AS n FROM jobs GROUP BY Owner HAVING COUNT(*) > 100 ORDER BY n DESC;
  INSERT INTO jobs (Key, Owner, JobStatus, RequestCpus) VALUES ('job.1', 'alice', 1, 4);
  UPDATE jobs SET JobStatus = 3 WHERE Owner = 'alice' AND JobStatus = 1;
  DELETE FROM jobs WHERE JobStatus = 4;
  DROP INDEX ON jobs (Owner);
  DROP TEXT INDEX ON jobs (Cmd);
  DROP TABLE scratch;
  BEGIN;
  COMMIT;                                      -- or ROLLBACK; to throw the buffered writes away
  CREATE MATERIALIZED VIEW owners MAXSERIES 500 AS SELECT Owner AS label_Owner, COUNT(*) AS metric_Count FROM jobs GROUP BY Owner;
  DROP MATERIALIZED VIEW owners;
  MATCH jobs TO machines WHERE TARGET State = 'Unclaimed' WHERE JobStatus = 1 LIMIT 20;
  MATCH jobs TO machines USING (RequestCpus, RequestMemory) WHERE JobStatus = 1;
  MATCH KEY 'job.1' IN jobs TO machines NOPREEMPT;
  WATCH * FROM jobs WHERE Owner = 'alice' SINCE BEGINNING LIMIT 100;
  WATCH Key, JobStatus FROM jobs;

Notes:
  WHERE is a Rovel expression: Owner == "alice" && RequestCpus >= 4, member(JobStatus, {1, 2}),
    regexp("^render", Cmd). The SQL spellings are read too: = for ==, <> for !=, AND, OR, NOT,
    'single-quoted' strings, IS NULL / IS NOT NULL (is undefined / isnt undefined) and CASE WHEN ...
    THEN ... ELSE ... END, and x IN (a, b) (also member(x, {a, b})); a range outside JOIN ON is written
    x >= a AND x <= b. An attribute a record lacks is undefined, and a comparison with it is not true.
    SELECT * FROM jobs WHERE Owner = 'alice' AND (JobStatus <> 4 OR ExitCode IS NULL)
    SELECT Key FROM jobs WHERE member(JobStatus, {1, 2}) && regexp("^render", Cmd)
  Aggregates: COUNT(*), COUNT(attr), SUM, AVG, MIN, MAX, MEDIAN, STDDEV, PERCENTILE(attr, 0.95) and
    APPROX_MEDIAN / APPROX_PERCENTILE; expressions over them work in the select list and in HAVING:
    SELECT Owner, SUM(RemoteUserCpu) / COUNT(*) AS per_job FROM jobs GROUP BY Owner
    SELECT Owner, PERCENTILE(ImageSize, 0.95) AS p95, MAX(QDate) - MIN(QDate) AS span FROM jobs GROUP BY Owner
  COUNT(DISTINCT attr) counts distinct values; FILTER (WHERE ...) after an aggregate limits the rows it
    reads:
    SELECT Owner, COUNT(DISTINCT RemoteHost) AS hosts, COUNT(*) FILTER (WHERE JobStatus = 5) AS held FROM jobs GROUP BY Owner
  GROUP BY takes attributes, expressions, select-list aliases and time buckets; HAVING filters the
    groups (it may name aggregates or their aliases):
    SELECT time_bucket(QDate, '1h') AS hour, COUNT(*) AS n FROM jobs GROUP BY hour HAVING COUNT(*) > 10
    SELECT RequestCpus * 2 AS slots, COUNT(*) FROM jobs GROUP BY RequestCpus * 2
  Plans: EXPLAIN shows the plan (what the server does and what the shell does); EXPLAIN ANALYZE
    runs the statement too and adds the measured rows and times:
    EXPLAIN SELECT Owner FROM jobs WHERE JobStatus = 2 ORDER BY QDate LIMIT 5
    EXPLAIN ANALYZE SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner
  Ranking windows: ROW_NUMBER(), RANK() and DENSE_RANK() OVER (PARTITION BY ... ORDER BY ...), filtered
    with QUALIFY:
    SELECT Owner, Key, ROW_NUMBER() OVER (PARTITION BY Owner ORDER BY QDate DESC) AS r FROM jobs QUALIFY r <= 3
  JOIN: INNER, LEFT and CROSS JOIN of up to eight tables (swap the tables for RIGHT); attributes are
    qualified by the table's alias. A band join bounds one side by the other with BETWEEN in ON. UNION
    removes duplicate rows, UNION ALL keeps them:
    SELECT j.Owner, m.Name FROM jobs j JOIN machines m ON j.RemoteHost == m.Name WHERE m.Cpus >= 8
    SELECT j.Key, e.Text FROM jobs j LEFT JOIN events e ON j.Key == e.Job AND e.t BETWEEN j.t - 60 AND j.t + 60
    SELECT Owner FROM jobs UNION SELECT Owner FROM history
  Subqueries stand in WHERE: EXISTS (SELECT ...), k IN (SELECT ...) and scalar (SELECT ...) values:
    SELECT Key FROM jobs WHERE Owner IN (SELECT Name FROM users WHERE Dept == "physics")
  Writes: INSERT names its columns; a row without a Key gets a generated one (row-1, row-2, ...).
    The values after SET are Rovel expressions stored as written; one that reads an attribute the
    same statement sets (SET n = n + 1) is refused. INSERT ... SELECT stores a grouped summary of
    one table in another in one request:
    INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner
  Transactions: BEGIN ... COMMIT or ROLLBACK cover one table; reads inside see the transaction's own
    writes so far on top of the committed state, and nobody else sees them before COMMIT; CREATE
    and DROP (DDL) are not transactional and take effect at once.
  Indexes: VALUE (numbers: equality and ranges; one index per listed attribute), CATEGORICAL
    (strings and booleans: equality, best with few distinct values), TEXT / FULLTEXT (words, for
    MATCH(attr) AGAINST); INDEX ON t (*) indexes every attribute. String equality such as
    Owner = 'alice' takes a CATEGORICAL index. The planner walks an index only when that reads
    fewer records than a scan.
  Matching: MATCH is greedy: requests are taken in the order they are read, and each gets the
    best-ranked resource (by the request's Rank) that the two Requirements accept and no earlier request took;
    one request per resource, and a request with no resource left still gets its row (with an
    empty resource). WHERE TARGET filters the resources, a plain WHERE the requests; USING names the
    request attributes that decide its candidates, so alike requests share one ranked list;
    NOPREEMPT leaves Claimed resources out; MATCH KEY 'k' IN matches the one request with that key.
  Watching: WATCH cols FROM t [WHERE cond] [SINCE NOW | SINCE BEGINNING] [LIMIT n] tails a table's
    changes live: from now (the default) or from the table's first record, until Ctrl+C, its LIMIT,
    or the end of the stream. Aggregates are not allowed in WATCH.
  Materialized views: CREATE MATERIALIZED VIEW v [MAXSERIES n] AS SELECT ... GROUP BY ... keeps the
    grouped rows up to date as the table changes; MAXSERIES bounds the number of groups kept. For
    .export, columns named label_<x> become the label x and columns named metric_<x> the metric v_<x>
    (Prometheus text); other columns are not exported.
  Schedules: CREATE SCHEDULE runs an INSERT ... SELECT inside the daemon at a fixed interval; DROP
    SCHEDULE removes it; .schedules lists them with their runs, failures and last errors:
    CREATE SCHEDULE hourly EVERY '1h' AS INSERT INTO summary (Owner, n) SELECT Owner, COUNT(*) FROM jobs GROUP BY Owner
    DROP SCHEDULE hourly

Point-in-time reads (tables with .timetravel on):
  SELECT * FROM jobs FOR SYSTEM_TIME AS OF '2026-01-02T15:04:05Z' WHERE Owner = 'alice'
  SELECT COUNT(*) FROM jobs AS OF '2026-01-02 15:04:05'
  SELECT * FROM jobs AS OF '-1h'
  The time is RFC 3339, a date and a time separated by a blank, or a relative look-back such as '-1h'
  or '-30m'.
)";

// Being a raw string, it prints \q as written; in an ordinary literal the backslash would have to
// be doubled. Columns are lined up with blanks, so a longer command form needs its description and
// the wrapped lines under it moved by hand. The topic names stand in several places that have to
// agree: the .help line here, the list in kOverview and the comparisons in helpTopic. A new topic
// needs all three, and a place in helpText if .help all is to show it. Commands marked ADMIN or
// DAEMON are only described as such here; this text enforces nothing.
constexpr std::string_view kMeta = R"(Meta-commands:
  .help [topic]               the topics below; .help sql, .help meta, .help load, .help all
  .tables                     list the tables (* marks the current one)
  .use [table]                set or show the current table (default ads)
  .format [name]              table (aligned columns), json (one object per line), rovel (old line
                              syntax), rovel-new (bracketed syntax) or arrow (an Arrow IPC stream per
                              SELECT; .output a file first)
  .dialect [rovel|ansi]       how WHERE text is read: as Rovel expressions (rovel, the default) or as
                              ANSI SQL (ansi: =, <>, AND, OR, NOT, IS [NOT] NULL, IN, BETWEEN over the
                              columns some record of the table holds); velmardb-cli -dialect ansi too
  .output [file|stdout]       send results to a file (created or truncated), or back to the terminal
  .views                      list the materialized views
  .schedules                  list the scheduled statements and their last runs
  .export [view]              write views as Prometheus text
  .version                    release, revision and toolchain of this shell
  .quit                       leave (also .exit, \q, end of input)

Diagnostics (on the current table unless one is named):
  .stats [table]              records, segments, sizes, codecs and the table's settings
  .indexes [table]            index definitions and their sizes
  .hot [table]                the hot attributes of the record format
  .schema [table]             the table's base schema
  .schema fit [table] [sampleMax]        how well a sample of the records fits the schema (ADMIN)
  .schema groups [table]      the committed secondary schemas (co-occurring attributes)
  .schema groups sample [table] [args]  a fresh candidate derivation from the current data (ADMIN)
  .schema require [table]     the attributes stored whether or not a record has them
  .slow [table] [n]           the n slowest query shapes with their counts and times
  .slow reset [table]         forget the query-shape statistics (ADMIN)
  .suggest [table]            index suggestions from the workload, and indexes nobody uses
  .suggest -i [table]         review the suggestions one by one and apply the accepted ones (ADMIN)
  .explain <Rovel constraint> how the current table would answer a constraint
  .explain MATCH KEY '<key>' IN <requests> TO <resources>   how the server would match one request

Management (ADMIN means the daemon authorizes the connection as ADMINISTRATOR or DAEMON):
  .addindex [table] value|categorical|text attr...   add an index (ADMIN)
  .dropindex [table] [text] attr...      drop an index (ADMIN)
  .reindex [table|-all] [args]           rebuild the indexes (ADMIN)
  .addhot attr...                        add hot attributes to the current table (ADMIN)
  .refreshhot [-all] [sampleMax topN]    re-choose the hot attributes from a sample (ADMIN)
  .analyze [table|-all] [args]           refresh the statistics (ADMIN)
  .rewrite [table|-all] [args]           rewrite the segments in the current format (ADMIN)
  .schema require add attr...            require attributes of the current table (ADMIN)
  .schema require drop attr...           stop requiring them (ADMIN)
  .schema rebuild [table] [sampleMax topN]   derive the base schema again and adopt it (ADMIN)
  .compact [table|-all] [args]           compact a table's segments (ADMIN; archives merge theirs in
                                         maintenance)
  .retrain [table|-all] [args]           retrain the compression dictionary (ADMIN)
  .rotate [table|-all]                   apply an archive's retention now, dropping the segments past
                                         it (ADMIN; archives only; removes data)
  .retention [table] [maxSegments maxBytes [maxAgeAttr maxAgeSeconds]]   show or set an archive's
                                         retention, 0 = no bound (ADMIN; removes data)
  .truncate <table>                      empty the table, no confirmation (ADMIN; destructive)
  .resync <jobs|history|epoch|exporter>  re-read a sync source from the start (DAEMON)
  .backup [path]                         take a snapshot now (DAEMON)
  .verify [path]                         verify a snapshot (DAEMON)
  .retire <jobqd-name>                   federation hub: delete that source's rows now (DAEMON)
  .memory <table>                        make the table memory-only, dropping its disk backing (ADMIN)
  .timetravel on <window> [checkpoint] | off   keep history for AS OF reads, e.g. on 168h 1m (ADMIN)
  -all (or all) in place of the table runs .reindex, .analyze, .rewrite, .compact, .retrain and .rotate
  on every table, one line per table.
)";

// These are command lines for the system's own shell, not statements or dot-commands, so typing
// one at the prompt is not what the topic teaches. The defaults it quotes (chunks of 10000
// records, the table ads, the key attribute Name) are plain text and are not taken from the
// loader's settings, so a changed default has to be changed here as well. The table default also
// appears under .use in kMeta. The text ends right after a line feed, as the other topics do, and
// helpText relies on that for the spacing between them.
constexpr std::string_view kLoad = R"(Loading and exporting run from the command line, not inside the shell:
  velmardb-cli load [-table T] [-key A] [-auto] [-chunk N] < stream
    reads records in the old line syntax (attribute = value lines, a blank line between records)
    from standard input and writes them in chunks of -chunk records (default 10000), each chunk
    one transaction, written at most once when retried; the table
    (default ads) is created when it does not exist; -key names the attribute that becomes each
    record's key (default Name); -auto puts each record into the table its MyType names.
    velmar_q -long | velmardb-cli load -table jobs -key GlobalJobId
  velmardb-cli arrow [-table T] [-where 'constraint'] [-limit N] [-o FILE]
    writes a table, or the records a Rovel constraint matches, as an Arrow IPC stream to FILE or
    to standard output (never to a terminal), and a report of its columns to standard error.
    velmardb-cli arrow -table jobs -where 'JobStatus == 2' -o running.arrows
  Inside the shell, .format arrow with .output FILE writes each SELECT's rows as an Arrow stream.
)";

}  // namespace

// The text behind .help all: the overview, then SQL, the meta-commands and loading, in the order
// in which the overview lists them. It is joined once, on the first call, and later calls hand out
// a view of the same buffer. That view stays valid until static objects are destroyed at program
// exit, so a caller may keep it while the shell runs, but a static destructor should not read it.
std::string_view helpText() {
  // Each topic already ends in a line feed, so the one added between two topics leaves exactly one
  // empty line, and nothing is added after the last. The pieces are turned into std::string first
  // because, before C++26, operator+ does not join a string with a string_view. A static local is
  // initialized once even when several threads make the first call together, and being const it is
  // not changed later, so views handed out earlier keep pointing at the same characters.
  static const std::string all = std::string(kOverview) + "\n" + std::string(kSql) + "\n" + std::string(kMeta) +
                                 "\n" + std::string(kLoad);
  // The string converts to a view of its own buffer without a copy. This is correct only because
  // the string is static: with an ordinary local, the view would point at freed memory as soon as
  // the function returned.
  return all;
}

// Finds the text for one topic name. The comparison is exact and case-sensitive: "sql" gives the
// SQL topic, but "SQL" or "sql " with a trailing blank gives nullopt, so trimming or case folding
// has to happen before the call. The returned view owns nothing. It points either at a string
// literal, which lives as long as the program, or at the joined text kept by helpText, so the
// caller has nothing to free and need not copy it to keep it.
std::optional<std::string_view> helpTopic(std::string_view topic) {
  // An empty name is the plain .help request, not an unknown topic, so it gets the overview. The
  // overview has no name of its own: asking for "overview" falls through to nullopt.
  if (topic.empty()) return kOverview;
  if (topic == "sql") return kSql;
  if (topic == "meta") return kMeta;
  if (topic == "load") return kLoad;
  // The only branch that needs the joined text, so the string is not built as long as people ask
  // for single topics. The first request for "all" pays for the allocation and copying, later ones
  // only return the view.
  if (topic == "all") return helpText();
  // An unknown name gives nullopt instead of an empty view, which lets the caller tell it apart
  // from a found topic and word its own message. As none of the topic texts is empty, a result
  // that holds a value has something to print.
  return std::nullopt;
}

}  // namespace repl
