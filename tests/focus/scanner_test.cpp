// The single-focus stream scanner, fed chunk by chunk: no port, no clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "focus_frames.hpp"
#include "focus_scanner.hpp"

namespace {

using zk::frame_bytes;
using zk::focus::focus_decision;
using zk::focus::focus_outcome;
using zk::focus::focus_stream_scanner;
using zk::test::acceptance;
using zk::test::answer;
using zk::test::bytes;
using zk::test::concat;
using zk::test::outcome;
using zk::test::with_bad_crc;

const focus_decision succeeded{focus_outcome::succeeded, 0};
focus_decision failed(std::uint8_t code) { return {focus_outcome::failed, code}; }
focus_decision refused(std::uint8_t code = 0) { return {focus_outcome::refused, code}; }

// Turns a decision into text, so one comparison covers presence, outcome and code, and a mismatch
// prints readably.
std::string describe(const std::optional<focus_decision>& d) {
    if (!d) {
        return "none";
    }
    // Indexed by the numeric value of the outcome, so the order must follow the enum, and a new
    // enumerator needs a name here.
    const char* names[] = {"succeeded", "failed", "refused"};
    return std::string(names[static_cast<int>(d->outcome)]) + " code " + std::to_string(d->code);
}

// Copies the half-open range from..to, where to must not exceed the size. Equal bounds give an
// empty chunk, which the cut tests use.
bytes slice(const bytes& b, std::size_t from, std::size_t to) {
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}

// A 0x5A whose length byte (6) covers the 9-byte success frame right behind it: the
// scanner waits for all 12 bytes, they fail the CRC, and the success goes with them.
bytes stray_header_over_success() { return concat({{0x5A, 0x00, 0x06}, outcome(1)}); }

struct chunk_case {
    const char* label;
    std::vector<bytes> chunks;
    std::optional<focus_decision> expected;
    // Checked only when a decision is expected; rows that expect none leave it at 0.
    std::size_t decided_at = 0;  // index of the chunk whose feed decides
};

// A fresh scanner takes each row's chunks in order until one feed decides. The rows fix which
// frames count: direction 0x00, a good CRC and at least three payload bytes, of kind 1 with status
// 0 or kind 2 with any status. The command byte is not compared.
TEST(FocusStreamScanner, DecidesOnTheFirstDecidingFrame) {
    const chunk_case cases[] = {
        {"acceptance then success in one chunk", {concat({acceptance(), outcome(1)})}, succeeded},
        {"acceptance then success across chunks", {acceptance(), outcome(1)}, succeeded, 1},
        {"acceptance alone goes on", {acceptance()}, std::nullopt},
        {"refusal is status 0", {answer(1, 0, 0)}, refused()},
        {"acknowledgement status 2 is passed over", {answer(1, 2, 0), outcome(1)}, succeeded, 1},
        {"acknowledgement status 255 is passed over", {answer(1, 255, 0)}, std::nullopt},
        {"outcome status 0 is a failure", {outcome(0, 17)}, failed(17)},
        {"outcome status 2 with code 0", {outcome(2, 0)}, failed(0)},
        {"outcome with code 255", {outcome(0, 255)}, failed(255)},
        {"2-byte outcome passed over", {frame_bytes(0x5A, 0x00, 0xA1, {2, 1})}, std::nullopt},
        {"2-byte refusal passed over", {frame_bytes(0x5A, 0x00, 0xA1, {1, 0})}, std::nullopt},
        {"longer payload decides on its first three bytes",
         {frame_bytes(0x5A, 0x00, 0xA1, {2, 0, 9, 4, 4, 4})},
         failed(9)},
        {"kind 3 passed over", {answer(3, 1, 0), outcome(0, 4)}, failed(4), 1},
        {"leading garbage", {concat({{0x00, 0x11, 0xFF, 0xA5, 0x01}, outcome(1)})}, succeeded},
        {"garbage in its own chunk",
         {{0x13, 0x37}, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, outcome(0, 3)},
         failed(3),
         2},
        {"direction 0x01 ignored", {frame_bytes(0x5A, 0x01, 0xA1, {2, 1, 0})}, std::nullopt},
        {"direction 0x01 then a real outcome",
         {concat({frame_bytes(0x5A, 0x01, 0xA1, {2, 1, 0}), outcome(0, 8)})},
         failed(8)},
        {"bad CRC passed over by its size", {concat({with_bad_crc(outcome(1)), outcome(0, 2)})}, failed(2)},
        {"command 0x00 decides", {answer(2, 1, 0, 0x00)}, succeeded},
        {"command 0xF5 decides a refusal", {answer(1, 0, 6, 0xF5)}, refused(6)},
        {"first decider wins", {concat({outcome(0, 1), outcome(1)})}, failed(1)},
        {"another header is not a frame", {frame_bytes(0x7A, 0x00, 0xA1, {2, 1, 0})}, std::nullopt},
        {"stray 0x5A swallows a real frame", {stray_header_over_success()}, std::nullopt},
        {"stray 0x5A, then the next frame decides", {stray_header_over_success(), outcome(0, 77)}, failed(77), 1},
        {"empty chunks change nothing", {{}, acceptance(), {}, outcome(1)}, succeeded, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        focus_stream_scanner scanner;
        std::optional<focus_decision> got;
        std::size_t at = 0;
        for (; at < c.chunks.size(); ++at) {
            got = scanner.feed(c.chunks[at]);
            // Stopping here keeps the decision from being overwritten by a later feed and leaves
            // the index of the deciding chunk in at.
            if (got) {
                break;
            }
        }
        EXPECT_EQ(describe(got), describe(c.expected));
        if (c.expected) {
            EXPECT_EQ(at, c.decided_at);
            // In the row where the first decider wins, 18 bytes go in and the first 9 decide; the
            // other 9 must not stay behind.
            EXPECT_EQ(scanner.buffered(), 0U) << "the bytes behind a decider are dropped";
        }
    }
}

// The stream's decision must not depend on where the reads happen to cut it: any split
// in two, and byte by byte, where the decision comes with the deciding frame's last byte.
TEST(FocusStreamScanner, ChunkBoundariesDoNotMatter) {
    const struct {
        const char* label;
        bytes stream;
        focus_decision expected;
        // Frames take six bytes plus payload, so the usual three-byte payload makes 9. The failure
        // 200 row is 3 garbage bytes + 9 = 12; the long frame is 255 + 6 = 261, with 9 more for
        // the success. Its payload is full of 0x5A, which must not be taken for headers.
        std::size_t decider_end;  // one past the deciding frame's last byte
    } cases[] = {
        {"acceptance then success", concat({acceptance(), outcome(1)}), succeeded, 18},
        {"garbage then failure 200", concat({{0x01, 0x5B, 0x00}, outcome(0, 200)}), failed(200), 12},
        {"bad CRC then refusal", concat({with_bad_crc(outcome(1)), answer(1, 0, 5)}), refused(5), 18},
        {"host frame, stray header, failure",
         concat({frame_bytes(0x5A, 0x01, 0xA1, {2, 1, 0}), stray_header_over_success(), outcome(3, 9)}), failed(9),
         9 + 12 + 9},
        {"long frame then success", concat({frame_bytes(0x5A, 0x00, 0xA1, bytes(255, 0x5A)), outcome(1)}), succeeded,
         261 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_LE(c.decider_end, c.stream.size());
        // Both ends are included: cut 0 feeds an empty chunk first, and the last cut feeds the
        // whole stream at once.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            focus_stream_scanner scanner;
            const auto first = scanner.feed(slice(c.stream, 0, cut));
            // In these rows the decider ends the stream, so this branch is reached just for the
            // final cut, where the first feed already holds it.
            if (cut >= c.decider_end) {
                EXPECT_EQ(describe(first), describe(c.expected));
                continue;
            }
            EXPECT_EQ(describe(first), "none");
            EXPECT_EQ(describe(scanner.feed(slice(c.stream, cut, c.stream.size()))), describe(c.expected));
        }
        // One scanner is kept over the whole loop, so the frame has to be assembled from single
        // bytes.
        focus_stream_scanner scanner;
        for (std::size_t i = 0; i < c.stream.size(); ++i) {
            const auto got = scanner.feed(slice(c.stream, i, i + 1));
            if (i + 1 < c.decider_end) {
                // Stops the test at the first early decision, since later feeds would say nothing
                // about this stream.
                ASSERT_FALSE(got) << "decided early at byte " << i;
            } else {
                EXPECT_EQ(describe(got), describe(c.expected));
                break;
            }
        }
    }
}

TEST(FocusStreamScanner, HoldsAnIncompleteFrameFromItsHeaderOn) {
    focus_stream_scanner scanner;
    const bytes frame = outcome(1);
    // Seven bytes go in. Scanning needs at least six, the size of a frame without payload, so it
    // stops with five left: one zero and the four frame bytes.
    EXPECT_FALSE(scanner.feed(concat({{0x00, 0x00, 0x00}, slice(frame, 0, 4)})));
    // Two zeros examined and dropped; the last 5 bytes wait unexamined.
    EXPECT_EQ(scanner.buffered(), 5U);
    EXPECT_FALSE(scanner.feed(slice(frame, 4, 6)));
    // The last zero is gone; the frame is kept from its header on, 2 bytes short.
    EXPECT_EQ(scanner.buffered(), 6U);
    // Six of the frame's nine bytes were held; these last three complete it.
    EXPECT_EQ(describe(scanner.feed(slice(frame, 6, frame.size()))), describe(succeeded));

    focus_stream_scanner longest;
    const bytes header_of_longest = {0x5A, 0x00, 0xFF};
    // Three header bytes and 257 zeros make 260. Length 0xFF asks for 255 + 6 = 261, so the
    // scanner has to hold them all, the most it can have pending.
    EXPECT_FALSE(longest.feed(concat({header_of_longest, bytes(257, 0x00)})));
    EXPECT_EQ(longest.buffered(), zk::focus::focus_scanner_carry) << "one byte short of 261";
    EXPECT_FALSE(longest.feed(bytes{0x00}));
    // A frame with a bad CRC is skipped by its full claimed size; its inside is not searched for
    // another header.
    EXPECT_EQ(longest.buffered(), 0U) << "the completed frame failed its CRC and went whole";
}

// Pseudo-random bytes, the same on every run.
bytes noise(std::size_t size, std::uint32_t seed, bool with_headers) {
    bytes out(size);
    std::uint32_t state = seed;
    for (auto& b : out) {
        // A linear congruential step; unsigned arithmetic wraps modulo 2^32, which is intended.
        state = state * 1664525U + 1013904223U;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<std::uint8_t>(state >> 24U);
        // Replacing the header byte means that no frame can start, so the scanner has no reason to
        // hold more than a short tail.
        if (!with_headers && b == 0x5A) {
            b = 0x00;
        }
    }
    return out;
}

TEST(FocusStreamScanner, BufferStaysBoundedUnderLongNoise) {
    const struct {
        const char* label;
        bytes stream;
        std::size_t chunk;
        // Without a header, bytes are dropped until fewer than six remain, hence 5. With headers,
        // a candidate may wait for 261 bytes, hence up to 260.
        std::size_t bound_after_feed;
    } cases[] = {
        {"no header byte, read-sized chunks", noise(200000, 1, false), 256, 5},
        {"no header byte, odd chunks", noise(50000, 2, false), 7, 5},
        {"headers with random lengths, read-sized chunks", noise(200000, 3, true), 256, zk::focus::focus_scanner_carry},
        {"headers with random lengths, one byte at a time", noise(30000, 4, true), 1, zk::focus::focus_scanner_carry},
        {"headers with random lengths, one huge chunk", noise(100000, 5, true), 100000, zk::focus::focus_scanner_carry},
        {"nothing but 5A 00 FF",
         [] {
             // Each triple claims a 261-byte frame. As 261 = 87 * 3, skipping a failed one lands
             // exactly on the next 5A, so the buffer keeps refilling to its limit.
             bytes b;
             for (int i = 0; i < 4000; ++i) {
                 b.insert(b.end(), {0x5A, 0x00, 0xFF});
             }
             return b;
         }(),
         256, zk::focus::focus_scanner_carry},
    };
    // 260 carried bytes plus a 256-byte read make 516.
    static_assert(zk::focus::focus_scanner_capacity == 516);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        focus_stream_scanner scanner;
        std::size_t most = 0;
        for (std::size_t at = 0; at < c.stream.size(); at += c.chunk) {
            // The last chunk may be shorter: 200000 bytes in chunks of 256 leave 64.
            const auto got = scanner.feed(slice(c.stream, at, std::min(at + c.chunk, c.stream.size())));
            // The seeds are fixed, so noise that happened to form a deciding frame would fail on
            // each run and not now and then.
            ASSERT_FALSE(got) << "noise decided at " << at << ": " << describe(got);
            most = std::max(most, scanner.buffered());
            ASSERT_LE(scanner.buffered(), c.bound_after_feed) << "after the chunk at " << at;
        }
        // Even at the fullest point seen between feeds, one more read must fit behind the pending
        // bytes.
        EXPECT_LE(most + zk::focus::focus_read_chunk, zk::focus::focus_scanner_capacity);
        // Whatever the noise left pending is flushed by enough zeros; a real frame then decides.
        EXPECT_FALSE(scanner.feed(bytes(zk::focus::focus_scanner_carry + 1, 0x00)));
        // The zeros outlast the longest claim a pending header can make, so the noise is gone. Up
        // to five zeros may still precede this frame and are dropped on the way to its header.
        EXPECT_EQ(describe(scanner.feed(outcome(0, 42))), describe(failed(42)));
    }
}

}  // namespace
