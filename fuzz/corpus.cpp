// The seed corpus of the fuzz targets: valid frames of every kind that the decoders
// decide on, with correct CRCs, laid out as each target takes its input, so that fuzzing
// starts from every decision instead of having to find a CRC by chance.
//
//   fuzz_corpus DIR   writes DIR/<target>/<seed> for the four targets, then reads the files
//                     back and fails unless they reach every decision of every target
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "focus_scanner.hpp"
#include "frame_walk.hpp"
#include "link/frame.hpp"
#include "link/frame_bytes.hpp"
#include "upload_scan.hpp"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using seeds = std::vector<std::pair<std::string, bytes>>;

// Direction byte of the frames that the device sends; those the host sends use
// zk::link_direction_host instead.
constexpr std::uint8_t device_direction = 0x00;

using zk::frame_bytes;

// Appends the parts in the order given, with nothing between them. A braced list such as {0x5A,
// 0x00, 0x08} counts as one part, so loose bytes and finished frames mix freely, and an empty part
// adds nothing.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Takes its frame by value, so the shared constants stay intact. Inverting the last byte, which
// belongs to the CRC, leaves header, command and payload as they were: only the checksum is wrong.
// `f` must not be empty.
bytes damaged(bytes f) {
    f.back() ^= 0xFF;
    return f;
}

// Payload of consecutive byte values, wrapping past 0xFF to 0x00. counting(15, 0x04) runs from
// 0x04 to 0x12, so each field shows where it was read from: a low-byte-first word at offset 1 is
// 0x0605.
bytes counting(std::size_t size, std::uint8_t first) {
    bytes p(size);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = static_cast<std::uint8_t>(first + i);
    }
    return p;
}

// The controller's frames (header 0x5A, device direction), by what they mean.
bytes controller(const bytes& payload, std::uint8_t command = 0xA6) {
    // Only the payload and, where given, the command vary here. A finished frame is 6 bytes longer
    // than its payload: four in front, two of CRC behind.
    return frame_bytes(0x5A, device_direction, command, payload);
}
const bytes ack_accepted = controller({0x01, 0x01, 0x00});
const bytes ack_refused = controller({0x01, 0x00, 0x00});
const bytes ack_status_2 = controller({0x01, 0x02, 0x00});  // refused by the ack wait, accepted by single focus
const bytes ack_short = controller({0x01, 0x01});
const bytes ack_other_header = frame_bytes(0x3C, device_direction, 0xA7, {0x01, 0x01, 0x00});
const bytes outcome_success = controller({0x02, 0x01, 0x00}, 0xA1);
const bytes outcome_failed_7 = controller({0x02, 0x00, 0x07}, 0xA1);
const bytes outcome_failed_255 = controller({0x02, 0x03, 0xFF}, 0xA1);
const bytes outcome_short = controller({0x02, 0x01}, 0xA1);
// Five payload bytes are just enough for a value: 0x34 then 0x12, low byte first, is 0x1234.
const bytes result_kind_2 = controller({0x02, 0x01, 0x00, 0x34, 0x12}, 0xA1);
// Four payload bytes are enough for kind, status and code but one short of a value, so result_test
// reports value 0 and the 0x55 is not used.
const bytes result_kind_2_four = controller({0x02, 0x01, 0x00, 0x55}, 0xA1);
const bytes result_kind_3 = controller({0x03, 0x07, 0x09, 0x34, 0x12}, 0xA1);
// Exactly the 15 payload bytes that sys_info_test asks for. sys_info_20 has five more than it
// reads, and sys_info_14 is one short and gets passed over.
const bytes sys_info_15 = controller(counting(15, 0x04), 0xF5);
const bytes sys_info_20 = controller(counting(20, 0x04), 0xF5);
const bytes sys_info_14 = controller(counting(14, 0x04), 0xF5);
// Same header, command and payload as ack_accepted; only the direction differs. host_outcome pairs
// with outcome_success in the same way.
const bytes host_ack = frame_bytes(0x5A, zk::link_direction_host, 0xA6, {0x01, 0x01, 0x00});
const bytes host_outcome = frame_bytes(0x5A, zk::link_direction_host, 0xA1, {0x02, 0x01, 0x00});
const bytes host_command = frame_bytes(0x5A, zk::link_direction_host, 0xA6, {0x01, 0x32});

// The platform's upload frames (0x7A or 0x7B, command 0xF5) and a candidate of another command.
bytes upload(const bytes& payload, std::uint8_t header = 0x7A) {
    return frame_bytes(header, device_direction, 0xF5, payload);
}
const bytes upload_13 = upload({0x05, 0x10, 0x27, 0xF0, 0xD8, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
const bytes upload_18_7b = upload(counting(18, 0x20), 0x7B);
// One payload byte fewer than upload_13, with an intact CRC, so its length is what sets it apart
// from a good upload.
const bytes upload_12 = upload(counting(12, 0x30));
const bytes candidate_a1 = frame_bytes(0x7A, device_direction, 0xA1, counting(6, 0x40));
const bytes move_frame = frame_bytes(0x3C, zk::link_direction_host, 0xA5, counting(18, 0x50));

// Every single frame above, for the codec.
seeds frames() {
    // The extremes of size are an empty payload, 6 bytes in all, and one of 255 bytes, 261 in all.
    // "truncated" lacks only its last CRC byte, so it is right up to the point where it ends.
    return {{"ack_accepted", ack_accepted},
            {"ack_refused", ack_refused},
            {"ack_other_header", ack_other_header},
            {"outcome_success", outcome_success},
            {"outcome_failed_255", outcome_failed_255},
            {"result_kind_3", result_kind_3},
            {"sys_info_15", sys_info_15},
            {"sys_info_20", sys_info_20},
            {"host_command", host_command},
            {"upload_13", upload_13},
            {"upload_18_7b", upload_18_7b},
            {"move_frame", move_frame},
            {"empty_payload", frame_bytes(0x5A, zk::link_direction_host, 0xA1, {})},
            {"longest_payload", frame_bytes(0x5A, device_direction, 0xA1, counting(255, 0x00))},
            {"damaged_crc", damaged(ack_accepted)},
            {"truncated", bytes(sys_info_15.begin(), sys_info_15.end() - 1)}};
}

// Reads as the acknowledgement wait, the result query and the system-information read
// see them: each frame alone, and the orders in which frames pass each other over.
seeds frame_walk_reads() {
    // Pairs in both orders matter, because a walk that finishes on one frame does not look at what
    // follows. In "ack_then_partial" the second frame stops after 9 of its 21 bytes.
    seeds out = {
        {"ack_accepted", ack_accepted},
        {"ack_refused", ack_refused},
        {"ack_status_2", ack_status_2},
        {"ack_short", ack_short},
        {"ack_other_header", ack_other_header},
        {"result_kind_2", result_kind_2},
        {"result_kind_2_four", result_kind_2_four},
        {"result_kind_3", result_kind_3},
        {"sys_info_15", sys_info_15},
        {"sys_info_20", sys_info_20},
        {"sys_info_14", sys_info_14},
        {"host_ack", host_ack},
        {"damaged_then_ack", join({damaged(ack_accepted), ack_accepted})},
        {"result_then_ack", join({result_kind_2, ack_accepted})},
        {"refused_then_accepted", join({ack_refused, ack_accepted})},
        {"host_then_refused", join({host_ack, ack_refused})},
        {"ack_then_result", join({ack_accepted, result_kind_3})},
        {"ack_then_sys_info", join({ack_accepted, sys_info_15})},
        {"short_then_ack", join({ack_short, outcome_short, ack_accepted})},
        {"stray_byte_then_ack", join({{0x00}, ack_accepted})},
        {"overlong_then_ack", join({{0x5A, 0x00, 0xFF, 0xA1}, ack_accepted})},
        {"ack_then_partial", join({ack_accepted, bytes(sys_info_15.begin(), sys_info_15.begin() + 9)})},
    };
    bytes full;
    // Fills a read with 10-byte result frames while leaving room for the 9-byte refusal, so the
    // total never exceeds the poll's capacity and ends at most 9 bytes below it. A capacity of 49
    // would take four fillers and be exactly full.
    while (full.size() + result_kind_2_four.size() + ack_refused.size() <= zk::focus::poll_read_capacity) {
        full.insert(full.end(), result_kind_2_four.begin(), result_kind_2_four.end());
    }
    // The acknowledgement has to come last: the acknowledgement wait must get past every filler to
    // reach it.
    full.insert(full.end(), ack_refused.begin(), ack_refused.end());
    out.emplace_back("full_read_ack_last", full);
    return out;
}

// Reads as the upload reader sees them.
seeds upload_reads() {
    // "five_bytes" is shorter than even a frame with an empty payload. The noise in
    // "noise_then_upload" has a 0x7A of its own, so a possible header turns up before the real
    // one.
    return {
        {"upload_13", upload_13},
        {"upload_18_7b", upload_18_7b},
        {"upload_12", upload_12},
        {"upload_damaged", damaged(upload_13)},
        {"two_uploads", join({upload_13, upload_18_7b})},
        {"upload_then_partial", join({upload_18_7b, bytes(upload_13.begin(), upload_13.begin() + 8)})},
        {"candidate_then_upload", join({candidate_a1, upload_13})},
        {"noise_then_upload", join({{0x00, 0x11, 0x7A, 0x00, 0x13, 0x22}, upload_18_7b})},
        {"intact_then_damaged", join({upload_13, damaged(upload_18_7b)})},
        {"focus_frames_only", join({ack_accepted, move_frame})},
        {"five_bytes", bytes(upload_13.begin(), upload_13.begin() + 5)},
    };
}

// Streams for the single-focus scanner, each whole and cut into reads at several places:
// the target's first byte counts the cut bytes that follow, each giving a read size - 1.
seeds scanner_streams() {
    const seeds streams = {
        {"accepted_then_success", join({ack_accepted, outcome_success})},
        {"status_2_then_failed", join({ack_status_2, outcome_failed_7})},
        {"refused", ack_refused},
        {"failed_255", outcome_failed_255},
        {"noise_then_success", join({{0x00, 0x13, 0x11, 0xA5, 0x01, 0x02, 0x03}, outcome_success})},
        {"host_outcome_then_failed", join({host_outcome, outcome_failed_7})},
        {"short_then_success", join({outcome_short, outcome_success})},
        {"damaged_then_refused", join({damaged(outcome_success), ack_refused})},
        {"result_kind_3_then_success", join({result_kind_3, sys_info_20, outcome_success})},
        {"stray_header_hides_outcome", join({{0x5A, 0x00, 0x08}, outcome_success, outcome_failed_7})},
        {"accepted_only", ack_accepted},
    };
    // Each number is a read size less one: {4, 20} means reads of 5 and 21 bytes, and {0} means
    // single bytes. A list must stay below 16 entries, since decisions_reached takes the count
    // modulo 16.
    const std::vector<std::pair<std::string, bytes>> cuttings = {
        {"whole", {}}, {"bytewise", {0}}, {"by_4", {3}}, {"by_5_21", {4, 20}}, {"by_10_1_3", {9, 0, 2}}};
    // Every stream is paired with every cutting, 11 by 5, which makes 55 seeds named like
    // "refused.by_4".
    seeds out;
    for (const auto& [name, stream] : streams) {
        for (const auto& [cut_name, cuts] : cuttings) {
            // Braces make this a vector holding one byte, the count; parentheses would make that
            // many zero bytes instead. For "by_5_21" the input starts 0x02, 0x04, 0x14 and the
            // stream follows.
            bytes input{static_cast<std::uint8_t>(cuts.size())};
            input.insert(input.end(), cuts.begin(), cuts.end());
            input.insert(input.end(), stream.begin(), stream.end());
            out.emplace_back(name + "." + cut_name, input);
        }
    }
    return out;
}

// Scripts for the tap's splitter (see fuzz_stream.cpp): frames whole, damaged and cut
// short, in both directions, with bytes between them.
seeds stream_scripts() {
    // Byte by byte: GCC 12 sees a false out-of-bounds copy in the inserts otherwise.
    const auto segment = [](unsigned type, unsigned direction, const bytes& frame) {
        // The kind, then the frame's header, command and payload, as the script builds it back.
        const std::size_t body = frame.size() - 4;
        bytes out;
        // Bits 0 and 1 hold the type (0 whole, 1 damaged, 2 cut short, 3 raw), bit 2 the direction
        // and the upper five the number of bytes that follow. ack_accepted as a damaged segment
        // has 5 such bytes: 5 << 3 | 1 is 0x29, then 0x5A, 0xA6, 0x01, 0x01, 0x00. The count must
        // not exceed 31, which limits the payload to 29 bytes; a larger one would lose its top
        // bits in the cast.
        out.push_back(static_cast<std::uint8_t>((body << 3U) | (direction << 2U) | type));
        out.push_back(frame[0]);
        out.push_back(frame[3]);
        // Stops before the two CRC bytes. They are left out, as are the two bytes between header
        // and command.
        for (std::size_t i = 4; i + 2 < frame.size(); ++i) {
            out.push_back(frame[i]);
        }
        return out;
    };
    // A raw segment carries its bytes unchanged behind the kind byte, at most 31 of them. The four
    // noise bytes get 4 << 3 | 3, which is 0x23.
    const auto raw = [](const bytes& b) {
        bytes out;
        out.push_back(static_cast<std::uint8_t>((b.size() << 3U) | 3U));
        for (const auto x : b) {
            out.push_back(x);
        }
        return out;
    };
    const bytes noise{0x11, 0x22, 0x33, 0x44};
    seeds out = {
        {"damaged_ack", segment(1, 0, ack_accepted)},
        {"damaged_then_whole", join({segment(1, 0, ack_accepted), segment(0, 0, outcome_success)})},
        {"cut_then_whole", join({segment(2, 0, ack_accepted), segment(0, 0, ack_accepted)})},
        {"noise_then_frames", join({raw(noise), segment(0, 0, result_kind_3), raw(noise), segment(0, 0, sys_info_15)})},
        {"uploads_whole_damaged_cut",
         join({segment(0, 0, upload_13), segment(1, 0, upload_18_7b), segment(2, 0, upload_13)})},
        {"host_moves", join({segment(0, 1, move_frame), segment(1, 1, move_frame), segment(2, 1, host_command)})},
        {"false_start", join({raw({0x5A, 0x00, 0x03}), segment(0, 0, ack_accepted)})},
    };
    // The first byte also picks the direction the splitter is told (its value mod 3) and the
    // read size: each seed again behind an empty raw segment (kind 3: towards the device)
    // and a two-byte one (kind 0x13: towards the host).
    const auto base = out;
    // The seven scripts on their own start with bytes whose value mod 3 is 0 or 2, for example
    // 0x29 (41, giving 2). Only the lead 0x13 (19) gives 1.
    for (const auto& [lead_name, lead] :
         std::vector<std::pair<std::string, bytes>>{{"to_device", {0x03}}, {"to_host", {0x13, 0x00, 0x00}}}) {
        // Loops over the copy because emplace_back may reallocate `out` and invalidate iterators
        // into it. The plain scripts stay in the list, so 7 become 21.
        for (const auto& [name, script] : base) {
            out.emplace_back(name + "." + lead_name, join({lead, script}));
        }
    }
    return out;
}

// The key is both the folder name and the name that every_decision uses, so a rename has to be
// made in decisions_reached and there too. The functions build their seeds afresh on every call.
const std::map<std::string, seeds (*)()> targets = {
    {"parse_frame", frames},       {"frame_walk", frame_walk_reads},
    {"upload_scan", upload_reads}, {"focus_scanner", scanner_streams},
    {"stream", stream_scripts},  // the tap's splitter
};

// Stops at the first file that fails, leaving the folders written so far in place. Errors from the
// directory calls are thrown, not returned.
bool write_corpus(const fs::path& dir) {
    for (const auto& [target, make] : targets) {
        const fs::path folder = dir / target;
        // Clears out seeds of earlier runs, which would otherwise be read back and could hide a
        // decision that the present seeds no longer reach. Anything else kept in a target's folder
        // is deleted with them.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& [name, input] : make()) {
            std::ofstream out(folder / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
            // Catches a failed open as well as a failed write, since a stream that did not open
            // stays in its failed state.
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", (folder / name).string().c_str());
                return false;
            }
        }
    }
    return true;
}

// The directory's order is unspecified, which does no harm because the results are gathered in
// sets. A file that cannot be opened comes back as an empty input.
std::vector<bytes> read_folder(const fs::path& folder) {
    std::vector<bytes> inputs;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Stream-buffer iterators deliver each byte as it is, whereas formatted extraction would
        // skip whitespace values such as 0x20 and 0x0A.
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return inputs;
}

// Tests whether a verdict is present, not whether it is nonzero: a verdict of 0 gives "0", and
// only an absent one gives "none".
std::string verdict_name(const zk::focus::frame_verdict& v) { return v ? std::to_string(*v) : "none"; }

// The decisions that the files in each target's folder reach.
std::map<std::string, std::set<std::string>> decisions_reached(const fs::path& dir) {
    // The strings collected here are compared with every_decision letter for letter, so both must
    // change together.
    std::map<std::string, std::set<std::string>> reached;
    for (const auto& input : read_folder(dir / "parse_frame")) {
        zk::link_frame f;
        reached["parse_frame"].insert(zk::link_parse_frame(input.data(), input.size(), f) ? "parsed" : "rejected");
    }
    for (const auto& input : read_folder(dir / "frame_walk")) {
        auto& r = reached["frame_walk"];
        zk::link_frame scratch;
        // Each read goes through all three walks separately, so one file can add an
        // acknowledgement, a result and a system-information decision.
        r.insert("ack " + verdict_name(zk::focus::frame_walk(input, scratch, zk::focus::ack_verdict)));
        focus_result result{};
        const auto query = zk::focus::frame_walk(
            input, scratch, [&](const zk::link_frame& f) { return zk::focus::result_verdict(f, result); });
        // The kind is named only if the walk finished. A frame that was passed over can leave its
        // own kind in `result`, as it does with result_test.
        r.insert("result " + (query ? "kind " + std::to_string(result.kind) : std::string("none")));
        focus_sys_info info{};
        r.insert("sys info " + verdict_name(zk::focus::frame_walk(input, scratch, [&](const zk::link_frame& f) {
                     return zk::focus::sys_info_verdict(f, info);
                 })));
    }
    for (const auto& input : read_folder(dir / "upload_scan")) {
        axis_upload_data out{};
        // Indexed by the numeric value of decode_upload's result, so the strings must keep the
        // order of its enumerators, and a new enumerator needs its own string here.
        static const char* const names[] = {"filled", "no frame", "crc failed", "payload too short"};
        reached["upload_scan"].insert(names[static_cast<int>(zk::axis::decode_upload(input, out))]);
    }
    for (const auto& input : read_folder(dir / "focus_scanner")) {
        // Skips an input too short to hold its own cut list. The test for empty comes first
        // because input[0] is read right after it. An input that ends exactly after the list
        // passes and feeds an empty stream.
        if (input.empty() || input.size() < 1U + input[0] % 16) {
            continue;
        }
        const std::size_t cut_count = input[0] % 16;
        zk::focus::focus_stream_scanner scanner;
        // Steps over the count and the cut bytes, then feeds the rest as one read. The cuts are
        // not replayed here, so the decision is that of the uncut stream.
        const auto decision = scanner.feed(std::span(input).subspan(1 + cut_count));
        auto& r = reached["focus_scanner"];
        if (!decision) {
            r.insert("none");
        } else if (decision->outcome == zk::focus::focus_outcome::succeeded) {
            r.insert("succeeded");
        } else if (decision->outcome == zk::focus::focus_outcome::refused) {
            r.insert("refused");
        } else {
            // A failure with code 0 gets a name of its own, so it cannot stand in for the wanted
            // "failed with a code".
            r.insert(decision->code != 0 ? "failed with a code" : "failed");
        }
        if (cut_count > 0) {
            // Records only that a seed carries a cut list, whatever its stream decided.
            r.insert("cut into reads");
        }
    }
    return reached;
}

// The least that the files must reach, for the targets listed here. Decisions found beyond these
// are ignored, so a new one is enforced only once it is added.
const std::map<std::string, std::set<std::string>> every_decision = {
    {"parse_frame", {"parsed", "rejected"}},
    {"frame_walk",
     {"ack 0", "ack -6", "ack none", "result kind 2", "result kind 3", "result none", "sys info 0", "sys info none"}},
    {"upload_scan", {"filled", "no frame", "crc failed", "payload too short"}},
    {"focus_scanner", {"succeeded", "failed with a code", "refused", "none", "cut into reads"}},
};

}  // namespace

// Exit status 2 means wrong usage, 1 a file that could not be written or a decision not reached,
// and 0 success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_corpus DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    if (!write_corpus(dir)) {
        return 1;
    }
    // Works from the files on disk, not the seeds in memory, so a seed that was written wrongly
    // shows up as well.
    const auto reached = decisions_reached(dir);
    int missing = 0;
    for (const auto& [target, wanted] : every_decision) {
        const auto found = reached.find(target);
        for (const auto& decision : wanted) {
            // A target for which nothing was recorded has no entry at all; testing for that first
            // keeps `found` from being dereferenced at the end, and each of its decisions is then
            // reported. The loop goes on after a miss, so one run lists them all.
            if (found == reached.end() || found->second.count(decision) == 0) {
                std::fprintf(stderr, "%s: no seed reaches \"%s\"\n", target.c_str(), decision.c_str());
                ++missing;
            }
        }
    }
    std::size_t files = 0;
    for (const auto& [target, make] : targets) {
        // Counts the seeds by building them again. The sum matches the number of files as long as
        // names within a target are unique, since a repeated name would overwrite the earlier
        // file.
        files += make().size();
    }
    std::printf("%zu seeds in %s, %s\n", files, dir.string().c_str(),
                missing == 0 ? "every decision reached" : "decisions missing");
    return missing == 0 ? 0 : 1;
}
