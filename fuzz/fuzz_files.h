// Scratch files for fuzz targets that read stored bytes from a directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

// A directory made once per process under the temporary directory.
inline std::string FuzzScratchDir(const char* name) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
  return std::string(::mkdtemp(t.data()));
}

inline void WriteFuzzFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
