#pragma once
// The sizes of the copies between a browser's socket and its stream.

#include <cstddef>

namespace orvik::tunnel {

inline constexpr int kBrowserSendBuffer = 65536;
inline constexpr std::size_t kRelayCopyBytes = 8192;
// 8 KiB reads already waiting on the stream go to the browser in one write, up to the size of its
// send buffer: one system call (and one wake-up of the browser) instead of eight.
inline constexpr std::size_t kBrowserWriteBytes = kBrowserSendBuffer;

}  // namespace orvik::tunnel
