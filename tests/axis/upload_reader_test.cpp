// The upload reader end to end: the platform's upload frames arrive on a virtual serial
// line before or while the host reads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "axis_handle.hpp"
#include "axis_test_support.hpp"
#include "kelmir.h"
#include "test_helpers.hpp"
#include "test_host.hpp"
#include "upload_reader.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::to_hex;
using zk::test::bytes;
using zk::test::concat;
using zk::test::hex;
using zk::test::ms_since;
using zk::test::record_bytes;
using zk::test::untouched_record;
using zk::test::upload;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

// The record example: byte0 05, word1 2710, word3 D8F0, word5 0000, bytes7 01 to 06.
bytes example_payload() { return hex("05 10 27 F0 D8 00 00 01 02 03 04 05 06"); }
bytes other_payload() { return hex("11 22 33 44 55 66 10 20 30 40 50 60 70"); }

// Waits until the port holds at least `count` unread bytes, so that the reader's first
// read finds them all.
void wait_queued(const virtual_serial_line& line, std::size_t count) {
    const auto deadline = clock_type::now() + 3s;
    while (line.queued_at_terminal() < count) {
        if (clock_type::now() > deadline) {
            FAIL() << "only " << line.queued_at_terminal() << " of " << count << " bytes arrived";
        }
        std::this_thread::sleep_for(2ms);
    }
}

class UploadReader : public ::testing::Test {
protected:
    void SetUp() override {
        handle = axis_init(line.port_name().c_str(), 0x3C, nullptr);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { axis_close(handle); }

    void deliver(const bytes& data) {
        line.send(data);
        wait_queued(line, data.size());
    }

    virtual_serial_line line;
    axis_handle_t* handle = nullptr;
};

TEST_F(UploadReader, OutcomesOfOneRead) {
    struct row {
        const char* label;
        bytes arrived;
        int32_t result;
        const char* text;
        bytes record;  // when filled
    };
    const row rows[] = {
        {"the record example", upload(example_payload()), 0, "", example_payload()},
        {"0x7B and host direction", upload(example_payload(), 0x7B, 0x01), 0, "", example_payload()},
        {"the last of two frames", concat({upload(other_payload()), upload(example_payload())}), 0, "",
         example_payload()},
        {"18 payload bytes", upload(concat({other_payload(), hex("AA BB CC DD EE")})), 0, "", other_payload()},
        {"five bytes", hex("7A 00 0D F5 05"), KELMIR_ERR_NO_FRAME, "未找到上传帧", {}},
        {"a frame in the sending header", upload(example_payload(), 0x3C), KELMIR_ERR_NO_FRAME, "未找到上传帧", {}},
        {"damaged frame", zk::test::with_bad_crc(upload(example_payload())), KELMIR_ERR_NO_FRAME, "CRC校验失败", {}},
        {"damaged last frame after an intact one",
         concat({upload(other_payload()), zk::test::with_bad_crc(upload(example_payload()))}),
         KELMIR_ERR_NO_FRAME,
         "CRC校验失败",
         {}},
        {"12 payload bytes", upload(hex("01 02 03 04 05 06 07 08 09 0A 0B 0C")), KELMIR_ERR_NO_FRAME, "载荷不足", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        deliver(r.arrived);
        axis_upload_data record = untouched_record();
        const auto start = clock_type::now();
        EXPECT_EQ(axis_read_upload(handle, &record), r.result);
        // The first read comes before any pause (100 ms): what waits is taken at once.
        EXPECT_LT(ms_since(start), 90);
        if (r.result == 0) {
            EXPECT_EQ(to_hex(record_bytes(record)), to_hex(r.record));
        } else {
            EXPECT_STREQ(axis_get_error(handle), r.text);
            EXPECT_EQ(record_bytes(record), record_bytes(untouched_record())) << "record untouched";
        }
    }
}

TEST_F(UploadReader, RecordFields) {
    deliver(upload(example_payload()));
    axis_upload_data record = untouched_record();
    ASSERT_EQ(axis_read_upload(handle, &record), 0);
    EXPECT_EQ(record.byte0, 0x05);
    // Packed fields are copied out first: EXPECT_EQ takes references, and a reference to a
    // misaligned field is undefined.
    const std::uint16_t word1 = record.word1;
    const std::uint16_t word3 = record.word3;
    const std::uint16_t word5 = record.word5;
    EXPECT_EQ(word1, 0x2710);
    EXPECT_EQ(word3, 0xD8F0);
    EXPECT_EQ(word5, 0x0000);
    EXPECT_EQ(bytes(record.bytes7, record.bytes7 + 6), hex("01 02 03 04 05 06"));
}

TEST_F(UploadReader, EmptyPortGivesMinusEightAfterAboutHalfASecond) {
    deliver(hex("00 01 02"));
    ASSERT_EQ(axis_read_upload(handle, nullptr), KELMIR_ERR_NULL);
    axis_upload_data record = untouched_record();
    ASSERT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_NO_FRAME);
    ASSERT_STREQ(axis_get_error(handle), "未找到上传帧");

    const auto start = clock_type::now();
    EXPECT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_TIMEOUT);
    const auto elapsed = ms_since(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, 3000);
    EXPECT_STREQ(axis_get_error(handle), "未找到上传帧") << "KELMIR_ERR_TIMEOUT leaves the text as it was";
    EXPECT_EQ(record_bytes(record), record_bytes(untouched_record()));
}

TEST_F(UploadReader, KeepsReadingUntilSomethingArrives) {
    // Reads at about 0, 100, 200, 300 and 400 ms: a frame sent at 250 ms is caught.
    line.send_after(250ms, upload(example_payload()));
    axis_upload_data record = untouched_record();
    const auto start = clock_type::now();
    EXPECT_EQ(axis_read_upload(handle, &record), 0);
    EXPECT_GE(ms_since(start), 240);
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));
}

TEST_F(UploadReader, BytesOfOneCallAreGoneForTheNext) {
    const bytes second = upload(other_payload());
    const auto cut = second.begin() + 10;
    deliver(concat({upload(example_payload()), bytes(second.begin(), cut)}));
    axis_upload_data record = untouched_record();
    ASSERT_EQ(axis_read_upload(handle, &record), 0) << "the complete frame before the cut one";
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));

    deliver(bytes(cut, second.end()));
    EXPECT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_NO_FRAME) << "the head of the frame was consumed";
    EXPECT_STREQ(axis_get_error(handle), "未找到上传帧");
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));
}

TEST_F(UploadReader, FlushDiscardsWhatArrivedAndMovesDoNot) {
    deliver(upload(other_payload()));
    axis_flush(handle);
    axis_upload_data record = untouched_record();
    EXPECT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_TIMEOUT) << "flushed";
    EXPECT_STREQ(axis_get_error(handle), "");

    deliver(upload(example_payload()));
    EXPECT_EQ(axis_x_move(handle, 1, 2, 3), 12);
    EXPECT_EQ(axis_read_upload(handle, &record), 0) << "a move leaves received bytes for the reader";
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));
    EXPECT_EQ(line.wait_received(12).size(), 12U) << "and the reader sends nothing";
}

// The reader on the handle itself: a port that is not open, and the port's time-outs
// put back on every outcome.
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
