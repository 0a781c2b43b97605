#include "cmd/velmardb-cli/lineedit.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <utility>

#include "base/log.h"

namespace cli {

namespace {

// A history file much larger than any limit of entries is not ours to load.
constexpr off_t kMaxHistoryFileBytes = off_t{64} << 20;

// What the interrupt reaches the editor as, and the key it is bound to.
constexpr wchar_t kInterruptKey = 0x03;
// A C1 control character, which nobody types: the reader hands it to libedit
// to have the line redrawn from the reverse search's state. (libedit's key map
// ends at U+00FF.)
constexpr wchar_t kSearchRedrawKey = 0x9F;

// The write end of the editing editor's interrupt pipe, -1 between reads. The
// signal may be delivered to any thread, so it wakes the reader through the
// pipe rather than by interrupting a system call.
std::atomic<int> interruptFd{-1};

extern "C" void onInterruptSignal(int) {
  int saved = errno;
  int fd = interruptFd.load();
  if (fd >= 0) {
    char b = 'i';
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

base::Error sysError(const std::string& what) {
  return base::Error::New("line editor: " + what + ": " + std::strerror(errno));
}

// libedit converts between bytes and characters with the C library, so it
// needs a UTF-8 character type even when the program runs in the "C" locale.
// Only the reading thread uses it, and only while the editor works.
locale_t editorLocale() {
  locale_t env = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (env != nullptr && std::strcmp(::nl_langinfo_l(CODESET, env), "ANSI_X3.4-1968") != 0) return env;
  if (env != nullptr) ::freelocale(env);
  return ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
}

class Editor final : public LineEditor {
 public:
  Editor(std::string prompt, std::string historyPath, int historyLimit)
      : prompt_(std::move(prompt)), path_(std::move(historyPath)), limit_(historyLimit > 0 ? historyLimit : 0) {}

  ~Editor() override {
    if (dirty_) save();
    if (el_ != nullptr) ::el_end(el_);
    if (hist_ != nullptr) ::history_end(hist_);
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
    if (inFd_ != STDIN_FILENO) ::close(inFd_);
    if (locale_ != nullptr) ::freelocale(locale_);
  }

  base::Status open() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(sysError("pipe"));
    // Keys are read through a description of the terminal of our own, which
    // can be non-blocking without changing standard input for the processes
    // that share it: an interrupt flushes input that poll has already
    // announced, and a blocking read would then wait for the next key.
    char name[256];
    if (::ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
      int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) inFd_ = fd;
    }
    locale_ = editorLocale();
    locale_t prev = locale_ != nullptr ? ::uselocale(locale_) : nullptr;
    el_ = ::el_init("velmardb-cli", stdin, stdout, stderr);
    if (prev != nullptr) ::uselocale(prev);
    if (el_ == nullptr) return std::unexpected(sysError("starting libedit"));
    hist_ = ::history_init();
    if (hist_ == nullptr) return std::unexpected(sysError("starting the history"));
    HistEvent ev;
    ::history(hist_, &ev, H_SETSIZE, limit_ > 0 ? limit_ : 1);

    ::el_set(el_, EL_EDITOR, "emacs");
    ::el_set(el_, EL_SIGNAL, 0);
    ::el_set(el_, EL_CLIENTDATA, static_cast<void*>(this));
    ::el_set(el_, EL_PROMPT, &Editor::promptText);
    ::el_set(el_, EL_GETCFN, &Editor::readChar);
    ::el_set(el_, EL_HIST, history, hist_);
    // The wide forms: the narrow EL_ADDFN copies its texts and never frees
    // them, while these literals outlive the editor.
    ::el_wset(el_, EL_ADDFN, L"velmar-interrupt", L"Abandon the line", &Editor::onInterruptKey);
    ::el_wset(el_, EL_BIND, L"^C", L"velmar-interrupt", nullptr);
    ::el_wset(el_, EL_ADDFN, L"velmar-end", L"End of input on an empty line, else delete", &Editor::onEndKey);
    ::el_wset(el_, EL_BIND, L"^D", L"velmar-end", nullptr);
    // Ctrl+R searches the history as readline does: libedit's own search
    // inserts the rest of an arrow key's sequence as text.
    ::el_wset(el_, EL_ADDFN, L"velmar-search", L"Search the history backwards", &Editor::onSearchKey);
    ::el_wset(el_, EL_BIND, L"^R", L"velmar-search", nullptr);

    // The emacs map binds U+0080 to U+00FF as meta keys, which would refuse
    // letters such as é; they insert themselves, and the meta commands stay
    // reachable through Escape.
    for (wchar_t c = 0x80; c <= 0xff; c++) {
      const wchar_t key[2] = {c, L'\0'};
      ::el_wset(el_, EL_BIND, key, L"ed-insert", nullptr);
    }
    ::el_wset(el_, EL_ADDFN, L"velmar-search-redraw", L"Show the search's line", &Editor::onSearchRedraw);
    const wchar_t redraw[2] = {kSearchRedrawKey, L'\0'};
    ::el_wset(el_, EL_BIND, redraw, L"velmar-search-redraw", nullptr);
    load();
    return {};
  }

  base::Result<std::string> ReadLine() override {
    drainPipe();
    interrupted_ = false;
    search_ = {};
    pending_.clear();
    redrawQueued_ = false;
    std::mbstate_t fresh{};
    mbs_ = fresh;

    interruptFd.store(pipe_[1]);
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = onInterruptSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old);
    locale_t prev = locale_ != nullptr ? ::uselocale(locale_) : nullptr;

    // Into edit mode before the prompt shows, so that keys typed as soon as
    // it appears are not echoed by the terminal as well.
    ::el_set(el_, EL_PREP_TERM, 1);
    int count = 0;
    const char* got = ::el_gets(el_, &count);
    std::string line = got != nullptr && count > 0 ? std::string(got, static_cast<size_t>(count)) : std::string();

    if (prev != nullptr) ::uselocale(prev);
    ::sigaction(SIGINT, &old, nullptr);
    interruptFd.store(-1);

    if (interrupted_) {
      show("^C\n");
      return std::string();
    }
    if (got == nullptr) {
      show("exit\n");
      return std::unexpected(repl::ErrEndOfInput);
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) remember(line);
    return line;
  }

 private:
  static Editor* of(EditLine* el) {
    void* data = nullptr;
    ::el_get(el, EL_CLIENTDATA, &data);
    return static_cast<Editor*>(data);
  }

  static char* promptText(EditLine* el) {
    Editor* ed = of(el);
    if (!ed->search_.active) return ed->prompt_.data();
    ed->searchPrompt_ = std::string(ed->search_.failing ? "(failing reverse-i-search)`" : "(reverse-i-search)`") +
                        ed->search_.pattern + "': ";
    return ed->searchPrompt_.data();
  }

  static int readChar(EditLine* el, wchar_t* out) { return of(el)->nextChar(out); }

  // The interrupt (or a ^C typed with signals off): the cursor goes to the
  // end of the line and the line is redrawn, so "^C" lands after it; the
  // next read then ends the edit.
  static unsigned char onInterruptKey(EditLine* el, int) {
    const LineInfoW* li = ::el_wline(el);
    ::el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    of(el)->interrupted_ = true;
    return CC_REFRESH;
  }

  // Ctrl+D: end of input on an empty line, else delete the character under
  // the cursor.
  static unsigned char onEndKey(EditLine* el, int) {
    const LineInfoW* li = ::el_wline(el);
    if (li->buffer == li->lastchar) return CC_EOF;
    if (li->cursor == li->lastchar) return CC_NORM;
    ::el_cursor(el, 1);
    ::el_deletestr(el, 1);
    return CC_REFRESH;
  }

  // ---- Reverse search ----
  //
  // Ctrl+R enters the search; while it lasts the reader takes the keys:
  // printable ones extend the pattern, Ctrl+R finds the next older match,
  // Backspace shortens the pattern, Ctrl+G puts the line back as it was,
  // and any other key (Enter, an arrow, Ctrl+A, ...) keeps the match and
  // then does what it does outside the search.
  struct Search {
    bool active = false;
    bool failing = false;     // no entry holds the pattern
    std::string pattern;      // UTF-8
    std::string original;     // the line when the search began
    std::string match;        // the entry shown
    size_t next = 0;          // entries_ before this index are searched next
  };

  static unsigned char onSearchKey(EditLine* el, int) {
    Editor* ed = of(el);
    const LineInfo* li = ::el_line(el);
    ed->search_ = {};
    ed->search_.active = true;
    ed->search_.original.assign(li->buffer, static_cast<size_t>(li->lastchar - li->buffer));
    ed->search_.match = ed->search_.original;
    ed->search_.next = ed->entries_.size();
    return CC_REDISPLAY;
  }

  // Replaces the line with the search's match (or, after Ctrl+G, the
  // original), the cursor at its end, and redraws the prompt with it.
  static unsigned char onSearchRedraw(EditLine* el, int) {
    Editor* ed = of(el);
    if (!std::exchange(ed->redrawQueued_, false)) return CC_NORM;  // typed, not queued
    const LineInfo* li = ::el_line(el);
    ::el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    ::el_deletestr(el, static_cast<int>(li->lastchar - li->buffer));
    if (!ed->search_.match.empty()) ::el_insertstr(el, ed->search_.match.c_str());
    return CC_REDISPLAY;
  }

  // Looks for the pattern in the entries before search_.next, newest first.
  void searchOlder() {
    for (size_t i = search_.next; i > 0; --i) {
      if (entries_[i - 1].find(search_.pattern) == std::string::npos) continue;
      search_.next = i - 1;
      search_.match = entries_[i - 1];
      search_.failing = false;
      return;
    }
    search_.failing = true;
  }

  // One key during the search; what libedit is to see then is queued in
  // pending_ (always at least the redraw key).
  void searchKey(wchar_t wc) {
    if (wc == 0x12) {  // Ctrl+R: the next older match
      if (!search_.pattern.empty()) searchOlder();
    } else if (wc == 0x7f || wc == 0x08) {  // Backspace: a shorter pattern, from the newest again
      while (!search_.pattern.empty() && (static_cast<unsigned char>(search_.pattern.back()) & 0xC0) == 0x80)
        search_.pattern.pop_back();
      if (!search_.pattern.empty()) search_.pattern.pop_back();
      search_.next = entries_.size();
      search_.failing = false;
      search_.match = search_.original;
      if (!search_.pattern.empty()) searchOlder();
    } else if (wc == 0x07) {  // Ctrl+G: the line as it was
      search_.match = search_.original;
      search_.active = false;
    } else if (wc >= 0x20 && wc != 0x7f) {
      char mb[MB_LEN_MAX];
      std::mbstate_t st{};
      const size_t n = std::wcrtomb(mb, wc, &st);
      if (n != static_cast<size_t>(-1)) search_.pattern.append(mb, n);
      // The current match may still hold the longer pattern.
      if (search_.next < entries_.size() && entries_[search_.next].find(search_.pattern) != std::string::npos) {
        search_.failing = false;
      } else {
        searchOlder();
      }
    } else {  // any other key ends the search on the match and then acts
      search_.active = false;
      redrawQueued_ = true;
      pending_.push_back(kSearchRedrawKey);
      pending_.push_back(wc);
      return;
    }
    redrawQueued_ = true;
    pending_.push_back(kSearchRedrawKey);
  }

  int nextChar(wchar_t* out) {
    if (interrupted_) return -1;
    if (!pending_.empty()) {
      *out = pending_.front();
      pending_.pop_front();
      return 1;
    }
    for (;;) {
      pollfd fds[2] = {{inFd_, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // Marked here too: a key arriving inside an escape sequence is
        // swallowed with it, and the read after it must still end the edit.
        drainPipe();
        interrupted_ = true;
        search_.active = false;
        *out = kInterruptKey;
        return 1;
      }
      if (fds[0].revents == 0) continue;
      char c = 0;
      ssize_t n = ::read(inFd_, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return static_cast<int>(n);
      wchar_t wc = 0;
      size_t k = std::mbrtowc(&wc, &c, 1, &mbs_);
      if (k == static_cast<size_t>(-2)) continue;  // more bytes of this character to come
      if (k == static_cast<size_t>(-1)) {
        // A byte that starts no character is dropped, as libedit's own reader does.
        std::mbstate_t fresh{};
        mbs_ = fresh;
        continue;
      }
      if (search_.active) {
        searchKey(wc);
        *out = pending_.front();
        pending_.pop_front();
        return 1;
      }
      *out = wc;
      return 1;
    }
  }

  void drainPipe() {
    char buf[64];
    while (::read(pipe_[0], buf, sizeof buf) > 0) {
    }
  }

  static void show(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }

  void remember(const std::string& line) {
    if (limit_ == 0) return;
    HistEvent ev;
    ::history(hist_, &ev, H_ENTER, line.c_str());
    entries_.push_back(line);
    while (entries_.size() > static_cast<size_t>(limit_)) entries_.pop_front();
    dirty_ = true;
    save();
  }

  // One entry a line, oldest first. An absent file is created, so that the
  // user finds it (mode 0600) after the first run.
  void load() {
    if (path_.empty()) return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
          (void)::fchmod(fd, 0600);
          ::close(fd);
        }
      }
      return;
    }
    struct stat st {};
    std::string data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxHistoryFileBytes) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || data.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxHistoryFileBytes)) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    if (limit_ == 0) return;
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      if (nl == std::string::npos) nl = data.size();
      if (nl > start) {
        entries_.emplace_back(data, start, nl - start);
        if (entries_.size() > static_cast<size_t>(limit_)) entries_.pop_front();
      }
      start = nl + 1;
    }
    HistEvent ev;
    for (const auto& e : entries_) ::history(hist_, &ev, H_ENTER, e.c_str());
  }

  // Replaces the file through a temporary one beside it, so that a crash or
  // a full disk leaves the old history rather than half of the new.
  void save() {
    if (path_.empty()) return;
    std::string data;
    for (const auto& e : entries_) {
      data += e;
      data += '\n';
    }
    std::string tmp = path_ + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return warn("creating " + tmp);
    bool ok = ::fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
    // A failed save is tried again with the next line and on closing.
    dirty_ = !ok;
    if (!ok) {
      std::string what = "writing " + path_;
      int saved = errno;
      ::unlink(tmp.c_str());
      errno = saved;
      warn(what);
    }
  }

  // One warning per editor: a history that cannot be written must not
  // drown the session.
  void warn(const std::string& what) {
    if (warned_) return;
    warned_ = true;
    base::LogWarn("history not saved", {{"path", path_}, {"err", what + ": " + std::strerror(errno)}});
  }

  std::string prompt_;
  const std::string path_;
  const int limit_;
  EditLine* el_ = nullptr;
  History* hist_ = nullptr;
  locale_t locale_ = nullptr;
  int pipe_[2] = {-1, -1};  // the interrupt pipe: read end, write end
  int inFd_ = STDIN_FILENO;
  std::mbstate_t mbs_{};
  bool interrupted_ = false;
  bool dirty_ = false;
  bool warned_ = false;
  std::deque<std::string> entries_;  // the history, oldest first, at most limit_
  Search search_;
  std::string searchPrompt_;   // the prompt promptText last gave during a search
  std::deque<wchar_t> pending_;  // keys the reader hands to libedit before reading more
  bool redrawQueued_ = false;    // the redraw key in pending_ is the reader's
};

}  // namespace

base::Result<std::unique_ptr<LineEditor>> OpenLineEditor(const std::string& prompt, const std::string& historyPath,
                                                         int historyLimit) {
  if (::isatty(STDIN_FILENO) == 0) {
    return std::unexpected(base::Error::New("line editor: standard input is not a terminal"));
  }
  auto ed = std::make_unique<Editor>(prompt, historyPath, historyLimit);
  if (auto s = ed->open(); !s) return std::unexpected(s.error());
  return std::unique_ptr<LineEditor>(std::move(ed));
}

}  // namespace cli
