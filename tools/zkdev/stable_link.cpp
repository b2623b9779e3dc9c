/*
 * Claims a path for one symbolic link and gives it up again, judging by what the path holds at
 * that moment. The constructor either leaves the link naming the target or throws; the destructor
 * reads the link again, so one that has since been pointed elsewhere stays.
 */
#include "stable_link.hpp"

#include <stdexcept>
#include <system_error>

namespace zk::dev {

stable_link::stable_link(std::filesystem::path path, const std::string& target)
    : path_(std::move(path)), target_(target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Does not follow the link, so a dangling one counts as existing and reaches the checks below.
    const auto st = fs::symlink_status(path_, ec);
    if (!fs::exists(st)) {
        // Fails if another program makes it meanwhile: never over someone else's.
        fs::create_symlink(target_, path_, ec);
        if (ec) {
            throw std::runtime_error("cannot create the link " + path_.string() + ": " + ec.message());
        }
        return;
    }
    if (!fs::is_symlink(st)) {
        throw std::runtime_error(path_.string() + " exists and is not a symbolic link; it is left alone");
    }
    const auto names = fs::read_symlink(path_, ec);
    std::error_code missing;
    // fs::status does follow it: a link to /dev/pts/5 blocks a target of /dev/pts/7 only while
    // /dev/pts/5 exists.
    if (names != target_ && fs::exists(fs::status(path_, missing))) {
        throw std::runtime_error(path_.string() + " is the link of a port in use (" + names.string() +
                                 "), perhaps another zkdev's; it is left alone");
    }
    // Ours already, or left behind by a run that has ended (its port is gone): replaced in one step.
    auto temporary = path_;
    temporary += ".zkdev-new";
    if (fs::is_symlink(fs::symlink_status(temporary, ec))) {
        fs::remove(temporary, ec);
    }
    // Made under a second name because create_symlink fails on an existing path, while rename
    // replaces it.
    fs::create_symlink(target_, temporary, ec);
    if (!ec) {
        fs::rename(temporary, path_, ec);
    }
    if (ec) {
        fs::remove(temporary, ec);
        throw std::runtime_error("cannot create the link " + path_.string());
    }
}

stable_link::~stable_link() {
    std::error_code ec;
    if (std::filesystem::read_symlink(path_, ec) == target_ && !ec) {
        std::filesystem::remove(path_, ec);
    }
}

}  // namespace zk::dev
