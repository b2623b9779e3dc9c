/*
 * Turns an errno value into a sentence for the user, with fixed wording for common codes and
 * strerror for the rest. The code is passed in rather than read from errno again, because the
 * calls made here while building the text can change errno. A refused permission also looks up the
 * port's group to build a hint.
 */
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "field/open_reason.hpp"

namespace zk::field {

unsigned long last_system_error() noexcept { return static_cast<unsigned long>(errno); }

namespace {

// The group that owns `port`, when there is one to name.
std::string owning_group(const std::string& port) {
    struct stat st {};
    if (stat(port.c_str(), &st) != 0) {
        return {};
    }
    // getgrgid gives null for a group id without an entry in the group database; the number then
    // stands in, for example "1001".
    const group* g = getgrgid(st.st_gid);
    return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

}  // namespace

std::string open_failure_reason(const std::string& port, unsigned long code) {
    const int e = static_cast<int>(code);
    switch (e) {
        case ENOENT:
            return "no such port (ENOENT): check the name, for example /dev/ttyUSB0 or /dev/ttyACM0";
        case EACCES:
        case EPERM: {
            std::string text = std::string("permission denied (") + (e == EACCES ? "EACCES" : "EPERM") + ")";
            const std::string group = owning_group(port);
            // An empty group means stat failed; then, and for root, the text ends after the code's
            // name, without advice to join a group.
            if (!group.empty() && group != "root") {
                text += ": the user is not in the group \"" + group + "\" that owns " + port + " (sudo usermod -aG " +
                        group + " $USER, then log in again)";
            }
            return text;
        }
        case EBUSY:
            return "in use (EBUSY): another program or another handle holds the port";
        case ENOTTY:
            return "not a serial port (ENOTTY): the name is not a terminal device";
        case 0:
            return "no reason given";
        default:
            return std::string(std::strerror(e)) + " (errno " + std::to_string(e) + ")";
    }
}

}  // namespace zk::field
