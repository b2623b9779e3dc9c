// A port that goes away in the middle of a wait (the device end closes, as when a USB
// adapter is pulled): every reading operation of both libraries ends within a poll or two
// with the not-open result and "串口未打开", instead of waiting out its bound or, for a
// single focus without deadline, for good. Through the C interface of both libraries only.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kelmir.h"
#include "virtual_serial_line.hpp"
#include "zorvane.h"

namespace {

using namespace std::chrono_literals;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

// When the device end closes after the call began: inside every wait below, well before
// its bound.
constexpr auto close_after = 300ms;
// From the close to the call's return: a poll (at most 100 ms) and its read, with room
// for a busy machine and for Wine.
constexpr long long ends_within_ms = 900;

struct ended {
    int result = 0;
    std::string text;
};

TEST(DeadPort, EndsEveryReadingOperation) {
    struct row {
        const char* label;
        std::function<ended(const std::string& port)> call;
        int expected = ZORVANE_ERR_NOT_OPEN;
    };
    const auto on_focus = [](auto body) {
        return [body](const std::string& port) {
            focus_handle_t* h = focus_init(port.c_str());
            if (h == nullptr) {
                return ended{1, "focus_init failed"};
            }
            const int r = body(h);
            ended e{r, focus_get_error(h)};
            focus_close(h);
            return e;
        };
    };
    const row rows[] = {
        {"acknowledgement wait (1.5 s)", on_focus([](focus_handle_t* h) { return focus_laser_off(h); })},
        {"single focus, 5000 ms deadline", on_focus([](focus_handle_t* h) { return focus_single_focus(h); })},
        {"single focus without deadline", on_focus([](focus_handle_t* h) { return focus_single_focus_timeout(h, 0); })},
        {"result query (0.5 s)", on_focus([](focus_handle_t* h) {
             focus_result out{};
             return focus_query_result(h, &out);
         })},
        {"system information (2 s)", on_focus([](focus_handle_t* h) {
             focus_sys_info out{};
             return focus_read_sys_info(h, &out);
         })},
        {"upload read (0.5 s)",
         [](const std::string& port) {
             axis_handle_t* h = axis_init(port.c_str(), 0x3C, nullptr);
             if (h == nullptr) {
                 return ended{1, "axis_init failed"};
             }
             axis_upload_data out{};
             const int r = axis_read_upload(h, &out);
             ended e{r, axis_get_error(h)};
             axis_close(h);
             return e;
         },
         KELMIR_ERR_NOT_OPEN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;  // a silent device: only the close can end the wait early
        clock_type::time_point closed;
        std::thread closer([&] {
            std::this_thread::sleep_for(close_after);
            line.close_device_end();
            closed = clock_type::now();
        });
        const ended e = r.call(line.port_name());
        const auto returned = clock_type::now();
        closer.join();
        EXPECT_EQ(e.result, r.expected);
        EXPECT_EQ(e.text, "串口未打开");
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - closed).count(), ends_within_ms)
            << "after the device end closed";
    }
}

}  // namespace
