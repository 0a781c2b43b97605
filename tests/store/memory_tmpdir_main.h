// The main function of the store tests that write and reopen many small
// store directories: they go to memory where the machine offers it.
#pragma once

#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
