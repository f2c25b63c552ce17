#pragma once
// The C runtime's file descriptors, per system (linux/, windows/): the names differ on Windows.

#include <cstdio>
#include <filesystem>

namespace orvik::test {

// A new file for reading and writing, only the user's; -1 on failure.
int open_new_file(const std::filesystem::path& path);
int fd_dup(int fd);
int fd_dup2(int from, int to);
int fd_close(int fd);
// A stream over the descriptor (fdopen), which then owns it.
std::FILE* fd_stream(int fd, const char* mode);

}  // namespace orvik::test
