/*
 * Maps the tests' descriptor calls onto the C runtime's underscore functions and passes their
 * results through. Opening creates the file, fails if it exists, and leaves line endings
 * untranslated.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "support/unix_fds.hpp"

namespace orvik::test {

int open_new_file(const std::filesystem::path& path) {
    return ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

int fd_dup(int fd) {
    return ::_dup(fd);
}

int fd_dup2(int from, int to) {
    return ::_dup2(from, to);
}

int fd_close(int fd) {
    return ::_close(fd);
}

std::FILE* fd_stream(int fd, const char* mode) {
    return ::_fdopen(fd, mode);
}

}  // namespace orvik::test
