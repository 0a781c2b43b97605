/*
 * Exports one table as an Arrow stream and then reports what the stream could not carry. runArrow
 * opens the session and lends its client to arrowWith, which picks the descriptor, lets
 * arrowstream::Export write through fdBuf and ends with writeArrowReport. Write errors may show
 * only once the buffer is drained, so the order is export, flush, check of both errors, report. A
 * failure at any of these steps returns before the report is written.
 */
#include "cmd/velmardb-cli/arrow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <set>
#include <streambuf>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "cmd/velmardb-cli/connect.h"
#include "repl/exec/exec.h"
#include "repl/shell/shell_session.h"
#include "rovel/dbrpc/client/client.h"

namespace cli {

namespace {

// The attributes the schema derivation treats as unix-epoch seconds, built once.
const std::set<std::string>& timeAttrs() {
  static const std::set<std::string> attrs = arrowtype::DefaultTimeAttrs();
  return attrs;
}

// A buffered writer over a descriptor that keeps the first write failure with
// its errno, so that a stream cut short is reported, not taken for a whole one.
class fdBuf final : public std::streambuf {
 public:
  explicit fdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
  fdBuf(const fdBuf&) = delete;
  fdBuf& operator=(const fdBuf&) = delete;

  // 0 while every write went through.
  int err() const { return err_; }

 protected:
  // Called when the 64 KiB buffer is full. A successful drain empties it, so there is room to
  // store c; a failed one returns eof, which makes the ostream above go bad.
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes everything pending, looping because write may take only part of it. Once err_ is set
  // the loop is skipped, so the first errno is kept and later bytes are dropped.
  bool drain() {
    const char* p = pbase();
    while (err_ == 0 && p < pptr()) {
      const ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in for it and the loop cannot spin
        // forever.
        err_ = n < 0 ? errno : EIO;
        break;
      }
      p += n;
    }
    // Resets the buffer after a failure too, which keeps pptr inside buf_ for whatever is put
    // next.
    setp(buf_, buf_ + sizeof buf_);
    return err_ == 0;
  }

  int fd_;
  int err_ = 0;
  char buf_[64 << 10];
};

}  // namespace

base::Status runArrow(const base::ContextPtr& ctx, const velmarkit::config::Config& cfg, const std::string& address,
                      const Flags& f) {
  VELMAR_ASSIGN_OR_RETURN(DbSession session, connectDB(ctx, cfg, address));
  // Closes the session on the way out, after arrowWith has finished with the client.
  struct closer {
    DbSession& s;
    ~closer() {
      if (s.close) s.close();
    }
  } closeSession{session};
  return arrowWith(ctx, session.client, f, STDOUT_FILENO, std::cerr);
}

base::Status arrowWith(const base::ContextPtr& ctx, const std::shared_ptr<rovel::dbrpc::Client>& client,
                       const Flags& f, int stdoutFd, std::ostream& report) {
  int fd = stdoutFd;
  std::string outName = "standard output";
  // Holds only a descriptor opened here; stdoutFd stays open and belongs to the caller.
  struct fdCloser {
    int fd = -1;
    ~fdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closeFile;
  if (!f.arrowOut.empty()) {
    // A name with a NUL byte would create a shorter name than the one asked for.
    fd = f.arrowOut.find('\0') == std::string::npos
             ? ::open(f.arrowOut.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
             : (errno = EINVAL, -1);
    if (fd < 0) return std::unexpected(base::SysError("open " + f.arrowOut, errno));
    closeFile.fd = fd;
    outName = f.arrowOut;
  } else if (isTerminal(fd)) {
    return std::unexpected(base::Error::New("arrow output is binary: redirect it or pass -o <file>"));
  }

  fdBuf buf(fd);
  std::ostream out(&buf);
  arrowstream::Options opts;
  opts.Table = f.loadTable.empty() ? "ads" : f.loadTable;
  opts.Constraint = f.arrowWhere;
  // Under the ANSI dialect -where is SQL, lowered by the exported columns' types.
  if (auto d = repl::ParseDialect(f.dialect); d && *d == repl::DialectANSI) opts.ANSI = true;
  // Attributes without a typed column travel as record text in "_ad", so the
  // export loses nothing.
  opts.Tail = true;
  opts.Limit = f.arrowLimit;
  opts.TimeAttrs = timeAttrs();
  auto [result, st] = arrowstream::Export(ctx, client, out, opts);
  // fdBuf does not flush when destroyed, so without this the last partly filled buffer would be
  // lost.
  out.flush();
  // The export's own error comes first; the write error is looked at only when the export reports
  // success.
  if (!st) return st;
  if (buf.err() != 0) return std::unexpected(base::SysError("writing " + outName, buf.err()));
  writeArrowReport(report, opts.Table, result);
  report.flush();
  return {};
}

void writeArrowReport(std::ostream& w, const std::string& table, const arrowstream::Result& r) {
  fmt::print(w, "{}: {} rows in {} batches, {} columns\n", table, r.Rows, r.Batches, r.Schema.Fields.size());
  if (r.Unparsed > 0)
    fmt::print(w, "  WARNING: {} rows could not be parsed and are missing from the stream\n", r.Unparsed);

  // The ordered containers sort reasons and names and drop repeats. A name with two reasons is
  // listed under both but counted once in without.
  std::map<std::string, std::set<std::string>> byReason;
  std::set<std::string> without;
  for (const auto& d : r.Decisions) {
    if (d.Verdict == arrowtype::VerdictColumn) continue;
    byReason[d.Reason].insert(d.Name);
    without.insert(d.Name);
  }
  if (!without.empty()) {
    fmt::print(w, "  {} attributes have no column:\n", without.size());
    for (const auto& [reason, names] : byReason)
      fmt::print(w, "    {:<20} {}\n", reason, fmt::join(names, " "));
  }

  // Stats[i] describes Fields[i]; the loop stops at the shorter list, so columns without stats are
  // passed over.
  for (size_t i = 0; i < r.Schema.Fields.size() && i < r.Stats.size(); ++i) {
    const arrowtype::ColumnStats& s = r.Stats[i];
    const auto it = s.Nulls.find(arrowtype::NullCause::Uncoercible);
    const int64_t nulled = it == s.Nulls.end() ? 0 : it->second;
    // Columns with nothing altered or nulled for their kind get no line.
    if (s.CoercedLossy <= 0 && nulled <= 0) continue;
    fmt::print(w, "  {}:", r.Schema.Fields[i].Name);
    if (s.CoercedLossy > 0) fmt::print(w, " {} values altered to fit", s.CoercedLossy);
    if (nulled > 0) fmt::print(w, " {} values nulled (wrong kind for the column)", nulled);
    w << '\n';
  }
}

bool isTerminal(int fd) { return repl::isCharDevice(fd); }

}  // namespace cli
