/*
 * Wraps a library call in its printed report and turns a negative result into the exit status
 * exit_negative.
 */
#include "commands.hpp"

namespace zk::ctl {

using namespace zk::host;

call_report perform(const output& out, const call_report& before, const std::function<call_report()>& make) {
    out.calling(before);
    auto r = make();
    out.settle();
    out.result(r);
    return r;
}

int status_of(const call_report& r) { return r.result < 0 ? exit_negative : exit_ok; }

}  // namespace zk::ctl
