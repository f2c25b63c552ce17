/*
 * Works out from the environment whether Qt has a display to open. check_display picks the display
 * system, and for a local X display it tries the server's socket and closes it again. Cases it
 * cannot judge return ok and are left to Qt, so an error means that a display is clearly missing,
 * malformed or not answering.
 */
#include "app/display_check.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvik::app {

namespace {

// A variable that is set but empty counts the same as one that is not set.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// ":N" and ":N.S" on this machine: the X server's socket must accept a connection. Remote
// displays (host:N) are left to Qt.
Status check_local_x_display(const std::string& display) {
    if (display.empty() || display[0] != ':') return ok_status();
    // For ":1.0" this leaves "1.0", then "1" once the screen part is cut, and the path ends in X1.
    // A value such as ":abc" is refused.
    std::string number = display.substr(1);
    if (const auto dot = number.find('.'); dot != std::string::npos) number.resize(dot);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return Error("invalid DISPLAY value: " + display);
    }
    const std::string path = "/tmp/.X11-unix/X" + number;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be tested, so Qt gets to find out for itself.
    if (fd < 0) return ok_status();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract socket first (what Xvfb and Xorg offer on Linux), then the file.
    bool connected = false;
    for (bool abstract : {true, false}) {
        // An abstract name starts with a zero byte, so the path is copied one place further on and
        // the length counts that byte. The length must be exact, as trailing zeros would become
        // part of an abstract name: the 17 characters of /tmp/.X11-unix/X0 add 18 to the offset
        // here and 17 for the file.
        std::memset(address.sun_path, 0, sizeof address.sun_path);
        std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            connected = true;
            break;
        }
    }
    ::close(fd);
    if (!connected) return Error("cannot connect to the X display " + display);
    return ok_status();
}

}  // namespace

Status check_display() {
    const std::string platform = env("QT_QPA_PLATFORM");
    if (platform.starts_with("offscreen") || platform.starts_with("minimal") || platform.starts_with("vnc"))
        return ok_status();
    const std::string wayland = env("WAYLAND_DISPLAY");
    const std::string x11 = env("DISPLAY");
    // With both variables set and a platform such as xcb asked for, this does not match and the X
    // display is tested instead.
    if (!wayland.empty() && (platform.empty() || platform.starts_with("wayland"))) return ok_status();
    if (!x11.empty()) return check_local_x_display(x11);
    if (!wayland.empty()) return ok_status();
    return Error("no graphical display (DISPLAY and WAYLAND_DISPLAY are not set)");
}

}  // namespace orvik::app
