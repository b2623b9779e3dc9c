// The upload frame scan and decode, on byte strings alone.
#include <gtest/gtest.h>

#include <optional>

#include "axis_frames.hpp"
#include "test_helpers.hpp"
#include "upload_scan.hpp"

namespace {

using zk::frame_bytes;
using zk::axis::decode_upload;
using zk::axis::find_upload_frame;
using zk::axis::frame_place;
using zk::axis::upload_outcome;
using zk::test::bytes;
using zk::test::concat;
using zk::test::hex;
using zk::test::record_bytes;
using zk::test::untouched_record;
using zk::test::upload;
using zk::test::with_bad_crc;

// Payload bytes 0x10 + seed upwards: never 0x7A or 0x7B for the seeds used here, so a
// payload byte cannot pose as a candidate.
bytes payload(std::size_t size, std::uint8_t seed) { return zk::test::counting(size, seed); }

// n must not exceed b.size(), as nothing checks it here; the callers take 10 of 19 bytes and 13 of
// 18.
bytes head(const bytes& b, std::size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// The scan walks from the front. A header 0x7A or 0x7B with a length of at most 18 makes a
// candidate, whatever its direction byte, and is stepped over whole, length + 6 bytes; anything
// else moves the scan on by one byte. The last complete candidate with the upload command wins,
// and only that one has its CRC and payload size tested.
TEST(UploadScan, Table) {
    const bytes p1 = payload(13, 0x00);
    const bytes p2 = payload(13, 0x20);
    const bytes p18 = payload(18, 0x40);
    // An 18-byte upload frame (12 payload bytes) inside the payload of an 0xA1 candidate.
    const bytes hidden = upload(payload(12, 0x00));
    // `place` is what the scan alone reports and `outcome` what the decode makes of it. A frame
    // with a bad CRC or a short payload therefore still has a place.
    struct row {
        const char* label;
        bytes read;
        std::optional<frame_place> place;
        upload_outcome outcome;
        bytes record;  // the expected first 13 payload bytes when filled
    };
    // 7B 00 05 claims 5 + 6 = 11 bytes, so the scan lands at offset 11, in the middle of the real
    // frame that starts at 3, and misses it. 7A 00 12 claims 18 + 6 = 24 bytes where only 3 + 19 =
    // 22 exist, so the scan ends there. A length of 0x13 is 19, one too many, so that header is
    // passed over as a stray byte and the frame at 4 is found.
    const row rows[] = {
        {"nothing read", {}, std::nullopt, upload_outcome::no_frame, {}},
        {"five bytes", hex("7A 00 00 F5 00"), std::nullopt, upload_outcome::no_frame, {}},
        {"one upload frame", upload(p1), frame_place{0, 19}, upload_outcome::filled, p1},
        {"two frames, the second wins", concat({upload(p1), upload(p2)}), frame_place{19, 19}, upload_outcome::filled,
         p2},
        {"partial candidate after a complete frame", concat({upload(p1), head(upload(p2), 10)}), frame_place{0, 19},
         upload_outcome::filled, p1},
        {"0xA1 candidate of length 6 skipped whole",
         concat({frame_bytes(0x7A, 0x00, 0xA1, payload(6, 0x00)), upload(p1)}), frame_place{12, 19},
         upload_outcome::filled, p1},
        {"frame inside a skipped candidate is not seen",
         frame_bytes(0x7B, 0x00, 0xA1, hidden),
         std::nullopt,
         upload_outcome::no_frame,
         {}},
        {"stray bytes before the frame", concat({hex("00 55 F5 11"), upload(p1)}), frame_place{4, 19},
         upload_outcome::filled, p1},
        {"0x7A with length 19 is a stray byte", concat({hex("7A 00 13 F5"), upload(p1)}), frame_place{4, 19},
         upload_outcome::filled, p1},
        {"plausible stray header jumps over a real frame",
         concat({hex("7B 00 05"), upload(p1)}),
         std::nullopt,
         upload_outcome::no_frame,
         {}},
        {"stray header running past the end stops the scan before a real frame",
         concat({hex("7A 00 12"), upload(p1)}),
         std::nullopt,
         upload_outcome::no_frame,
         {}},
        {"12 payload bytes", upload(payload(12, 0x00)), frame_place{0, 18}, upload_outcome::payload_too_short, {}},
        {"empty payload", upload({}), frame_place{0, 6}, upload_outcome::payload_too_short, {}},
        {"13 payload bytes", upload(p1), frame_place{0, 19}, upload_outcome::filled, p1},
        {"18 payload bytes, the last five ignored", upload(p18), frame_place{0, 24}, upload_outcome::filled,
         head(p18, 13)},
        {"19 payload bytes is no candidate", upload(payload(19, 0x00)), std::nullopt, upload_outcome::no_frame, {}},
        {"damaged last frame beats an intact earlier one",
         concat({upload(p1), with_bad_crc(upload(p2))}),
         frame_place{19, 19},
         upload_outcome::crc_failed,
         {}},
        {"damaged earlier frame is never tested", concat({with_bad_crc(upload(p1)), upload(p2)}), frame_place{19, 19},
         upload_outcome::filled, p2},
        {"0x7B with host direction", upload(p1, 0x7B, 0x01), frame_place{0, 19}, upload_outcome::filled, p1},
        {"0x7B with direction 0xEE", upload(p1, 0x7B, 0xEE), frame_place{0, 19}, upload_outcome::filled, p1},
        {"the sending header is no upload header", upload(p1, 0x3C), std::nullopt, upload_outcome::no_frame, {}},
        {"another command is no upload frame",
         frame_bytes(0x7A, 0x00, 0xF4, p1),
         std::nullopt,
         upload_outcome::no_frame,
         {}},
        {"frame that ends exactly at the last byte after strays", concat({hex("01 02"), upload(p18)}),
         frame_place{2, 24}, upload_outcome::filled, head(p18, 13)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(find_upload_frame(r.read), r.place);
        // A fresh pattern for each row, so a record filled by an earlier row cannot hide a missing
        // or an unwanted write.
        axis_upload_data record = untouched_record();
        EXPECT_EQ(decode_upload(r.read, record), r.outcome);
        if (r.outcome == upload_outcome::filled) {
            EXPECT_EQ(zk::to_hex(record_bytes(record)), zk::to_hex(r.record));
        } else {
            EXPECT_EQ(record_bytes(record), record_bytes(untouched_record())) << "record untouched on failure";
        }
    }
}

TEST(UploadScan, RecordFieldsFollowThePayload) {
    // The 13 bytes map to the record in order: 05 to byte0, 10 27 to word1, F0 D8 to word3, 00 00
    // to word5 and the last six to bytes7. Each word is low byte first.
    const bytes read = upload(hex("05 10 27 F0 D8 00 00 01 02 03 04 05 06"));
    axis_upload_data record = untouched_record();
    ASSERT_EQ(decode_upload(read, record), upload_outcome::filled);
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

TEST(UploadScan, StaysInsideTheBytesWhateverTheyHold) {
    // Every length byte from 0 to 255 behind both headers, with the buffer cut at every
    // size: the scan never reports a frame that does not lie wholly in the read.
    for (const std::uint8_t first : {std::uint8_t{0x7A}, std::uint8_t{0x7B}}) {
        for (int length = 0; length < 256; ++length) {
            // Carries the upload command, so a length from 0 to 18 makes a frame that the scan
            // reports as soon as the buffer holds it: length 13 is found from size 19 on.
            bytes read = {first, 0x00, static_cast<std::uint8_t>(length), zk::test::upload_command};
            // 30 bytes leave room for the largest frame, 24, and some more. The filler repeats the
            // header byte, so the scan meets headers all the way; read as a length, 0x7A is 122,
            // far above 18, so the filler alone makes no candidate.
            read.resize(30, first);
            // Includes size 0 and the full size, so both the empty buffer and the uncut one are
            // covered.
            for (std::size_t n = 0; n <= read.size(); ++n) {
                const std::span<const std::uint8_t> part(read.data(), n);
                const auto place = find_upload_frame(part);
                // Many cases have no frame, and that is accepted here; the test checks only the
                // places that are reported.
                if (place) {
                    // Start and size are added before comparing, so a frame that begins inside the
                    // part but ends behind it is caught. The two bounds on the size are 0 + 6 for
                    // an empty payload and 18 + 6 for the longest.
                    ASSERT_LE(place->start + place->size, n) << "length " << length << ", size " << n;
                    ASSERT_GE(place->size, 6U);
                    ASSERT_LE(place->size, 24U);
                }
            }
        }
    }
}

}  // namespace
