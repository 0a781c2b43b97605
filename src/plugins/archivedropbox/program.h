// The velmardb-plugin-dropbox program: the command shell's texts, the create
// command with its flags, and a run attempt (writer, Runner, session).
#pragma once

#include "plugins/shell/shell.h"

namespace archivedropbox {

[[nodiscard]] plugins::Program program();

}  // namespace archivedropbox
