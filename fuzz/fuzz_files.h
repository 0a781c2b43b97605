// Scratch files for fuzz targets that read stored bytes from a directory.
#pragma once

#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// A directory under the temporary directory that goes, with what is in it, when
// the process ends; the caller keeps the returned object in a static.
class FuzzScratchDir {
 public:
  explicit FuzzScratchDir(const char* name) {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = std::move(t);
  }
  ~FuzzScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  FuzzScratchDir(const FuzzScratchDir&) = delete;
  FuzzScratchDir& operator=(const FuzzScratchDir&) = delete;
  operator const std::string&() const { return path_; }

 private:
  std::string path_;
};

inline void WriteFuzzFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
