// What tests that play a jobqd use: its files written and appended to as a
// jobqd would (readable by a server that runs as another user), and the
// integers read back from record texts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>

namespace jobqd_files {

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0644);
}

inline void AppendFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The integer after "<name> = " (or "<name>=") in a record text; -1 when none.
inline long long IntAttr(const std::string& text, const std::string& name) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0 || text[at - 1] == '_')) continue;
    std::size_t i = at + name.size();
    while (i < text.size() && text[i] == ' ') i++;
    if (i >= text.size() || text[i] != '=') continue;
    i++;
    while (i < text.size() && text[i] == ' ') i++;
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) j++;
    if (j > i) return std::stoll(text.substr(i, j - i));
  }
  return -1;
}

}  // namespace jobqd_files
