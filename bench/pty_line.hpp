// The pseudo-terminal pairs the tap's benchmarks relay between: a pair whose master end the
// benchmark plays, and the other end opened raw by name, as a host opens its port.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zk::bench {

struct pty_pair {
    int master = -1;
    std::string name;  // the other end
};

// Raw binary, so that no byte of a frame is taken for a control character.
inline pty_pair make_pair() {
    pty_pair p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    ptsname_r(p.master, name, sizeof name);
    p.name = name;
    termios tio{};
    tcgetattr(p.master, &tio);
    cfmakeraw(&tio);
    tcsetattr(p.master, TCSANOW, &tio);
    return p;
}

inline int open_raw(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + name);
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

}  // namespace zk::bench
