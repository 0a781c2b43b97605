// The velmardb-plugin-kafka program: the command shell's texts, the create
// command with its flags, and a run attempt (producer, Runner, session).
#pragma once

#include "plugins/shell/shell.h"

namespace kafkasync {

[[nodiscard]] plugins::Program program();

}  // namespace kafkasync
