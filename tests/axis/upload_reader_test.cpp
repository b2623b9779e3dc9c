// The upload reader end to end: the platform's upload frames arrive on a virtual serial
// line before or while the host reads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "axis_test_support.hpp"
#include "kelmir.h"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::to_hex;
using zk::test::bytes;
using zk::test::concat;
using zk::test::example_payload;
using zk::test::hex;
using zk::test::ms_since;
using zk::test::other_payload;
using zk::test::record_bytes;
using zk::test::untouched_record;
using zk::test::upload;
using zk::test::virtual_serial_line;
using zk::test::wait_queued;
using clock_type = std::chrono::steady_clock;

// Each test gets its own line and an open handle without limits. The header 0x3C given here is the
// one for sending; upload frames arrive under 0x7A or 0x7B.
class UploadReader : public ::testing::Test {
protected:
    void SetUp() override {
        handle = axis_init(line.port_name().c_str(), 0x3C, nullptr);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { axis_close(handle); }

    // Waits until the bytes are queued on the host's side before returning. Without that, the next
    // read could take only the front part of a frame and report it as missing.
    void deliver(const bytes& data) {
        line.send(data);
        wait_queued(line, data.size());
    }

    virtual_serial_line line;
    axis_handle_t* handle = nullptr;
};

// All rows share one handle, so each read also has to use up what it was given; leftovers would
// turn up in the next row.
TEST_F(UploadReader, OutcomesOfOneRead) {
    struct row {
        const char* label;
        bytes arrived;
        int32_t result;
        const char* text;
        bytes record;  // when filled
    };
    // The record needs 13 payload bytes. With 18 the last five are ignored, with 12 the read fails
    // as too short. Five bytes cannot hold even an empty frame, which takes 6. A damaged last
    // frame fails the read although an intact one came before it.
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
            // The text is compared only on failure, because a success leaves whatever text an
            // earlier row put there.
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
    // The words are stored low byte first, at offsets 1, 3 and 5 of the record, so the bytes 10 27
    // read as 0x2710.
    EXPECT_EQ(word1, 0x2710);
    EXPECT_EQ(word3, 0xD8F0);
    EXPECT_EQ(word5, 0x0000);
    EXPECT_EQ(bytes(record.bytes7, record.bytes7 + 6), hex("01 02 03 04 05 06"));
}

TEST_F(UploadReader, EmptyPortGivesMinusEightAfterAboutHalfASecond) {
    deliver(hex("00 01 02"));
    // The null check must come before the port is read: the three stray bytes are still there for
    // the next call, which gives KELMIR_ERR_NO_FRAME and not KELMIR_ERR_TIMEOUT.
    ASSERT_EQ(axis_read_upload(handle, nullptr), KELMIR_ERR_NULL);
    axis_upload_data record = untouched_record();
    ASSERT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_NO_FRAME);
    ASSERT_STREQ(axis_get_error(handle), "未找到上传帧");

    const auto start = clock_type::now();
    EXPECT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_TIMEOUT);
    const auto elapsed = ms_since(start);
    // Five reads about 100 ms apart make roughly 500 ms. The lower bound leaves some slack for
    // timers, the upper one a lot for a busy machine.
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
    // Shows that the call really waited for the frame; the bound is 10 ms under the sending delay
    // to allow for timer differences. The read at about 300 ms is the one that finds it.
    EXPECT_GE(ms_since(start), 240);
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));
}

// A read keeps nothing for the next one. The second frame has 19 bytes and is cut after 10: the
// first call takes 19 + 10 = 29 bytes and uses only the complete frame, so the 9 that follow have
// no header.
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
    // The failed read leaves the record alone, so it still holds the payload from the first call.
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));
}

TEST_F(UploadReader, FlushDiscardsWhatArrivedAndMovesDoNot) {
    deliver(upload(other_payload()));
    axis_flush(handle);
    axis_upload_data record = untouched_record();
    EXPECT_EQ(axis_read_upload(handle, &record), KELMIR_ERR_TIMEOUT) << "flushed";
    // The handle is new and a time-out sets no text, so the text is still empty.
    EXPECT_STREQ(axis_get_error(handle), "");

    deliver(upload(example_payload()));
    EXPECT_EQ(axis_x_move(handle, 1, 2, 3), 12);
    EXPECT_EQ(axis_read_upload(handle, &record), 0) << "a move leaves received bytes for the reader";
    EXPECT_EQ(to_hex(record_bytes(record)), to_hex(example_payload()));
    // The 12 bytes are the frame of the single move above; two reads on the same handle added
    // nothing to them.
    EXPECT_EQ(line.wait_received(12).size(), 12U) << "and the reader sends nothing";
}

}  // namespace
