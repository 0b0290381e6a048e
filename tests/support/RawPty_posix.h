// Both ends of a pseudo-terminal for a peer that plays the module: the slave end is held open, so
// that the line stays up between the library's connections, and is raw before its first byte.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testutil {

struct RawPty {
    int master = -1;
    int slave = -1;
    std::string slaveName;
};

inline RawPty OpenRawPty() {
    RawPty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    p.slaveName = ptsname(p.master);
    p.slave = open(p.slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    tcgetattr(p.slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(p.slave, TCSANOW, &tio);
    return p;
}

} // namespace testutil
