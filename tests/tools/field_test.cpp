// The field commands end to end: zkctl ports on a sysfs tree made here, zkctl probe over
// several pseudo-terminals at once, and a session of zkctl recorded through zkdev tap and
// replayed by zkdev replay.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_bytes.hpp"
#include "tool_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zk::test::contains;
using zk::test::count_of;
using zk::test::describe;
using zk::test::finished;
using zk::test::run;
using zk::test::temp_folder;
using zk::test::zkctl;
using zk::test::zkdev;
using zk::test::zkdev_process;

// --- zkctl ports ----------------------------------------------------------------------

// A sysfs and /dev tree as the kernel lays them out for a USB adapter, a built-in UART,
// a serial-core placeholder with no UART behind it, a CDC-ACM device without a serial
// number and a virtual terminal.
class fake_system {
public:
    // Order matters here: `tty()` links to a device folder that `dir()` must have made first, and
    // `put()` writes into folders that must already exist. The functions of std::filesystem called
    // without an error code throw, so a half-built tree stops the test in the constructor instead
    // of giving a misleading list.
    explicit fake_system(const fs::path& root) : sys_(root / "sys"), dev_(root / "dev") {
        fs::create_directories(dev_ / "serial" / "by-id");
        for (const char* bus : {"usb", "usb-serial", "pci", "pnp", "platform", "serial-base"}) {
            fs::create_directories(sys_ / "bus" / bus / "drivers");
        }
        // Parent folders come before their children, since each level gets its own `subsystem` and
        // `driver` links. A tool that climbs from a port towards the root meets usb-serial, then
        // usb twice, then pci, and has to stop at the right level for each field.
        const auto pci = dir("devices/pci0000:00/0000:00:14.0", "pci", "xhci_hcd");
        const auto usb = dir("devices/pci0000:00/0000:00:14.0/usb1/1-2", "usb", "usb");
        // The identity files sit on the USB device `1-2`, not on its interface `1-2:1.0` nor on
        // the port below it. To report 0403:6001 for ttyUSB0 the tool has to climb two levels from
        // the folder that the port's device link names.
        put(usb / "idVendor", "0403");
        put(usb / "idProduct", "6001");
        put(usb / "manufacturer", "FTDI");
        put(usb / "product", "FT232R USB UART");
        put(usb / "serial", "A10KXYZ1");
        dir("devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb", "ftdi_sio");
        // A USB adapter's port has a folder of its own below the interface, on the usb-serial bus.
        // Both carry the driver ftdi_sio, which is the driver the listing is expected to name.
        tty("ttyUSB0", dir("devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio"),
            nullptr, true);
        // The link's target is relative to `dev/serial/by-id`, so `../../ttyUSB0` resolves to
        // `dev/ttyUSB0`, the node that `tty()` has just made. The listing has to resolve it to
        // match the link with its port.
        fs::create_symlink("../../ttyUSB0", dev_ / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A10KXYZ1-if00-port0");

        // This device has no `manufacturer` and no `serial` file, and no by-id link points to its
        // port. The expected JSON shows all three as null, not as empty strings.
        const auto acm = dir("devices/pci0000:00/0000:00:14.0/usb1/1-3", "usb", "usb");
        put(acm / "idVendor", "2341");
        put(acm / "idProduct", "0043");
        put(acm / "product", "Uno");
        // Unlike the adapter above, this port's device link names the USB interface itself, so the
        // ids are one level up instead of two. The call also leaves `relative` false, which covers
        // the layout with an absolute device link.
        tty("ttyACM0", dir("devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "usb", "cdc_acm"));

        // Two serial-base levels, `ctrl` and `port`, lie between ttyS0 and the pnp device that
        // holds the real driver. The expected driver is `serial`, so the tool has to pass over
        // both serial-base drivers to reach it.
        dir("devices/pnp0/00:05", "pnp", "serial");
        dir("devices/pnp0/00:05/00:05:0", "serial-base", "ctrl");
        tty("ttyS0", dir("devices/pnp0/00:05/00:05:0/00:05:0.0", "serial-base", "port"), "4", true);
        dir("devices/platform/serial8250", "platform", "serial8250");
        // ttyS1 has the same serial-base subsystem and `port` driver as ttyS0, but its `type` file
        // holds 0 where the other holds 4. It has a node in /dev as well, and still has to be left
        // out of the list.
        tty("ttyS1", dir("devices/platform/serial8250/serial8250:0.1", "serial-base", "port"), "0");

        // A virtual terminal has a class entry and a node but no `device` link. That absence is
        // what sets it apart from the ports above, and it must not be listed.
        fs::create_directories(sys_ / "class" / "tty" / "tty0");
        put(sys_ / "class" / "tty" / "tty0" / "dev", "4:0");
        put(dev_ / "tty0", "");
        (void)pci;
    }
    [[nodiscard]] const fs::path& sys() const { return sys_; }
    [[nodiscard]] const fs::path& dev() const { return dev_; }

private:
    // The text gets a line end, as sysfs attributes have, so the tool must strip it: the expected
    // JSON holds "Uno" with nothing after it. The stream is a temporary and closes at the end of
    // the statement, so the file is complete when the call returns.
    static void put(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }

    // Makes one device folder with the two links that tell its bus and its driver, and returns its
    // absolute path for `put()` and `tty()`. Creating a symlink fails when the name exists, so
    // each path may be passed once; a folder that exists merely as a parent of another is no
    // obstacle.
    fs::path dir(const std::string& relative, const char* subsystem, const char* driver) {
        const auto d = sys_ / relative;
        fs::create_directories(d);
        fs::create_symlink(sys_ / "bus" / subsystem, d / "subsystem");
        fs::create_directories(sys_ / "bus" / subsystem / "drivers" / driver);
        fs::create_symlink(sys_ / "bus" / subsystem / "drivers" / driver, d / "driver");
        return d;
    }
    // The class entry with its device link (and serial-core type), and the node in /dev.
    // As the kernel makes them (`relative`), the entry is a relative link to a folder in the
    // device's, whose device link goes back up; else a folder with an absolute link.
    void tty(const std::string& name, const fs::path& device, const char* type = nullptr, bool relative = false) {
        // `entry` starts as the path under `class/tty`. In the relative layout it is moved to the
        // real folder below the device, so that the `device` link and the `type` file are created
        // there and are seen through the class link.
        auto entry = sys_ / "class" / "tty" / name;
        if (relative) {
            fs::create_directories(entry.parent_path());
            fs::create_directories(device / "tty" / name);
            // The link lives in `class/tty`, so `../..` is the sysfs root and the rest is the
            // device's path below it. For ttyUSB0 the target becomes
            // `../../devices/pci0000:00/.../ttyUSB0/tty/ttyUSB0`. A tool that resolves this text
            // against its own working folder would not find it.
            fs::create_directory_symlink(fs::path("../..") / device.lexically_relative(sys_) / "tty" / name, entry);
            entry = device / "tty" / name;
            // Seen from `<device>/tty/<name>`, two levels up is the device folder. The link has to
            // be followed from the real folder: taken from the class path by text alone, `../..`
            // would lead to `class` instead.
            fs::create_directory_symlink("../..", entry / "device");
        } else {
            fs::create_directories(entry);
            fs::create_symlink(device, entry / "device");
        }
        // The ports on USB pass no type and get no such file, so its absence must not hide a port.
        if (type != nullptr) {
            put(entry / "type", type);
        }
        // The node is a plain file, not a character device. The listing therefore has to come from
        // sysfs and the node's existence, as opening it as a terminal would fail.
        put(dev_ / name, "");
    }

    fs::path sys_;
    fs::path dev_;
};

// The whole JSON output is compared, so the order of the ports, the order of the keys, the nulls
// and the final newline are all part of what is checked. Five class entries exist and three are
// expected; ttyS1 and tty0 have to be absent.
TEST(ZkctlPorts, ListsWhatSysfsKnowsOfEachSerialPort) {
    const temp_folder folder;
    const fake_system system(folder.path());
    const auto d = system.dev().string();
    const auto r = run({zkctl, "ports", "--json", "--sys-root", system.sys().string(), "--dev-root", d});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string expected =
        "[{\"port\":\"" + d +
        "/ttyACM0\",\"kind\":\"usb\",\"by_id\":null,\"vid\":\"2341\",\"pid\":\"0043\",\"manufacturer\":null,"
        "\"product\":\"Uno\",\"serial_number\":null,\"friendly_name\":null,\"hardware_id\":null,\"driver\":\"cdc_acm\"}"
        ","
        "{\"port\":\"" +
        d +
        "/ttyS0\",\"kind\":\"built-in\",\"by_id\":null,\"vid\":null,\"pid\":null,\"manufacturer\":null,"
        "\"product\":null,\"serial_number\":null,\"friendly_name\":null,\"hardware_id\":null,\"driver\":\"serial\"},"
        "{\"port\":\"" +
        d + "/ttyUSB0\",\"kind\":\"usb\",\"by_id\":\"" + d +
        "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ1-if00-port0\",\"vid\":\"0403\",\"pid\":\"6001\","
        "\"manufacturer\":\"FTDI\",\"product\":\"FT232R USB UART\",\"serial_number\":\"A10KXYZ1\","
        "\"friendly_name\":null,\"hardware_id\":null,\"driver\":\"ftdi_sio\"}]\n";
    EXPECT_EQ(r.out, expected);

    const auto text = run({zkctl, "ports", "--sys-root", system.sys().string(), "--dev-root", d});
    EXPECT_EQ(text.status, 0) << describe(text);
    // The text form is checked from the port's heading to the manufacturer line, in one piece, so
    // the order and the column widths count up to there. The lines after it are not compared.
    EXPECT_TRUE(contains(text.out, d + "/ttyUSB0  (usb)\n    by-id         " + d +
                                       "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KXYZ1-if00-port0\n"
                                       "    usb id        0403:6001\n    manufacturer  FTDI\n"))
        << text.out;
}

// Covers three degrees of nothing: a class folder that holds just a virtual terminal, a /dev root
// that was never created, and a sysfs root that does not exist at all. Each is a valid answer with
// exit status 0, `[]` in JSON and no text otherwise.
TEST(ZkctlPorts, NoSerialPortsIsAnEmptyList) {
    const temp_folder folder;
    fs::create_directories(folder.path() / "sys" / "class" / "tty" / "tty0");
    const auto sys = (folder.path() / "sys").string();
    const auto dev = (folder.path() / "dev").string();
    const auto json = run({zkctl, "ports", "--json", "--sys-root", sys, "--dev-root", dev});
    EXPECT_EQ(json.status, 0) << describe(json);
    EXPECT_EQ(json.out, "[]\n");
    const auto text = run({zkctl, "ports", "--sys-root", (folder.path() / "nothing").string()});
    EXPECT_EQ(text.status, 0) << describe(text);
    EXPECT_EQ(text.out, "");
}

// --- zkctl probe ----------------------------------------------------------------------

// The master end of a new pseudo-terminal pair; `name` is the other end's.
int open_master(std::string& name) {
    // O_NOCTTY keeps the pair from becoming the controlling terminal of the test. O_CLOEXEC keeps
    // the descriptor out of the tools started later: a copy inherited by a child would hold the
    // pair open after the test closes its own, and a vanished device would go unnoticed.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other end cannot be opened before `grantpt` and `unlockpt` have succeeded, so the name
    // is handed out after both. Failure throws, since no test can go on without the pair.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char path[128];
    ptsname_r(master, path, sizeof path);
    name = path;
    return master;
}

// A pseudo-terminal whose device end writes bytes that never form a frame (every byte is
// above the longest payload a frame may claim), or holds its terminal end locked as a
// program using the port would.
class line_end {
public:
    // The role decides what the object owns: `noise` runs a writer thread and leaves `held_` at
    // -1, `holder` keeps a locked descriptor and starts no thread. The destructor tells them apart
    // by those two members.
    enum class role : std::uint8_t { noise, holder };
    explicit line_end(role r) {
        master_ = open_master(name_);
        // The lock belongs to this open description and lasts until it is closed, so `held_` stays
        // open as long as the object lives. Another program's non-blocking `flock` on the port
        // then fails with EWOULDBLOCK, which is the "Resource temporarily unavailable" that the
        // tap test expects.
        if (r == role::holder) {
            held_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            flock(held_, LOCK_EX);
            return;
        }
        // The thread starts last, when the master is open and the name is known, because it uses
        // `this` at once.
        writer_ = std::thread([this] {
            // Values run from 0x40 to 0xFF and start over, 192 in all, so twelve chunks of 16
            // bytes make one round. The header bytes 0x5A, 0x7A and 0x7B occur in every round, so
            // a probe that looks at the header alone would take this line for a device.
            std::uint8_t b = 0x40;
            while (!stop_.load()) {
                std::uint8_t chunk[16];
                for (auto& c : chunk) {
                    c = b;
                    b = b == 0xFF ? 0x40 : static_cast<std::uint8_t>(b + 1);
                }
                // The result is ignored because a chunk that is cut or lost changes nothing:
                // whatever gets through is still noise.
                [[maybe_unused]] const auto written = ::write(master_, chunk, sizeof chunk);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // The order is needed: the flag first, so that the thread leaves its loop, then the join, then
    // the close. Closing the master earlier would let the thread write to a descriptor number that
    // may already belong to another file. Destroying a thread that is still joinable would
    // terminate the program.
    ~line_end() {
        stop_.store(true);
        if (writer_.joinable()) {
            writer_.join();
        }
        if (held_ >= 0) {
            ::close(held_);
        }
        ::close(master_);
    }
    // A copy would close the same descriptors twice, and the running thread holds the address of
    // the original object.
    line_end(const line_end&) = delete;
    line_end& operator=(const line_end&) = delete;
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    int master_ = -1;
    int held_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Gives the start of a JSON entry, without the closing brace, so that it matches whatever fields
// follow. The quote after `found` is included, so "platform, header 0x7A" has to match in full and
// not as the beginning of a longer text.
std::string found_entry(const std::string& port, const std::string& found) {
    return "{\"port\":\"" + port + "\",\"found\":\"" + found + "\"";
}

TEST(ZkctlProbe, SaysWhatEachPortCarriesAndSendsOnlyTheSystemInformationRead) {
    // The traces of three of the simulators are read at the end to see what the probe sent. The
    // two platforms write an upload on their own at the given interval, which lets the probe
    // recognise them by listening.
    zkdev_process controller({"focus", "--trace"});
    zkdev_process platform({"axis", "--trace", "--upload-every", "100"});
    zkdev_process platform_7b({"axis", "--upload-header", "0x7B", "--upload-every", "100"});
    zkdev_process silent({"focus", "--silent", "--trace"});
    const line_end noise(line_end::role::noise);
    const line_end busy(line_end::role::holder);
    for (const auto* p : {&controller, &platform, &platform_7b, &silent}) {
        ASSERT_FALSE(p->port().empty());
    }

    // All eight ports go into a single call, and the status is 0 although one is missing, one is
    // busy and one is no terminal: the state of a port is a finding, not a failure of the command.
    const auto r = run({zkctl, "probe", "--json", "--port", controller.port(), "--port", platform.port(), "--port",
                        platform_7b.port(), "--port", silent.port(), "--port", noise.name(), "--port", busy.name(),
                        "--port", "/dev/null", "--port", "/nonexistent/port"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::pair<std::string, std::string> cases[] = {
        {controller.port(), "controller"},
        {platform.port(), "platform, header 0x7A"},
        {platform_7b.port(), "platform, header 0x7B"},
        {silent.port(), "silent"},
        {noise.name(), "noise"},
        {busy.name(), "busy"},
        {"/dev/null", "not a terminal"},
        {"/nonexistent/port", "missing"},
    };
    for (const auto& [port, found] : cases) {
        EXPECT_TRUE(contains(r.out, found_entry(port, found))) << port << ": " << found << "\n" << r.out;
    }
    // The entry for a device that answers also carries the library call that was made and the
    // record that came back. For the platform that call is `axis_read_upload`, which fits the
    // later check that its trace shows no frame from the host.
    EXPECT_TRUE(contains(r.out, R"("call":{"device":"focus","call":"focus_read_sys_info","args":[],"result":0,)"))
        << r.out;
    EXPECT_TRUE(contains(r.out, R"("record":{"byte0":4,"word1":259,)")) << r.out;
    EXPECT_TRUE(contains(r.out, R"("call":{"device":"axis","call":"axis_read_upload","args":[],"result":0,)")) << r.out;
    EXPECT_TRUE(contains(r.out, "No such file or directory")) << r.out;

    // What the devices received: the controllers one system-information read each, the
    // platform nothing at all.
    const auto controller_trace = controller.stop().out;
    // Two counts together pin down the traffic: one frame from the host in total, and one that is
    // exactly the system-information read. Either check alone would let a second, different frame
    // pass.
    EXPECT_EQ(count_of(controller_trace, "host>dev"), 1U) << controller_trace;
    EXPECT_EQ(count_of(controller_trace, "host>dev  sys-info  hdr 5A dir 01 len 1  payload 01  crc ok"), 1U)
        << controller_trace;
    const auto silent_trace = silent.stop().out;
    // No number is fixed for the device that does not answer. Comparing the two counts says that
    // whatever was sent to it was a system-information read, however many attempts were made.
    EXPECT_EQ(count_of(silent_trace, "host>dev"), count_of(silent_trace, "host>dev  sys-info")) << silent_trace;
    const auto platform_trace = platform.stop().out;
    // Zero frames from the host could also mean that the trace did not work. The uploads counted
    // on the next line rule that out.
    EXPECT_EQ(count_of(platform_trace, "host>dev"), 0U) << platform_trace;
    EXPECT_GT(count_of(platform_trace, "dev>host  upload"), 0U) << platform_trace;
}

// --- zkdev tap and zkdev replay -------------------------------------------------------

// The zkctl calls of the recorded session, and a changed one.
std::vector<std::vector<std::string>> session(const std::string& port, const std::string& laser_power) {
    // Each entry is one command line and so one process that opens the port, makes one call and
    // closes it again. A session is thus three openings in a row, which is why the tap under test
    // needs `--stay`.
    return {{zkctl, "focus", "--port", port, "--json", "laser-on", laser_power},
            {zkctl, "focus", "--port", port, "--json", "single-focus"},
            {zkctl, "focus", "--port", port, "--json", "sys-info"}};
}

// Keeps standard output in the order of the calls and drops the exit status. Two runs are compared
// through these texts, so index 0 is laser-on, 1 is single-focus and 2 is sys-info.
std::vector<std::string> run_session(const std::string& port, const std::string& laser_power = "50") {
    std::vector<std::string> outputs;
    for (const auto& call : session(port, laser_power)) {
        outputs.push_back(run(call).out);
    }
    return outputs;
}

// A file that cannot be opened gives an empty string instead of an error; the checks on its
// content then fail in the caller.
std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The laser-on frame for power 50: the first three bytes are header, direction and payload length
// 2, then A6, the payload 01 32 (0x32 is 50) and two checksum bytes, 4 + 2 + 2 = 8 bytes. The
// acknowledgement has a payload of 3 and so 9 bytes; its last payload byte repeats the A6 of the
// frame it answers.
constexpr const char* laser_on_hex = "5A 01 02 A6 01 32 50 FF";
constexpr const char* ack_hex = "5A 00 03 A6 01 01 A6 57 A7";

// Runs the same three calls four times: on the device, through the tap, against the replay, and
// against the replay with one call changed. The first run's outputs are the measure for the next
// two, so any difference that the tap or the replay introduces shows up as a text difference.
TEST(ZkdevTap, RecordsASessionThatReplayPlaysBack) {
    const temp_folder folder;
    const auto trace = folder.path() / "session.trace";

    // The session on a direct line, for comparison.
    std::vector<std::string> direct;
    {
        zkdev_process device({"focus", "--fail", "7"});
        direct = run_session(device.port());
    }
    ASSERT_EQ(direct.size(), 3U);
    // The simulator is told to fail with code 7, so the recording also holds an error. The call
    // returns -6, and the device's own code 7 appears in the message, so both have to survive the
    // way through the tap.
    EXPECT_TRUE(contains(direct[1], R"("result":-6,)")) << direct[1];
    EXPECT_TRUE(contains(direct[1], "单次对焦失败，设备错误码:7")) << direct[1];

    // The same session through the tap: the same results, texts and records.
    {
        zkdev_process device({"focus", "--fail", "7"});
        // Without `--stay` the tap would end when the first of the three commands closes the port,
        // and the second would find nothing to open.
        zkdev_process tap({"tap", "--port", device.port(), "--trace-file", trace.string(), "--stay"});
        ASSERT_FALSE(tap.port().empty());
        EXPECT_EQ(run_session(tap.port()), direct);
        const auto ended = tap.stop();
        EXPECT_EQ(ended.status, 0) << describe(ended);
        EXPECT_TRUE(contains(ended.err, "tap ended: stopped after")) << ended.err;
    }
    // Read after the tap has ended, because the closing line with the totals is written at the
    // end.
    const auto recorded = read_all(trace);
    // The totals can be checked by hand: the host's frames are 8 + 7 + 7 = 22 bytes, as a frame is
    // its payload plus six. Of the device's 50 bytes, 9 are the laser-on acknowledgement and 11
    // the focus outcome with its payload of 5.
    for (const char* part :
         {"  host opened the port\n",
          "  host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 50 FF\n",
          "  dev>host  ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ok  | 9: 5A 00 03 A6 01 01 A6 "
          "57 A7\n",
          "  dev>host  focus outcome: failed, code 7  hdr 5A dir 00 len 5  payload 02 00 07 D2 04  crc ok  | 11: ",
          "  host closed the port\n", "# tap ended: stopped after ",
          "; host>dev 22 bytes in 3 frames; dev>host 50 bytes in 4 frames\n"}) {
        EXPECT_TRUE(contains(recorded, part)) << "missing: " << part << "\n" << recorded;
    }

    // Replayed against the same calls: the same outputs, no difference, and the replay ends
    // by itself when the host has closed the port after the last recorded frame.
    {
        zkdev_process replay({"replay", trace.string()});
        ASSERT_FALSE(replay.port().empty());
        EXPECT_EQ(run_session(replay.port()), direct);
        // `wait` and not `stop`: the replay has to come to its end without being told to. The ten
        // seconds are a limit for a replay that hangs.
        const auto ended = replay.wait(10s);
        EXPECT_EQ(ended.status, 0) << describe(ended);
        EXPECT_TRUE(contains(
            ended.out,
            "replay: 3 host frames as recorded, 0 different, 0 missing, 0 unexpected; 4 device writes played\n"))
            << describe(ended);
    }

    // Against a changed call: the difference, both frames decoded; the recorded answer
    // still goes out.
    {
        zkdev_process replay({"replay", trace.string()});
        const auto outputs = run_session(replay.port(), "60");
        // The recorded acknowledgement does not contain the power, so the changed call still
        // succeeds. The difference shows in the replay's report and its exit status 1, not at the
        // host.
        EXPECT_TRUE(contains(outputs[0], R"("result":0,)")) << outputs[0];
        const auto ended = replay.wait(10s);
        EXPECT_EQ(ended.status, 1) << describe(ended);
        for (const char* part : {"different: host frame 1 (trace line 3)\n",
                                 "  recorded  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok\n",
                                 "  received  laser-on  hdr 5A dir 01 len 2  payload 01 3C  crc ok\n",
                                 "replay: 2 host frames as recorded, 1 different, 0 missing, 0 unexpected;"}) {
            EXPECT_TRUE(contains(ended.out, part)) << "missing: " << part << "\n" << describe(ended);
        }
    }
}

// The two ways to end are told apart by the exit status: 0 when the host closes the port, 1 when
// the device goes. No trace file is named here, so the trace and its closing line are on standard
// output.
TEST(ZkdevTap, EndsWhenTheHostClosesOrTheDeviceGoes) {
    {
        // The host opens the tap by its stable link, which goes with the tap.
        const temp_folder folder;
        const auto link = folder.path() / "zk-focus";
        zkdev_process device({"focus"});
        zkdev_process tap({"tap", "--port", device.port(), "--link", link.string()});
        EXPECT_EQ(fs::read_symlink(link), tap.port());
        EXPECT_EQ(run({zkctl, "focus", "--port", link.string(), "laser-off"}).status, 0);
        const auto ended = tap.wait(10s);
        EXPECT_EQ(ended.status, 0) << describe(ended);
        EXPECT_TRUE(contains(ended.out, "\n# tap ended: the host closed the port after ")) << describe(ended);
        // `symlink_status` looks at the link itself. A plain `exists(link)` follows it, and would
        // report false for a link left behind that points to the closed port, so the check would
        // pass for the wrong reason.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
    {
        zkdev_process device({"focus"});
        // With `--stay` a host that closes cannot end the tap, and no host comes here at all, so
        // the end can be put down to the device alone.
        zkdev_process tap({"tap", "--port", device.port(), "--stay"});
        EXPECT_EQ(device.stop().status, 0);
        const auto ended = tap.wait(10s);
        EXPECT_EQ(ended.status, 1) << describe(ended);
        EXPECT_TRUE(contains(ended.out, "\n# tap ended: the device's port has gone away after ")) << describe(ended);
    }
}

// Every case has to end with status 2 before a host port is offered, hence the empty standard
// output. The three reasons differ in origin: the open fails, the open works but the file is no
// terminal, or the port's lock is held elsewhere.
TEST(ZkdevTap, APortItCannotOpenGivesTheSystemsReason) {
    const line_end busy(line_end::role::holder);
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/port", "cannot open /nonexistent/port: No such file or directory"},
        {"/dev/null", "/dev/null is not a terminal device"},
        {busy.name(), "cannot open " + busy.name() + ": Resource temporarily unavailable (another program holds it)"},
    };
    for (const auto& [port, reason] : cases) {
        SCOPED_TRACE(port);
        const auto r = run({zkdev, "tap", "--port", port}, 10s);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, reason)) << describe(r);
        EXPECT_EQ(r.out, "") << "no host port is offered";
    }
}

TEST(ZkdevReplay, AMalformedTraceIsRefusedNamingTheLine) {
    const temp_folder folder;
    const std::string good =
        "# zkdev tap: device /dev/pts/1, host /dev/pts/2\n"
        "    0.100000  host opened the port\n"
        "    0.100100  host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 50 FF\n";
    struct bad_case {
        const char* label;
        std::string text;
        std::string error;
    };
    // Two kinds of bad time are kept apart. Words such as nan, inf and -0.5 can be read as numbers
    // but are refused as times; O.5, -1.5e and .5.5 are not numbers at all. The final case has no
    // line to blame, so its message gives the number of lines instead.
    const bad_case cases[] = {
        {"cut in the bytes", good + "    0.100500  dev>host  ack laser-on status 1  hdr 5A  | 9: 5A 00 03 A6\n",
         ":4: the line promises 9 bytes and holds 4"},
        {"cut before the bytes", good + "    0.100500  dev>host  ack laser-on status 1  hdr 5A dir 0\n",
         ":4: no bytes at the end"},
        {"cut after the time", good + "    0.1005\n", ":4: a time and nothing after it"},
        {"not hexadecimal", good + "    0.100500  dev>host  ack  | 2: 5A 0G\n", ":4: the bytes are not hexadecimal"},
        {"timed line of another kind", "    0.100000  hello\n" + good, ":1: neither a frame line nor an event"},
        {"time not a number", good + "    nan  dev>host  ack  | 2: 5A 00\n", ":4: the time nan is not a time"},
        {"time infinite", good + "    inf  dev>host  ack  | 2: 5A 00\n", ":4: the time inf is not a time"},
        {"time negative", "    -0.5  host opened the port\n" + good, ":1: the time -0.5 is not a time"},
        {"time with a letter O", good + "    O.5  dev>host  ack  | 2: 5A 00\n",
         ":4: the time \"O.5\" of a frame line is not a number"},
        {"time cut in its exponent", good + "    -1.5e  dev>host  ack  | 2: 5A 00\n",
         ":4: the time \"-1.5e\" of a frame line is not a number"},
        {"time with two points", good + "    .5.5  host>dev  laser-on  | 8: " + std::string(laser_on_hex) + "\n",
         ":4: the time \".5.5\" of a frame line is not a number"},
        {"time of digits and more", good + "    0.5.5  dev>host  ack  | 2: 5A 00\n",
         ":4: the time 0.5.5 is not a number"},
        {"time unreadable, bytes only", good + "    x1  ack  | 2: 5A 00\n",
         ":4: the time \"x1\" of a frame line is not a number"},
        {"time going back", good + "    0.050000  dev>host  ack  | 2: 5A 00\n",
         ":4: the time goes back: 0.050000 after 0.100100"},
        {"unknown direction word", good + "    0.100500  host>devx  ack  | 2: 5A 00\n",
         ":4: unknown direction \"host>devx\""},
        {"more bytes than promised", good + "    0.100500  dev>host  ack  | 1: 5A 00\n",
         ":4: the line promises 1 bytes and holds 2"},
        {"no frames at all", "/dev/pts/3\nhost opened the port\n", "no frame lines in 2 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto file = folder.path() / "bad.trace";
        // Each case overwrites the file of the one before. The temporary stream is closed at the
        // end of this statement, so the replay reads the complete text.
        std::ofstream(file) << c.text;
        const auto r = run({zkdev, "replay", file.string()}, 10s);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, "zkdev: replay: " + file.string())) << describe(r);
        EXPECT_TRUE(contains(r.err, c.error)) << describe(r);
        EXPECT_EQ(r.out, "") << "no port is offered";
    }
}

// A host that opens a port itself: raw, as the libraries set it up.
class raw_host {
public:
    // The descriptor is closed on exec, so a tool started while this host is open does not hold
    // the port as well; otherwise the close in the destructor would not be the last one and the
    // session would not end. Non-blocking mode leaves all waiting to `poll`.
    explicit raw_host(const std::string& name) : fd_(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + name);
        }
        // The present settings are read first so that `cfmakeraw` changes just what raw mode
        // needs. Left as it was, the terminal would echo the device's bytes back to it, translate
        // some of them, and hold input until a line end arrives.
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    // Closing is what the tap and the replay see as the end of a session. The tests rely on it:
    // the braces around a `raw_host` mark exactly how long the host holds the port.
    ~raw_host() { ::close(fd_); }
    raw_host(const raw_host&) = delete;
    raw_host& operator=(const raw_host&) = delete;
    // Sends the frame in one write and expects it to be taken whole, which suits short frames;
    // longer data goes through `write_all`. A failed ASSERT leaves this function and marks the
    // test as failed, but the test itself runs on.
    void write(const std::string& hex_bytes) const {
        const auto b = zk::test::hex(hex_bytes);
        ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // What arrives within `wait`, until `count` bytes have come.
    [[nodiscard]] int fd() const { return fd_; }
    // `count` ends the waiting and does not cut the result: a read takes up to 256 bytes, so
    // asking for 9 may return more if they came together, and the comparison then fails. When
    // silence is expected, the whole of `wait` passes before the empty string is returned.
    [[nodiscard]] std::string read(std::chrono::milliseconds wait, std::size_t count = 1000) const {
        zk::test::bytes got;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            // Polling in steps of 10 ms brings the loop back to its deadline even if nothing
            // arrives.
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10) > 0 && (entry.revents & POLLIN) != 0) {
                std::uint8_t c[256];
                const auto r = ::read(fd_, c, sizeof c);
                // A failed read returns -1, which would put the end of the range before its start;
                // the maximum turns that into an empty range.
                got.insert(got.end(), c, c + std::max<ssize_t>(r, 0));
            }
        }
        return zk::to_hex(got);
    }

private:
    int fd_;
};

// The device end of a pseudo-terminal pair that the test writes itself.
class device_line {
public:
    device_line() { master_ = open_master(name_); }
    // `close()` leaves -1 behind, so a line that the test has already unplugged is not closed a
    // second time, when its number might belong to another file.
    ~device_line() {
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    device_line(const device_line&) = delete;
    device_line& operator=(const device_line&) = delete;
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] int fd() const { return master_; }
    void write(const std::string& hex_bytes) const {
        const auto b = zk::test::hex(hex_bytes);
        ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // The device's port goes away, as when it is unplugged.
    void close() {
        ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string name_;
};

// The device writes twice, once with no host and once with one. Had the tap kept the first bytes
// for later, the host would receive the A6 acknowledgement on opening; the second answer is a
// different one, A7, so the two cannot be confused.
TEST(ZkdevTap, PassesNothingToTheHostsSideWhileNoHostHoldsIt) {
    const temp_folder folder;
    const auto trace = folder.path() / "tap.trace";
    const device_line device;
    zkdev_process tap({"tap", "--port", device.name(), "--trace-file", trace.string(), "--stay"});
    ASSERT_FALSE(tap.port().empty());
    std::this_thread::sleep_for(300ms);  // the device end is read by now
    device.write(ack_hex);               // nobody holds the host's port
    std::this_thread::sleep_for(300ms);
    {
        const raw_host host(tap.port());
        EXPECT_EQ(host.read(500ms), "") << "the bytes from before the host came must not reach it";
        device.write("5A 00 03 A7 01 01 A7 56 37");
        EXPECT_EQ(host.read(3s, 9), "5A 00 03 A7 01 01 A7 56 37");
    }
    const auto ended = tap.stop();
    EXPECT_EQ(ended.status, 0) << describe(ended);
    const auto recorded = read_all(trace);
    // Undelivered bytes are still recorded, in a line that says so, and are counted in the
    // summary: the 9 there are the one acknowledgement sent too early.
    EXPECT_TRUE(contains(recorded, "dev>host  not delivered, no host holds the port  | 9: " + std::string(ack_hex)))
        << recorded;
    EXPECT_TRUE(contains(recorded, "dev>host  ack laser-off status 1")) << recorded;
    EXPECT_TRUE(contains(recorded, "9 device bytes while no host held the port")) << recorded;
}

TEST(ZkdevTap, SeesAHostThatClosesAndReopensAtOnce) {
    const temp_folder folder;
    const auto trace = folder.path() / "tap.trace";
    zkdev_process device({"focus"});
    zkdev_process tap({"tap", "--port", device.port(), "--trace-file", trace.string(), "--stay"});
    ASSERT_FALSE(tap.port().empty());
    // The host is destroyed at the end of each round and built at the start of the next, which
    // gives the shortest gap between close and open that one thread can make. A tap that looks at
    // the port's state now and then could take the two sessions for one.
    for (int session = 0; session < 2; ++session) {
        const raw_host host(tap.port());  // closed and opened again with nothing in between
        host.write(laser_on_hex);
        EXPECT_EQ(host.read(3s, 9), ack_hex);
    }
    // Gives the tap time to record the last close before it is stopped; otherwise the final entry
    // of the expected order could be absent.
    std::this_thread::sleep_for(300ms);
    const auto ended = tap.stop();
    EXPECT_EQ(ended.status, 0) << describe(ended);
    const auto recorded = read_all(trace);
    // The sessions in order: each frame inside its own.
    std::vector<std::string> order;
    std::istringstream lines(recorded);
    for (std::string line; std::getline(lines, line);) {
        for (const char* part : {"host opened the port", "host closed the port", "host>dev  laser-on"}) {
            // Lines that begin with `#` are comments, and the closing one can speak of the host as
            // well, so they are not counted as events. The text check comes first and is true for
            // non-empty lines alone, so `line[0]` is a real character.
            if (contains(line, part) && line[0] != '#') {
                order.emplace_back(part);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"host opened the port", "host>dev  laser-on", "host closed the port",
                                               "host opened the port", "host>dev  laser-on", "host closed the port"}))
        << recorded;

    // Replayed to a host that does the same: two sessions, each answered as recorded.
    zkdev_process replay({"replay", trace.string()});
    ASSERT_FALSE(replay.port().empty());
    for (int session = 0; session < 2; ++session) {
        const raw_host host(replay.port());
        host.write(laser_on_hex);
        EXPECT_EQ(host.read(3s, 9), ack_hex);
    }
    const auto replayed = replay.wait(10s);
    EXPECT_EQ(replayed.status, 0) << describe(replayed);
    EXPECT_TRUE(contains(replayed.out,
                         "replay: 2 host frames as recorded, 0 different, 0 missing, 0 unexpected; "
                         "2 device writes played\n"))
        << describe(replayed);
}

// A recording of several sessions is played as the host lives them: each opening plays the
// next recorded session, also one in which the host sent nothing (a platform's uploads), and
// the replay ends at the close after the last. What the device wrote while nobody held the
// port is recorded as a comment and not waited for.
TEST(ZkdevReplay, PlaysEachRecordedSessionAtTheHostsNextOpening) {
    // A frame other than `ack_hex`, so that what the host reads tells which recorded session is
    // being played. If the replay gave the first session twice or skipped ahead, the comparison
    // would show it.
    constexpr const char* upload_hex = "5A 00 03 A7 01 01 A7 56 37";
    // Neither session has a frame from the host, so the openings are the one thing the replay can
    // go by. The commented line between the sessions repeats `ack_hex`; if it were played or
    // counted, the summary would say 3 device writes instead of 2.
    const std::string uploads_only =
        std::string("    0.100000  host opened the port\n") + "    0.200000  dev>host  ack  | 9: " + ack_hex + "\n" +
        "    0.500000  host closed the port\n" +
        "#   0.600000  dev>host  not delivered, no host holds the port  | 9: " + ack_hex + "\n" +
        "    0.800000  host opened the port\n" + "    0.900000  dev>host  ack  | 9: " + upload_hex + "\n" +
        "    1.200000  host closed the port\n";
    const std::string frame_then_uploads =
        std::string("    0.100000  host opened the port\n") + "    0.200000  host>dev  laser-on  | 8: " + laser_on_hex +
        "\n" + "    0.210000  dev>host  ack  | 9: " + ack_hex + "\n" + "    0.500000  host closed the port\n" +
        "    0.800000  host opened the port\n" + "    0.900000  dev>host  ack  | 9: " + upload_hex + "\n" +
        "    1.200000  host closed the port\n";
    // The first recorded session lasts two seconds and the host reopens 0.0001 s later, but the
    // test's host stays for about half a second and pauses as long. The replay has to follow the
    // host's own openings and closings and not the recorded times.
    const std::string silent =
        "    0.100000  host opened the port\n"
        "    2.100000  host closed the port\n"
        "    2.100100  host opened the port\n"
        "    2.600000  host closed the port\n";
    // An empty `write` means that the host sends nothing, and an empty `read` that it has to
    // receive nothing for half a second.
    struct session {
        std::string write;  // what the host sends, if anything
        std::string read;   // what it expects back
    };
    const struct {
        const char* name;
        std::string trace;
        std::chrono::milliseconds pause;  // between a close and the next opening
        std::vector<session> sessions;
        const char* summary;
    } cases[] = {
        {"uploads only, the host opens again at once",
         uploads_only,
         0ms,
         {{"", ack_hex}, {"", upload_hex}},
         "replay: 0 host frames as recorded, 0 different, 0 missing, 0 unexpected; 2 device writes played\n"},
        {"uploads only, the host opens again later",
         uploads_only,
         500ms,
         {{"", ack_hex}, {"", upload_hex}},
         "replay: 0 host frames as recorded, 0 different, 0 missing, 0 unexpected; 2 device writes played\n"},
        {"a session with a host frame, then one of uploads",
         frame_then_uploads,
         0ms,
         {{laser_on_hex, ack_hex}, {"", upload_hex}},
         "replay: 1 host frames as recorded, 0 different, 0 missing, 0 unexpected; 2 device writes played\n"},
        {"a silent device: the port stays for the second session",
         silent,
         500ms,
         {{"", ""}, {"", ""}},
         "replay: 0 host frames as recorded, 0 different, 0 missing, 0 unexpected; 0 device writes played\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder folder;
        const auto file = folder.path() / "sessions.trace";
        std::ofstream(file) << c.trace;
        zkdev_process replay({"replay", file.string()});
        ASSERT_FALSE(replay.port().empty());
        for (const auto& s : c.sessions) {
            {
                const raw_host host(replay.port());
                if (!s.write.empty()) {
                    host.write(s.write);
                }
                // Silence has to be waited out, so it gets a short limit of 500 ms. Expected bytes
                // get 3 s, which is rarely used up because the read returns as soon as 9 bytes are
                // there.
                EXPECT_EQ(host.read(s.read.empty() ? 500ms : 3s, 9), s.read);
            }
            std::this_thread::sleep_for(c.pause);
        }
        const auto ended = replay.wait(10s);
        EXPECT_EQ(ended.status, 0) << describe(ended);
        EXPECT_TRUE(contains(ended.out, c.summary)) << describe(ended);
    }
}

// Writes all of `data` to `fd`, waiting for room as a writer on a line does.
void write_all(int fd, const zk::test::bytes& data) {
    // Works for both kinds of descriptor used here. On a blocking one, such as the device's end,
    // the write itself waits; on the host's non-blocking one a full line gives EAGAIN and the loop
    // waits in `poll`. A partial write moves `done` on, so no byte is sent twice.
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Any other error means that the line is gone. The function returns without a word,
            // and the caller finds out from the bytes that did not arrive.
            return;
        } else {
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
        }
    }
}

// Reads from `fd` until `count` bytes have come or nothing has come for `quiet`.
zk::test::bytes read_up_to(int fd, std::size_t count, std::chrono::milliseconds quiet) {
    // The limit is on silence and not on the whole time: every chunk that arrives starts `quiet`
    // anew, so a slow but steady line is read to its end. Surplus bytes from the last read are
    // kept, so that a caller comparing sizes can see them.
    zk::test::bytes got;
    while (got.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0 || (entry.revents & POLLIN) == 0) {
            break;
        }
        std::uint8_t chunk[4096];
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

// Every byte a direct line would deliver: while one end does not read, the other's writes
// wait on the tap as they would on the line, and nothing is dropped, either way.
TEST(ZkdevTap, HoldsTheWriterWhileTheFarEndDoesNotRead) {
    struct flow_case {
        const char* label;
        bool from_device;
        std::size_t size;
    };
    // Each direction is tried with far more data than one read of 4096 bytes takes, so the writer
    // has to be held back at some point while the reader pauses.
    const flow_case cases[] = {{"the host stops reading", true, 99000}, {"the device stops reading", false, 40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const temp_folder folder;
        const auto trace = folder.path() / "tap.trace";
        const device_line device;
        zkdev_process tap({"tap", "--port", device.name(), "--trace-file", trace.string(), "--stay"});
        ASSERT_FALSE(tap.port().empty());
        const raw_host host(tap.port());
        std::this_thread::sleep_for(300ms);  // the tap sees its host
        zk::test::bytes sent(c.size);
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // The values run 0, 7, 14 and so on below 251: byte 35 is 245 and byte 36 is 252 % 251
            // = 1. As 251 is prime the pattern repeats every 251 bytes and not at a power of two,
            // so a lost or doubled block of 4096 bytes shifts everything after it and shows in the
            // comparison.
            sent[i] = static_cast<std::uint8_t>(i * 7 % 251);
        }
        const int writer = c.from_device ? device.fd() : host.fd();
        const int reader = c.from_device ? host.fd() : device.fd();
        // The writer needs its own thread because it is meant to get stuck. On the test's thread
        // it would wait for a reader that never gets its turn.
        std::thread writing([&] { write_all(writer, sent); });
        std::this_thread::sleep_for(1500ms);  // the far end reads nothing meanwhile
        const auto got = read_up_to(reader, sent.size(), 3s);
        // Joined after the reading, which is what makes room for the writer to finish; the other
        // way round both would wait for each other.
        writing.join();
        EXPECT_EQ(got.size(), sent.size());
        // Compared inside EXPECT_TRUE, so a failure prints the message and not two lists of up to
        // 99000 bytes.
        EXPECT_TRUE(got == sent) << "the bytes arrive as written, in order";
        const auto ended = tap.stop();
        EXPECT_EQ(ended.status, 0) << describe(ended);
        const auto recorded = read_all(trace);
        EXPECT_FALSE(contains(recorded, "not relayed")) << recorded.substr(recorded.size() - 400);
    }
}

// A host that closes the port while the tap still holds bytes for it: they are said, at
// their time, and counted; what comes after went nowhere, as on a real line.
TEST(ZkdevTap, SaysWhatAHostThatWentNeverTook) {
    const temp_folder folder;
    const auto trace = folder.path() / "tap.trace";
    const device_line device;
    zkdev_process tap({"tap", "--port", device.name(), "--trace-file", trace.string(), "--stay"});
    ASSERT_FALSE(tap.port().empty());
    const std::size_t size = 99000;
    // The writer may start before the host has opened the port, so some bytes can count as sent
    // while no host held it. The sum at the end allows for that and does not depend on how the
    // bytes are shared out.
    std::thread writing([&] { write_all(device.fd(), zk::test::bytes(size, 0x11)); });
    {
        const raw_host host(tap.port());  // reads nothing
        std::this_thread::sleep_for(1s);
    }
    // The join can finish because the host has gone: the tap then takes the device's bytes again
    // and the held writer gets on.
    writing.join();
    std::this_thread::sleep_for(300ms);
    const auto ended = tap.stop();
    EXPECT_EQ(ended.status, 0) << describe(ended);
    const auto recorded = read_all(trace);
    EXPECT_TRUE(
        contains(recorded, " bytes dev>host read and not relayed: the host closed the port before taking them\n"))
        << recorded.substr(0, 2000);
    // Every byte is one of: relayed (traced or not), read and not relayed, sent to nobody.
    const auto summary = recorded.substr(recorded.rfind("# tap ended"));
    // Finds the number directly in front of a phrase in the closing line. For " device bytes while
    // no host held the port" after "9", `at` is the space behind the 9, the search back from there
    // finds the separator before it, and the digits between are 9. A phrase that does not occur
    // means that there was nothing to count, hence 0.
    const auto number_before = [&](const std::string& words) -> std::uint64_t {
        const auto at = summary.find(words);
        if (at == std::string::npos) {
            return 0;
        }
        const auto start = summary.find_last_of(" ,;", at - 1) + 1;
        return std::stoull(summary.substr(start, at - start));
    };
    EXPECT_GT(number_before(" read and not relayed"), 0U) << summary;
    // The searched text is 11 characters long, so the number starts right behind it; "; dev>host
    // 50 bytes in 4 frames" gives 50, as `stoull` stops at the first character that is no digit.
    const auto relayed = std::stoull(summary.substr(summary.find("; dev>host ") + 11));
    // Three numbers have to add up to the 99000 bytes sent. The count of bytes read and not
    // relayed is not one of the terms; it is checked above for being greater than zero.
    EXPECT_EQ(relayed + number_before(" relayed untraced") + number_before(" device bytes while no host held the port"),
              size)
        << summary;
}

// The times of a trace's timed lines, in the order written.
std::vector<double> line_times(const std::string& trace) {
    // `strtod` skips the leading spaces and stops after the number, so "    0.100000  host opened"
    // gives 0.1. A line without a number gives 0 and would show up as a step back in time. Comment
    // lines are left out, as they need not follow the order.
    std::vector<double> times;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            times.push_back(std::strtod(line.c_str(), nullptr));
        }
    }
    return times;
}

// A device that floods the line while the host sends a frame every 5 ms: the trace stays
// in time order, holds every host frame, and replays.
TEST(ZkdevTap, KeepsTheTraceInTimeOrderUnderAFlood) {
    const temp_folder folder;
    const auto trace = folder.path() / "flood.trace";
    const device_line device;
    zkdev_process tap({"tap", "--port", device.name(), "--trace-file", trace.string(), "--stay"});
    ASSERT_FALSE(tap.port().empty());
    std::size_t host_frames = 0;
    {
        const raw_host host(tap.port());
        std::this_thread::sleep_for(300ms);
        // Declared outside the thread and before it, since the thread reads it by reference until
        // the join.
        std::atomic<bool> flooding{true};
        // The device's writes must not block: once the host stops reading (while this
        // thread is joined), the tap holds the device back and a blocking write of the
        // block would wait for good.
        const int flags = ::fcntl(device.fd(), F_GETFL);
        ASSERT_EQ(::fcntl(device.fd(), F_SETFL, flags | O_NONBLOCK), 0);
        std::thread flood([&] {
            const auto frame = zk::test::hex("5A 00 05 F3 03 01 00 07 00");
            zk::test::bytes block;
            // The frame has 9 bytes, and whole copies are added until 4096 is reached: 455 copies
            // are 4095 bytes, so one more is added and the block has 4104.
            while (block.size() < 4096) {
                block.insert(block.end(), frame.begin(), frame.end());
            }
            while (flooding.load()) {
                // The wait is limited to 50 ms so that the loop looks at the flag again even if
                // the tap takes nothing; without the limit the join could wait for ever.
                pollfd entry{device.fd(), POLLOUT, 0};
                if (::poll(&entry, 1, 50) > 0) {
                    [[maybe_unused]] const auto n = ::write(device.fd(), block.data(), block.size());
                }
            }
        });
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            // One frame per round, followed by 5 ms of reading. The reading sets the pace and also
            // takes in the flood, so that the tap is not held back by this host; the large count
            // makes sure that the time and not the amount ends it.
            host.write(laser_on_hex);
            ++host_frames;
            (void)host.read(5ms, 1 << 20);
        }
        // The flood is stopped and joined while the host is still open, and the host then reads
        // for another 300 ms, so what is left on the line is taken before the port is closed.
        flooding.store(false);
        flood.join();
        (void)host.read(300ms, 1 << 20);
    }
    std::this_thread::sleep_for(300ms);
    const auto ended = tap.stop();
    EXPECT_EQ(ended.status, 0) << describe(ended);
    const auto recorded = read_all(trace);
    const auto times = line_times(recorded);
    ASSERT_GT(times.size(), host_frames);
    for (std::size_t i = 1; i < times.size(); ++i) {
        // Equal times are allowed, as several lines can fall on the same printed time; a step back
        // is not. The replay refuses a trace whose time goes back, so this order is what keeps a
        // recording usable.
        ASSERT_LE(times[i - 1], times[i]) << "timed line " << i << " goes back";
    }
    EXPECT_EQ(count_of(recorded, "  host>dev  laser-on  "), host_frames) << "a flood one way leaves the other traced";
    // An offered port shows that the replay has read and accepted the whole trace. It is not
    // played here.
    zkdev_process replay({"replay", trace.string()});
    EXPECT_FALSE(replay.port().empty()) << "the tap's own trace is refused";
}

// stty on the host's port while the host holds it: a comment, and the session goes on.
TEST(ZkdevTap, AnotherOpenerOfTheHostsPortEndsNothing) {
    zkdev_process device({"focus"});
    // Started without `--stay`, so the tap would end if it took the second opener's close for the
    // host's. The second exchange after that close shows that it has not.
    zkdev_process tap({"tap", "--port", device.port()});
    ASSERT_FALSE(tap.port().empty());
    {
        const raw_host host(tap.port());
        host.write(laser_on_hex);
        EXPECT_EQ(host.read(3s, 9), ack_hex);
        const int look = ::open(tap.port().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(look, 0);
        termios tio{};
        tcgetattr(look, &tio);
        ::close(look);
        std::this_thread::sleep_for(300ms);
        host.write(laser_on_hex);
        EXPECT_EQ(host.read(3s, 9), ack_hex) << "the tap goes on";
    }
    const auto ended = tap.wait(10s);
    EXPECT_EQ(ended.status, 0) << describe(ended);
    EXPECT_TRUE(contains(ended.out, "  another program opened the host's port; the session goes on\n"))
        << describe(ended);
    // One opening and one closing for the whole run: the other program's visit must not be
    // recorded as a session of its own, while both of the host's frames are.
    EXPECT_EQ(count_of(ended.out, "  host opened the port\n"), 1U) << describe(ended);
    EXPECT_EQ(count_of(ended.out, "  host closed the port\n"), 1U) << describe(ended);
    EXPECT_EQ(count_of(ended.out, "  host>dev  laser-on"), 2U) << describe(ended);
}

// A trace on a standard output that nobody reads: the tap still ends, within its drain
// limit, and says that the trace is incomplete.
TEST(ZkdevTap, EndsWhateverTheTracesReaderDoes) {
    // Both ways to end are tried because each leads to a last write to the trace while its reader
    // takes nothing: the device going away, and an interrupt from the user.
    for (const bool unplugged : {true, false}) {
        SCOPED_TRACE(unplugged ? "the device goes" : "Ctrl-C");
        device_line device;
        zkdev_process tap({"tap", "--port", device.name(), "--stay"});
        ASSERT_FALSE(tap.port().empty());
        std::this_thread::sleep_for(300ms);
        // Lines enough to fill the pipe many times over; no host takes the bytes.
        const auto noise = zk::test::bytes(4096, 0x11);
        // 64 writes of 4096 bytes are 262144 bytes from the device, and in the trace a byte takes
        // three characters as hexadecimal text.
        for (int i = 0; i < 64; ++i) {
            write_all(device.fd(), noise);
        }
        std::this_thread::sleep_for(300ms);
        if (unplugged) {
            device.close();
        } else {
            tap.interrupt();
        }
        // The end has to come while the output is still unread, since reading it would free the
        // tap. The limit of 20 s leaves room for the 5 s that the tap itself grants its reader;
        // `wait` collects the output afterwards.
        EXPECT_TRUE(tap.ends_unread_within(20s)) << "the tap waits on its trace's reader";
        const auto ended = tap.wait(10s);
        EXPECT_EQ(ended.status, 1) << describe(ended);
        EXPECT_TRUE(contains(ended.err, "the trace in standard output is incomplete: its reader took nothing for 5 s"))
            << describe(ended);
    }
}

TEST(ZkdevTap, ATraceThatCannotBeWrittenIsReported) {
    zkdev_process device({"focus"});
    // On Linux `/dev/full` can be opened, but every write to it fails with "No space left on
    // device". The tap therefore starts normally and meets the error later, while it is relaying.
    zkdev_process tap({"tap", "--port", device.port(), "--trace-file", "/dev/full"});
    ASSERT_FALSE(tap.port().empty());
    EXPECT_EQ(run({zkctl, "focus", "--port", tap.port(), "laser-off"}).status, 0) << "the relay goes on";
    const auto ended = tap.wait(10s);
    // The relay's success and the trace's failure are reported separately: the host's command
    // above ended with 0, and the tap ends with 1 because its recording is of no use.
    EXPECT_EQ(ended.status, 1) << describe(ended);
    EXPECT_TRUE(contains(ended.err, "zkdev: tap: cannot write the trace to /dev/full: No space left on device"))
        << describe(ended);
}

// A trace whose writing stopped in the middle of a line (a full disk under an older tap,
// a killed one): the whole lines before it play, and the cut line is named.
TEST(ZkdevReplay, PlaysATraceWhoseLastLineIsCutShort) {
    const temp_folder folder;
    const auto file = folder.path() / "cut.trace";
    // What sets this apart from the refused traces is that the last line has no line end. A line
    // that promises more bytes than it holds but does end properly is an error with status 2; here
    // the same shortage is taken as a cut, named in a message, and the rest is played with status
    // 0.
    std::ofstream(file) << "    0.100000  host opened the port\n"
                        << "    0.100100  host>dev  laser-on  | 8: " << laser_on_hex << "\n"
                        << "    0.100500  dev>host  ack  | 9: " << ack_hex << "\n"
                        << "    0.200000  host>dev  laser-on  | 8: 5A 01 0";
    zkdev_process replay({"replay", file.string()});
    ASSERT_FALSE(replay.port().empty());
    {
        const raw_host host(replay.port());
        host.write(laser_on_hex);
        EXPECT_EQ(host.read(3s, 9), ack_hex);
    }
    const auto ended = replay.wait(10s);
    EXPECT_EQ(ended.status, 0) << describe(ended);
    EXPECT_TRUE(contains(ended.err, file.string() + ":4: the last line is cut short")) << describe(ended);
    EXPECT_TRUE(contains(ended.out, "replay: 1 host frames as recorded, 0 different, 0 missing, 0 unexpected;"))
        << describe(ended);
}

TEST(ZkdevReplay, PlaysTheDelaysDividedByTheSpeed) {
    const temp_folder folder;
    const auto file = folder.path() / "slow.trace";
    // The device answered four seconds after the host's frame.
    std::ofstream(file) << "    0.100000  host opened the port\n"
                        << "    0.100100  host>dev  laser-on  | 8: " << laser_on_hex << "\n"
                        << "    4.100100  dev>host  ack  | 9: " << ack_hex << "\n";
    zkdev_process replay({"replay", file.string(), "--speed", "8"});
    ASSERT_FALSE(replay.port().empty());
    const raw_host host(replay.port());
    // Lets the replay notice the opening before the clock starts, so that the measured time is the
    // delay of the answer.
    std::this_thread::sleep_for(200ms);
    const auto sent = std::chrono::steady_clock::now();
    host.write(laser_on_hex);
    EXPECT_EQ(host.read(10s, 9), ack_hex);
    const auto took = std::chrono::steady_clock::now() - sent;
    // 0.5 s at eight times the speed; 4 s unscaled, 32 s multiplied.
    EXPECT_GT(took, 250ms);
    // The upper limit lies well below the unscaled 4 s and well above the expected 0.5 s, so a
    // slow machine does not fail the test but an ignored speed does.
    EXPECT_LT(took, 2500ms);
}

TEST(Zkdev, UsageErrorsExitTwo) {
    const temp_folder folder;
    // A trace that plays, so that only the speed can be refused.
    const auto good = (folder.path() / "good.trace").string();
    std::ofstream(good) << "    0.100000  host>dev  laser-on  | 8: " << laser_on_hex << "\n";
    // A negative speed is given both as a separate word and joined with `=`, because an option
    // parser may treat the two differently: a lone `-1` can look like another option. The values
    // nan and inf can be read as numbers, so they have to be refused by range and not by syntax.
    const std::vector<std::vector<std::string>> cases = {
        {zkdev},
        {zkdev, "focus", "--no-such-option"},
        {zkdev, "focus", "--corrupt", "nan"},
        {zkdev, "tap"},
        {zkdev, "tap", "--port", "/dev/null", "--max-size", "4"},
        {zkdev, "replay"},
        {zkdev, "replay", "x.trace", "--speed", "nan"},
        {zkdev, "replay", "x.trace", "--speed", "-1"},
        {zkdev, "replay", good, "--speed=-1"},
        {zkdev, "replay", good, "--speed=-0.001"},
        {zkdev, "replay", good, "--speed", "inf"},
        {zkdev, "replay", good, "--speed", "1001"},
    };
    for (const auto& args : cases) {
        std::string label;
        for (const auto& a : args) {
            label += a + " ";
        }
        SCOPED_TRACE(label);
        const auto r = run(args, 10s);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, "");
    }
    // The counterpart of the cases above: asking for help is no error and exits with 0.
    EXPECT_EQ(run({zkdev, "--help"}, 10s).status, 0);
}

// A link belongs to the running process whose port it names. The test covers what may be at the
// wanted path: an ordinary file, a link in use, and a link to a port that no longer exists. The
// last is the one that may be replaced.
TEST(Zkdev, LeavesALinkItDoesNotOwnAlone) {
    const temp_folder folder;
    const auto file = folder.path() / "a-file";
    std::ofstream(file) << "keep me\n";
    const auto link = folder.path() / "zk-focus";
    zkdev_process owner({"focus", "--link", link.string()});
    ASSERT_EQ(fs::read_symlink(link), owner.port());
    // The link in use is asked for by the same command as its owner's, by another simulator and by
    // the tap, so the rule has to hold for each of them. Refusal is status 2 with the path
    // untouched, which is checked after every attempt.
    const std::vector<std::vector<std::string>> cases = {
        {zkdev, "focus", "--link", file.string()},
        {zkdev, "focus", "--link", link.string()},
        {zkdev, "axis", "--link", link.string()},
        {zkdev, "tap", "--port", owner.port(), "--link", link.string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[args.size() - 1]);
        const auto r = run(args, 10s);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, "it is left alone")) << describe(r);
        EXPECT_EQ(fs::read_symlink(link), owner.port()) << "the running simulator keeps its link";
    }
    EXPECT_EQ(read_all(file), "keep me\n");
    EXPECT_EQ(owner.stop().status, 0);
    // The owner removes its link when it is stopped. This also clears the path for the next step,
    // as creating a symlink over an existing one would throw.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

    // A link left behind by a run that ended names a port that is gone: it is taken over.
    fs::create_symlink("/dev/pts/no-such-port", link);
    {
        zkdev_process next({"focus", "--link", link.string()});
        ASSERT_FALSE(next.port().empty());
        // The old target is replaced by the new port, and the link then belongs to this run, which
        // removes it at its own end like any other.
        EXPECT_EQ(fs::read_symlink(link), next.port());
        EXPECT_EQ(next.stop().status, 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
