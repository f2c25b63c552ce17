/*
 * Points file descriptor 2 itself at a file in a temporary folder and later back again, so writes
 * through stdio, std::cerr or the bare descriptor are all caught. Between the two calls `current`
 * keeps the folder and the saved descriptor, and its being set marks a running capture.
 */
#include "support/stderr_capture.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "support/unix_fds.hpp"

namespace orvik::test {
namespace {

struct Capture {
    TempDir dir;
    int saved = -1;
};
std::unique_ptr<Capture> current;

}  // namespace

void capture_stderr() {
    if (current) throw std::logic_error("stderr is already being captured");
    auto capture = std::make_unique<Capture>();
    // Text buffered earlier still belongs to the real stderr.
    std::fflush(stderr);
    std::cerr.flush();
    const int file = open_new_file(capture->dir.path() / "stderr");
    capture->saved = fd_dup(2);
    if (file < 0 || capture->saved < 0) throw std::runtime_error("cannot capture stderr");
    fd_dup2(file, 2);
    fd_close(file);
    current = std::move(capture);
}

std::string captured_stderr() {
    if (!current) throw std::logic_error("stderr is not being captured");
    std::fflush(stderr);
    std::cerr.flush();
    fd_dup2(current->saved, 2);
    fd_close(current->saved);
    std::ifstream in(current->dir.path() / "stderr", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Windows cannot delete a file that is still open.
    in.close();
    current.reset();
    return text;
}

}  // namespace orvik::test
