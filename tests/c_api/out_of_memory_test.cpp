// Running out of memory inside an export: every allocation a call makes is failed in turn
// (the first, then the second, ... until the call gets through without a failure), and
// each failed call returns its library's out-of-memory result (-6 for commands and moves,
// -7 for the upload read) with the error text left as an earlier failure set it.
//
// This program replaces the global operator new; the shared libraries' allocations reach
// it through the dynamic linker, so the calls go through the C interface alone. Native
// only: a Windows DLL keeps its own operator new.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "kelmir.h"
#include "link/frame_bytes.hpp"
#include "virtual_serial_line.hpp"
#include "zorvane.h"

namespace {

// Allocations this thread may still make before they fail; negative: no limit. Only the
// calling thread is limited, so the fixture's worker allocates as it likes.
thread_local long allocations_left = -1;
thread_local bool allocation_failed = false;

void* allocate(std::size_t size) {
    if (allocations_left == 0) {
        allocation_failed = true;
        throw std::bad_alloc();
    }
    if (allocations_left > 0) {
        --allocations_left;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using zk::frame_bytes;
using zk::test::bytes;
using zk::test::timed_bytes;
using zk::test::virtual_serial_line;

// Runs `call` with `allowed` allocations before they fail; true when one failed.
bool run_limited(long allowed, const std::function<int()>& call, int& result) {
    allocation_failed = false;
    allocations_left = allowed;
    result = call();
    allocations_left = -1;
    return allocation_failed;
}

struct row {
    const char* label;
    bool axis;
    // Makes the device answer the call: a reply to every write, or bytes queued first.
    std::function<std::vector<timed_bytes>(const bytes& written)> replies;
    bytes queued;
    std::function<int(void* handle)> call;
    int out_of_memory;
    int success;
};

const bytes acceptance = frame_bytes(0x5A, 0x00, 0xA6, {0x01, 0x01, 0x00});
const bytes focus_success = frame_bytes(0x5A, 0x00, 0xA1, {0x02, 0x01, 0x00});
const bytes result_frame = frame_bytes(0x5A, 0x00, 0xA1, {0x02, 0x01, 0x00, 0x34, 0x12});
const bytes sys_info = frame_bytes(0x5A, 0x00, 0xF5, bytes(15, 0x07));
const bytes upload_frame = frame_bytes(0x7A, 0x00, 0xF5, bytes(13, 0x21));

TEST(OutOfMemory, EveryAllocationOfACallFailsWithItsResultAndTheTextKept) {
    const axis_limits limits{1000, -1000, 1000, -1000, 1000, -1000};
    const axis_motion m{5, 0, 0};
    const row rows[] = {
        {"command",
         false,
         [](const bytes&) {
             return std::vector<timed_bytes>{{20ms, acceptance}};
         },
         {},
         [](void* h) { return focus_laser_on(static_cast<focus_handle_t*>(h), 50); },
         -6,
         0},
        {"single focus",
         false,
         [](const bytes&) {
             return std::vector<timed_bytes>{{20ms, acceptance}, {40ms, focus_success}};
         },
         {},
         [](void* h) { return focus_single_focus(static_cast<focus_handle_t*>(h)); },
         -6,
         0},
        {"result query", false, nullptr, result_frame,
         [](void* h) {
             focus_result out{};
             return focus_query_result(static_cast<focus_handle_t*>(h), &out);
         },
         -6, 0},
        {"system information",
         false,
         [](const bytes&) {
             return std::vector<timed_bytes>{{20ms, sys_info}};
         },
         {},
         [](void* h) {
             focus_sys_info out{};
             return focus_read_sys_info(static_cast<focus_handle_t*>(h), &out);
         },
         -6,
         0},
        {"single-axis move",
         true,
         nullptr,
         {},
         [](void* h) { return axis_x_move(static_cast<axis_handle_t*>(h), 5, 0, 0); },
         -6,
         12},
        {"three-axis move",
         true,
         nullptr,
         {},
         [&](void* h) { return axis_xyz_abs_move(static_cast<axis_handle_t*>(h), &m, &m, &m); },
         -6,
         24},
        {"upload read", true, nullptr, upload_frame,
         [](void* h) {
             axis_upload_data out{};
             return axis_read_upload(static_cast<axis_handle_t*>(h), &out);
         },
         -7, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        void* handle = nullptr;
        std::string earlier;
        // An earlier text from a real failure: a silent controller, a refused position.
        if (r.axis) {
            handle = axis_init(line.port_name().c_str(), 0x3C, &limits);
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(axis_x_move(static_cast<axis_handle_t*>(handle), 5000, 0, 0), -6);
            earlier = axis_get_error(static_cast<axis_handle_t*>(handle));
        } else {
            handle = focus_init(line.port_name().c_str());
            ASSERT_NE(handle, nullptr);
            ASSERT_EQ(focus_single_focus_timeout(static_cast<focus_handle_t*>(handle), 100), -8);
            earlier = focus_get_error(static_cast<focus_handle_t*>(handle));
        }
        ASSERT_FALSE(earlier.empty());
        if (r.replies) {
            line.set_responder(r.replies);
        }

        int failures = 0;
        for (long allowed = 0;; ++allowed) {
            SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
            ASSERT_LT(allowed, 100) << "the call never got through";
            if (!r.queued.empty()) {
                line.send(r.queued);
                std::this_thread::sleep_for(50ms);
            }
            int result = 0;
            const bool failed = run_limited(
                allowed, [&] { return r.call(handle); }, result);
            if (!failed) {
                EXPECT_EQ(result, r.success) << "the call with every allocation it needs";
                break;
            }
            ++failures;
            EXPECT_EQ(result, r.out_of_memory);
            const std::string text = r.axis ? axis_get_error(static_cast<axis_handle_t*>(handle))
                                            : focus_get_error(static_cast<focus_handle_t*>(handle));
            EXPECT_EQ(text, earlier);
            if (r.axis) {
                axis_flush(static_cast<axis_handle_t*>(handle));  // what a failed read left
            }
        }
        EXPECT_GT(failures, 0) << "the call allocates, so some allocation must have failed";
        if (r.axis) {
            axis_close(static_cast<axis_handle_t*>(handle));
        } else {
            focus_close(static_cast<focus_handle_t*>(handle));
        }
    }
}

// Descriptors this process holds: what a failed init must leave as it found.
int open_descriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Init runs out of memory making the handle (the first allocation) or the port's platform
// state (the second): NULL with ENOMEM, the descriptor closed and the port's lock and
// exclusive flag let go, so that the next init on the same port succeeds.
TEST(OutOfMemory, InitGivesNullWithTheReasonAndLeavesThePortFree) {
    const axis_limits limits{1000, -1000, 1000, -1000, 1000, -1000};
    const struct {
        const char* label;
        std::function<void*(const char*)> init;
        std::function<void(void*)> close;
    } rows[] = {
        {"focus_init", [](const char* port) -> void* { return focus_init(port); },
         [](void* h) { focus_close(static_cast<focus_handle_t*>(h)); }},
        {"axis_init", [&](const char* port) -> void* { return axis_init(port, 0x3C, &limits); },
         [](void* h) { axis_close(static_cast<axis_handle_t*>(h)); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        int failures = 0;
        for (long allowed = 0;; ++allowed) {
            SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
            ASSERT_LT(allowed, 20) << "init never got through";
            const int descriptors = open_descriptors();
            void* handle = nullptr;
            errno = 0;
            int result = 0;
            const bool failed = run_limited(
                allowed,
                [&] {
                    handle = r.init(line.port_name().c_str());
                    return 0;
                },
                result);
            const int reason = errno;
            if (!failed) {
                ASSERT_NE(handle, nullptr) << "init with every allocation it needs";
                r.close(handle);
                break;
            }
            ++failures;
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(reason, ENOMEM);
            EXPECT_EQ(open_descriptors(), descriptors) << "the port's descriptor is closed";
            void* next = r.init(line.port_name().c_str());
            EXPECT_NE(next, nullptr) << "the port is free again";
            if (next != nullptr) {
                r.close(next);
            }
        }
        EXPECT_EQ(failures, 2) << "the handle and the port's platform state";
    }
}

}  // namespace
