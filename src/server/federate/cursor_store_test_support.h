// For tests: a cursor store in memory that counts saves, can fail loads and
// the next saves, and tells each save.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rovel/db/replicate/replicate.h"

namespace federate::testing {

struct testStore final : rovel::replicate::CursorStore {
  rovel::replicate::MemCursorStore inner;
  int saves = 0;
  int failSaves = 0;  // the next n saves fail
  bool failLoad = false;
  std::function<void(std::string_view)> onSave;
  base::Result<std::string> Load() override {
    if (failLoad) return std::unexpected(base::Error::New("load refused"));
    return inner.Load();
  }
  base::Status Save(std::string_view cursor) override {
    if (failSaves > 0) {
      failSaves--;
      return std::unexpected(base::Error::New("disk full"));
    }
    saves++;
    if (onSave) onSave(cursor);
    return inner.Save(cursor);
  }
  std::string saved() { return *inner.Load(); }
};

}  // namespace federate::testing
