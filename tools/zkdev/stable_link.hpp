// A symbolic link that names a port zkdev offers, so that a host can be given one name
// that stays the same from run to run.
#pragma once

#include <filesystem>
#include <string>

namespace zk::dev {

// Made where nothing is, or replaced atomically when it is a link to our port or to a port
// that no longer exists (left behind by a run that ended). A file that is not a link, or a
// link to a port that exists (another running zkdev's), is left alone: that throws
// std::runtime_error. Removed at the end if it still names our port.
class stable_link {
public:
    stable_link(std::filesystem::path path, const std::string& target);
    ~stable_link();
    stable_link(const stable_link&) = delete;
    stable_link& operator=(const stable_link&) = delete;

private:
    std::filesystem::path path_;
    std::filesystem::path target_;
};

}  // namespace zk::dev
