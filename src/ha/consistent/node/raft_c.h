// libraft's header declares no C linkage of its own.
#pragma once

extern "C" {
#include <raft.h>
}
