// The platform handle on its own, made by the test rather than by axis_init: what the C
// interface cannot reach. The send step on a port that is not open and with no payload,
// and the upload reader on a port that is not open and with the port's time-outs put back
// on every outcome.
#include <gtest/gtest.h>

#include "axis_handle.hpp"
#include "axis_test_support.hpp"
#include "link/serial_port.hpp"
#include "test_host.hpp"
#include "upload_reader.hpp"
#include "virtual_serial_line.hpp"

namespace {

using zk::frame_bytes;
using zk::to_hex;
using zk::test::bytes;
using zk::test::example_payload;
using zk::test::hex;
using zk::test::record_bytes;
using zk::test::untouched_record;
using zk::test::upload;
using zk::test::virtual_serial_line;
using zk::test::wait_queued;

TEST(AxisHandleInternals, SendStep) {
    axis_handle closed;
    closed.frame_header = 0x3C;
    const std::uint8_t payload[] = {0xE8, 0x03, 0xC8, 0x00, 0x32, 0x00};
    EXPECT_EQ(closed.send_command(0xA1, payload, sizeof payload), KELMIR_ERR_NOT_OPEN);
    EXPECT_EQ(closed.last_error, "串口未打开");

    virtual_serial_line line;
    axis_handle handle;
    handle.frame_header = 0x3C;
    ASSERT_TRUE(handle.port.open(line.port_name().c_str()));
    EXPECT_EQ(handle.send_command(0xA1, payload, sizeof payload), 12);
    EXPECT_EQ(to_hex(line.wait_received(12)), "3C 01 06 A1 E8 03 C8 00 32 00 F5 9F");
    line.clear_received();
    EXPECT_EQ(handle.send_command(0xA1, nullptr, 0), 6);
    EXPECT_EQ(to_hex(line.wait_received(6)), to_hex(frame_bytes(0x3C, 0x01, 0xA1, {})));
    EXPECT_EQ(handle.last_error, "");
}

TEST(UploadReaderInternals, PortNotOpen) {
    axis_handle closed;
    axis_upload_data record = untouched_record();
    EXPECT_EQ(zk::axis::read_upload(closed, record), KELMIR_ERR_NOT_OPEN);
    EXPECT_EQ(closed.last_error, "串口未打开");
    EXPECT_EQ(record_bytes(record), record_bytes(untouched_record()));
}

TEST(UploadReaderInternals, TimeoutsAreBackAfterEveryOutcome) {
    virtual_serial_line line;
    axis_handle handle;
    ASSERT_TRUE(handle.port.open(line.port_name().c_str()));
    const zk::comm_timeouts custom{50, 1, 200, 2, 300};
    const struct {
        const char* label;
        bytes arrived;
        std::int32_t result;
    } rows[] = {
        {"filled", upload(example_payload()), 0},
        {"no frame", hex("01 02 03"), KELMIR_ERR_NO_FRAME},
        {"nothing", {}, KELMIR_ERR_TIMEOUT},
        {"port gone", {}, KELMIR_ERR_NOT_OPEN},  // last: the device end closes
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_TRUE(handle.port.set_timeouts(custom));
        if (!r.arrived.empty()) {
            line.send(r.arrived);
            wait_queued(line, r.arrived.size());
        }
        if (r.result == KELMIR_ERR_NOT_OPEN) {
            line.close_device_end();
        }
        axis_upload_data record{};
        EXPECT_EQ(zk::axis::read_upload(handle, record), r.result);
        zk::comm_timeouts now;
        // Under Wine the driver of a hung-up terminal no longer reports its time-outs; the
        // POSIX backend keeps them itself.
        if (r.result == KELMIR_ERR_NOT_OPEN && zk::test::running_under_wine()) {
            continue;
        }
        ASSERT_TRUE(handle.port.get_timeouts(now));
        EXPECT_EQ(now, custom);
    }
}

}  // namespace
