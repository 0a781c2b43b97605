// The terminal line editor of the interactive shell (libedit): a prompt,
// history kept in a file of the user's (mode 0600, at most a given number of
// entries), "^C" shown on interrupt and "exit" on end of input.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "repl/shell/line_source.h"

namespace cli {

class LineEditor {
 public:
  virtual ~LineEditor() = default;
  // The next line without its line end; an interrupt gives an empty line; end of
  // input is repl::ErrEndOfInput.
  [[nodiscard]] virtual base::Result<std::string> ReadLine() = 0;
};

// historyPath empty: no history file. Fails when the terminal cannot be used.
[[nodiscard]] base::Result<std::unique_ptr<LineEditor>> OpenLineEditor(const std::string& prompt,
                                                                       const std::string& historyPath,
                                                                       int historyLimit);

}  // namespace cli
