#include "server/jobqdsync/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "rovel/db/db.h"
#include "rovel/record.h"
#include "base/format.h"
#include "rovel/text.h"
#include "server/jobqdsync/queue_log.h"

namespace jobqdsync {

namespace {

constexpr size_t kWriteBuffer = 64 * 1024;

// Buffers writes and counts what the destination accepted.
class BufferedCounter {
 public:
  explicit BufferedCounter(LogDestination& d) : dest_(d) { buf_.reserve(kWriteBuffer); }

  base::Status Write(std::string_view s) {
    if (buf_.size() + s.size() > kWriteBuffer) VELMAR_TRY(Flush());
    if (s.size() >= kWriteBuffer) return pass(s);
    buf_.append(s);
    return {};
  }
  base::Status Flush() {
    if (buf_.empty()) return {};
    std::string out = std::move(buf_);
    buf_.clear();
    return pass(out);
  }
  std::int64_t n() const { return n_; }

 private:
  base::Status pass(std::string_view s) {
    auto [k, st] = dest_.Write(s);
    n_ += static_cast<std::int64_t>(k);
    if (!st) return st;
    if (k < s.size()) return std::unexpected(base::Error::New("short write"));
    return {};
  }

  LogDestination& dest_;
  std::string buf_;
  std::int64_t n_ = 0;
};

// Fields of the text being checked, kept so that a whole log allocates them once.
thread_local std::vector<std::string_view> tFields;

bool oneField(std::string_view s) {
  splitFieldsInto(s, tFields);
  return tFields.size() == 1 && tFields[0].size() == s.size();
}

// Whether the text reads back unchanged when split into fields and joined
// again with one blank.
bool singleBlanks(std::string_view s) {
  splitFieldsInto(s, tFields);
  const auto& f = tFields;
  if (f.empty()) return s.empty();
  if (f.front().data() != s.data() || f.back().data() + f.back().size() != s.data() + s.size()) return false;
  for (size_t i = 1; i < f.size(); i++) {
    const char* prevEnd = f[i - 1].data() + f[i - 1].size();
    if (f[i].data() != prevEnd + 1 || *prevEnd != ' ') return false;
  }
  return true;
}

// The old-syntax text of one attribute's value, refused when the reader would
// not give it back unchanged.
base::Result<std::string> valueText(std::string_view key, const rovel::ast::AssignmentPtr& a) {
  const std::string& name = a->Name;
  {
    // The common case in one pass: the old line text of the attribute alone,
    // whose value part is the value's text. Anything refused is taken again
    // below, so that the refusal names the first problem.
    auto only = a->Value ? a : std::make_shared<rovel::ast::AttributeAssignment>(name, rovel::ast::Undefined());
    auto line = rovel::MarshalOldWithPrivate(
        *rovel::Rovel::NewView(std::make_shared<const rovel::ast::Rovel>(std::vector<rovel::ast::AssignmentPtr>{only})));
    if (line && line->size() >= name.size() + 3) {
      std::string text = line->substr(name.size() + 3);
      if (text.find_first_of("\n\r") == std::string::npos && oneField(name) && singleBlanks(text)) return text;
    }
  }
  std::string text = a->Value ? rovel::unparseExprStringOld(a->Value.get()) : std::string("undefined");
  if (text.find_first_of("\n\r") != std::string::npos) {
    return std::unexpected(base::Errorf(
        "jobqdsync: attribute {} on {} has a multiline value; the prototype log writer does not escape these",
        name, key));
  }
  if (!oneField(name)) {
    return std::unexpected(
        base::Errorf("jobqdsync: attribute {} on {}: its name is not one field of the log", base::Quote(name), key));
  }
  auto one = rovel::Rovel::New();
  one->Insert(name, a->Value ? a->Value : rovel::ast::Undefined());
  auto line = rovel::MarshalOldWithPrivate(*one);
  if (!line) return std::unexpected(base::Error::Wrap(fmt::format("jobqdsync: record {}", key), line.error()));
  // Fields are rejoined with one blank: a value with other white space would
  // read back changed.
  if (!singleBlanks(text)) {
    return std::unexpected(base::Errorf(
        "jobqdsync: attribute {} on {} holds white space other than single blanks, which the log cannot keep",
        name, key));
  }
  return text;
}

base::Status writeAd(BufferedCounter& w, const std::string& key, const rovel::ast::RovelPtr& rec) {
  auto r = rovel::Rovel::NewView(rec);
  std::string myType = r->EvaluateAttrString("MyType").value_or("");
  std::string targetType = r->EvaluateAttrString("TargetType").value_or("");
  if (!oneField(key)) {
    return std::unexpected(base::Errorf("jobqdsync: key {} is not one field of the log", base::Quote(key)));
  }
  for (const std::string* t : {&myType, &targetType}) {
    if (!t->empty() && !oneField(*t)) {
      return std::unexpected(base::Errorf("jobqdsync: the type {} of {} is not one field of the log",
                                          base::Quote(*t), key));
    }
  }
  std::string line = "101 " + key;
  const bool typeInLine = !myType.empty();
  const bool targetInLine = typeInLine && !targetType.empty();
  if (typeInLine) {
    line += " " + myType;
    if (targetInLine) line += " " + targetType;
  }
  line.push_back('\n');
  VELMAR_TRY(w.Write(line));
  // A type the creation line could not carry (not a string, or a TargetType
  // without a MyType) goes out as an ordinary attribute rather than being lost.
  std::vector<rovel::ast::AssignmentPtr> attrs;
  if (rec) {
    for (const auto& a : rec->Attributes) {
      if (!a) continue;
      if (typeInLine && a->Name == "MyType") continue;
      if (targetInLine && a->Name == "TargetType") continue;
      attrs.push_back(a);
    }
  }
  std::stable_sort(attrs.begin(), attrs.end(), [](const auto& x, const auto& y) { return x->Name < y->Name; });
  for (const auto& a : attrs) {
    VELMAR_ASSIGN_OR_RETURN(std::string text, valueText(key, a));
    line = "103 " + key + " " + a->Name + " " + text + "\n";
    VELMAR_TRY(w.Write(line));
  }
  return {};
}

base::Status writeTable(BufferedCounter& w, rovel::db::DB& t) {
  std::vector<std::string> keys = t.Keys();
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // System records (a key beginning with the byte 0, such as a load's
    // idempotency markers) are the store's bookkeeping, never a job.
    if (!key.empty() && key.front() == '\0') continue;
    auto rec = t.LookupRovel(key);
    if (!rec || !*rec) continue;
    VELMAR_TRY(writeAd(w, key, *rec));
  }
  return {};
}

}  // namespace

WriteResult QueueLogWriter::WriteTo(LogDestination& destination) const {
  if (!Jobs) return {0, std::unexpected(base::Error::New("jobqdsync: QueueLogWriter requires a Jobs table"))};
  BufferedCounter w(destination);
  std::int64_t seq = 1;
  std::int64_t ts = 0;
  if (LogMeta) {
    if (auto rec = LogMeta->LookupRovel("sequence"); rec && *rec) {
      auto r = rovel::Rovel::NewView(*rec);
      seq = r->EvaluateAttrInt("SequenceNumber").value_or(1);
      ts = r->EvaluateAttrInt("CreationTimestamp").value_or(0);
    }
  }
  auto run = [&]() -> base::Status {
    VELMAR_TRY(w.Write(fmt::format("107 {} CreationTimestamp {}\n", seq, ts)));
    for (const auto* t : {&Header, &Users, &Jobsets, &Clusters, &ClusterPrivate, &Jobs}) {
      if (*t) VELMAR_TRY(writeTable(w, **t));
    }
    return w.Flush();
  };
  base::Status st = run();
  return {w.n(), std::move(st)};
}

std::pair<size_t, base::Status> FdLogDestination::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, std::unexpected(base::Error::New(std::strerror(errno)))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

base::Status QueueLogWriter::WriteFile(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::Errorf("jobqdsync: create {}: {}", path, std::strerror(errno)));
  FdLogDestination d(fd);
  WriteResult r = WriteTo(d);
  const int rc = ::close(fd);
  if (!r.status) return r.status;
  if (rc != 0) return std::unexpected(base::Errorf("jobqdsync: close {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace jobqdsync
