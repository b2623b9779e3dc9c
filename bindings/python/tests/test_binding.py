"""The Python binding end to end: both libraries against zkdev on pseudo-terminals.

Run by ctest with ZKDEV (the simulator), ZKCTL (the command-line host), ZK_LIB_DIR (the
folders of the built libraries) and ZK_PYTHON_PACKAGE (the package as the build stages it,
with its generated tables) in the environment:

    ZKDEV=... ZKCTL=... ZK_LIB_DIR=... ZK_PYTHON_PACKAGE=build/debug/bindings/python \
        python3 -m unittest discover -s bindings/python/tests
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from contextlib import contextmanager
from typing import Iterator, List

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.environ.get("ZK_PYTHON_PACKAGE") or os.path.dirname(HERE)
sys.path.insert(0, PACKAGE_ROOT)

import zorvane_kelmir as zk  # noqa: E402

ZKDEV = os.environ.get("ZKDEV", "")
ZKCTL = os.environ.get("ZKCTL", "")


@contextmanager
def zkdev(*args: str) -> Iterator[str]:
    """zkdev playing a device on a new pseudo-terminal; yields the port's name."""
    proc = subprocess.Popen([ZKDEV, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = proc.stdout.readline().strip() if proc.stdout else ""
        if not port:
            raise RuntimeError(f"zkdev {' '.join(args)} printed no port")
        yield port
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if proc.stdout:
            proc.stdout.close()


@unittest.skipUnless(ZKDEV, "ZKDEV not set")
class FocusOnTheSimulator(unittest.TestCase):
    def test_every_call_on_a_controller_that_accepts(self) -> None:
        with zkdev("focus", "--results-every", "100") as port, zk.Focus(port) as focus:
            commands = [
                ("continuous_focus", ()), ("calib_mode", ()), ("calib_move", (1, 0xFFFF)), ("calib_save", ()),
                ("laser_on", (50,)), ("laser_off", ()), ("laser_power", (255,)), ("single_range", ()),
                ("continuous_range", ()), ("lift_control", (0,)), ("ext_trigger_set", ()),
                ("ext_trigger_fire", ()), ("auto_descend", ()), ("fixed_cycle", (3, 65535)),
                ("sync_time_set", (zk.SyncTime(1, 2, 3, 0xFFFF),)), ("sync_time_get", ()), ("power_off", ()),
            ]
            for name, args in commands:
                with self.subTest(name):
                    self.assertIsNone(getattr(focus, name)(*args))
            self.assertIsNone(focus.single_focus())
            self.assertIsNone(focus.single_focus_timeout(3000))
            info = focus.read_sys_info()
            self.assertIsInstance(info, zk.SysInfo)
            # byte4 is the laser power the simulator was last given.
            self.assertEqual((info.byte0, info.word1, info.byte4, info.word7, info.word11), (4, 0x0103, 255, 1234, 0x2A17))
            result = focus.query_result()
            self.assertIsInstance(result, zk.FocusResult)
            self.assertIn(result.kind, (2, 3))
            self.assertEqual(focus.get_error(), "")

    def test_failures_carry_code_name_text_and_gloss(self) -> None:
        cases = [
            # label, zkdev options, call, arguments, exception, code, text, gloss
            ("focus failed with a device code", ["--fail", "7"], "single_focus", (), zk.Failed, -6,
             "单次对焦失败，设备错误码:7", "single focus failed, device error code 7"),
            ("focus refused", ["--status", "0xA1=0"], "single_focus", (), zk.Failed, -6,
             "单次对焦被设备拒绝", "single focus refused by the device"),
            ("command refused: no text of its own", ["--status", "0xA7=0"], "laser_off", (), zk.Failed, -6,
             None, None),
            ("silent, command", ["--silent"], "laser_on", (1,), zk.TimedOut, -8, None, None),
            ("silent, focus with a deadline", ["--silent"], "single_focus_timeout", (200,), zk.TimedOut, -8,
             "单次对焦等待超时", "single focus timed out"),
            ("silent, result query", ["--silent"], "query_result", (), zk.TimedOut, -8, None, None),
            ("silent, system information", ["--silent"], "read_sys_info", (), zk.TimedOut, -8, None, None),
        ]
        for label, options, call, args, exception, code, text, gloss in cases:
            with self.subTest(label), zkdev("focus", *options) as port, zk.Focus(port) as focus:
                with self.assertRaises(exception) as caught:
                    getattr(focus, call)(*args)
                e = caught.exception
                self.assertEqual((e.code, e.library, e.call), (code, "zorvane", "focus_" + call))
                self.assertEqual(e.name, zk.result_of("zorvane", code).name)
                self.assertEqual((e.text, e.text_gloss), (text, gloss))
                if text:
                    self.assertIn(text, str(e))
                # The handle stays usable after a failure.
                self.assertEqual(focus.get_error(), text or "")


    def test_a_result_that_always_sets_a_text_carries_it_when_it_is_the_same_again(self) -> None:
        # The second wait sets the same text as the first: the exception carries it because
        # the library's table says a single focus's -8 always sets one, not because it changed.
        # A silent command after it sets none and carries none, though the handle still holds it.
        with zkdev("focus", "--silent") as port, zk.Focus(port) as focus:
            for attempt in ("first", "second"):
                with self.subTest(attempt), self.assertRaises(zk.TimedOut) as caught:
                    focus.single_focus_timeout(200)
                self.assertEqual(caught.exception.text, "单次对焦等待超时")
            with self.assertRaises(zk.TimedOut) as caught:
                focus.laser_on(1)
            self.assertIsNone(caught.exception.text)
            self.assertEqual(focus.get_error(), "单次对焦等待超时")

    def test_results_are_enums_of_the_libraries(self) -> None:
        self.assertEqual([(r.name, int(r)) for r in zk.ZorvaneResult],
                         [("OK", 0), ("ERR_NULL", -1), ("ERR_NOT_OPEN", -5), ("ERR_FAILED", -6),
                          ("ERR_TIMEOUT", -8)])
        self.assertEqual(zk.KelmirResult.ERR_NO_FRAME, -7)
        with zkdev("focus", "--silent") as port, zk.Focus(port) as focus:
            with self.assertRaises(zk.TimedOut) as caught:
                focus.laser_on(1)
            self.assertIs(caught.exception.code, zk.ZorvaneResult.ERR_TIMEOUT)


class WhichResultsSetAText(unittest.TestCase):
    def test_as_the_libraries_tables_say(self) -> None:
        cases = [
            # library, export, result, always sets a text
            ("zorvane", "focus_single_focus", -8, True),
            ("zorvane", "focus_single_focus_timeout", -6, True),
            ("zorvane", "focus_laser_on", -8, False),
            ("zorvane", "focus_laser_on", -6, False),
            ("zorvane", "focus_query_result", -5, True),
            ("kelmir", "axis_x_move", -6, True),
            ("kelmir", "axis_xyz_rel_move", -6, True),
            ("kelmir", "axis_read_upload", -7, True),
            ("kelmir", "axis_read_upload", -8, False),
            ("kelmir", "axis_read_upload", -5, True),
            ("kelmir", "focus_single_focus", -8, False),
        ]
        for library, call, code, expected in cases:
            with self.subTest(f"{library} {call} {code}"):
                self.assertEqual(zk.sets_text(library, call, code), expected)

@unittest.skipUnless(ZKDEV, "ZKDEV not set")
class AxisOnTheSimulator(unittest.TestCase):
    limits = zk.Limits(10000, -10000, 10000, -10000, 5000, 0)

    def test_moves_and_uploads(self) -> None:
        with zkdev("axis", "--expect-header", "0x3C", "--upload-every", "0") as port, \
                zk.Axis(port, 0x3C, self.limits) as axis:
            self.assertEqual(axis.x_move(100, 1, 2), 12)
            self.assertEqual(axis.y_move(-200), 12)
            self.assertEqual(axis.z_move(300, param2=65535), 12)
            self.assertEqual(axis.xyz_rel_move(1, 2, 3), 24)
            axis.flush()
            self.assertEqual(axis.xyz_abs_move(zk.Motion(1000, 5, 6), -2000, zk.Motion(1500)), 24)
            # The upload that answers an earlier move may still arrive after the flush; the
            # one that shows this move follows it.
            up = axis.read_upload()
            for _ in range(5):
                if zk.UploadData.signed(up.word1) == 1000:
                    break
                up = axis.read_upload()
            self.assertIsInstance(up, zk.UploadData)
            self.assertEqual((up.byte0, zk.UploadData.signed(up.word1), zk.UploadData.signed(up.word3),
                              up.word5, len(up.bytes7)), (1, 1000, -2000, 1500, 6))
            self.assertEqual(axis.get_error(), "")

    def test_refusals_and_silence(self) -> None:
        refused = [
            ("X beyond", lambda a: a.x_move(10001), "X轴超出限位", "X axis beyond its limit"),
            ("Y beyond", lambda a: a.xyz_abs_move(0, -10001, 0), "Y轴超出限位", "Y axis beyond its limit"),
            ("Z below its minimum", lambda a: a.xyz_rel_move(0, 0, -1), "Z轴超出限位", "Z axis beyond its limit"),
        ]
        with zkdev("axis", "--upload-every", "0", "--no-upload-on-move") as port, \
                zk.Axis(port, 0x3C, self.limits) as axis:
            for label, move, text, gloss in refused:
                with self.subTest(label), self.assertRaises(zk.Failed) as caught:
                    move(axis)
                e = caught.exception
                self.assertEqual((e.code, e.name, e.text, e.text_gloss), (-6, "KELMIR_ERR_FAILED", text, gloss))
            # Nothing was sent and nothing comes: a silent line is -8, with the old text
            # not passed off as this call's.
            with self.assertRaises(zk.TimedOut) as caught:
                axis.read_upload()
            self.assertEqual((caught.exception.code, caught.exception.text), (-8, None))
            self.assertEqual(axis.get_error(), "Z轴超出限位")
        with zkdev("axis", "--corrupt", "1") as port, zk.Axis(port, 0x3C) as axis:
            time.sleep(0.3)  # a few damaged uploads are queued
            with self.assertRaises(zk.NoFrame) as caught:
                axis.read_upload()
            e = caught.exception
            self.assertEqual((e.code, e.name, e.text, e.text_gloss), (-7, "KELMIR_ERR_NO_FRAME", "CRC校验失败",
                                                                     "CRC check failed"))


@unittest.skipUnless(ZKDEV, "ZKDEV not set")
class BadInputNeverReachesTheLibrary(unittest.TestCase):
    def test_arguments_refused_before_the_call(self) -> None:
        with zkdev("focus") as fport, zkdev("axis") as aport, zk.Focus(fport) as focus, zk.Axis(aport, 1) as axis:
            cases = [
                ("8-bit value too big", lambda: focus.laser_on(256), ValueError),
                ("negative 8-bit value", lambda: focus.laser_power(-1), ValueError),
                ("16-bit value too big", lambda: focus.calib_move(1, 65536), ValueError),
                ("deadline beyond 32 bits", lambda: focus.single_focus_timeout(2**32), ValueError),
                ("text for a number", lambda: focus.lift_control("1"), TypeError),
                ("float for a number", lambda: focus.fixed_cycle(1.5, 2), TypeError),
                ("bool for a number", lambda: focus.laser_on(True), TypeError),
                ("None for a record", lambda: focus.sync_time_set(None), TypeError),
                ("tuple for a record", lambda: focus.sync_time_set((1, 2, 3, 4)), TypeError),
                ("record value out of range", lambda: zk.SyncTime(0, 0, 0, 70000), ValueError),
                ("position beyond 16 bits", lambda: axis.x_move(40000), ValueError),
                ("negative parameter", lambda: axis.y_move(0, -1), ValueError),
                ("motion position beyond 16 bits", lambda: zk.Motion(-32769), ValueError),
                ("text for a motion", lambda: axis.xyz_abs_move("1", 2, 3), TypeError),
                ("limit beyond 32 bits", lambda: zk.Limits(2**31, 0, 0, 0, 0, 0), ValueError),
                ("header beyond 8 bits", lambda: zk.Axis(aport, 256), ValueError),
                ("limits of the wrong kind", lambda: zk.Axis(aport, 1, (1, 2, 3, 4, 5, 6)), TypeError),
                ("port of the wrong kind", lambda: zk.Focus(3), TypeError),
                ("port with a NUL", lambda: zk.Focus("/dev/pts/0\0x"), ValueError),
                ("empty port", lambda: zk.Focus(""), ValueError),
            ]
            for label, call, exception in cases:
                with self.subTest(label), self.assertRaises(exception):
                    call()
            # Nothing of the above reached the devices: the handles still work.
            focus.laser_on(255)
            self.assertEqual(axis.x_move(-32768, 65535, 0), 12)

    def test_a_closed_object_refuses_every_call(self) -> None:
        with zkdev("focus") as fport, zkdev("axis") as aport:
            focus = zk.Focus(fport)
            axis = zk.Axis(aport, 0x3C)
            with focus, axis:
                pass
            self.assertTrue(focus.closed and axis.closed)
            focus.close()  # a second close does nothing
            calls = [
                lambda: focus.laser_on(1), lambda: focus.single_focus(), lambda: focus.query_result(),
                lambda: focus.read_sys_info(), lambda: focus.get_error(), lambda: axis.flush(),
                lambda: axis.x_move(1), lambda: axis.xyz_abs_move(1, 2, 3), lambda: axis.read_upload(),
                lambda: axis.get_error(),
            ]
            for i, call in enumerate(calls):
                with self.subTest(i), self.assertRaises(zk.ClosedError):
                    call()
            # The port was given back: it opens again.
            with zk.Focus(fport) as again:
                again.laser_off()

    def test_why_an_open_failed(self) -> None:
        folder = tempfile.mkdtemp(prefix="zk-py-")
        try:
            regular = os.path.join(folder, "file")
            with open(regular, "w") as f:
                f.write("not a port")
            cases = [
                ("missing", lambda: zk.Focus(os.path.join(folder, "none")), errno.ENOENT),
                ("not a terminal", lambda: zk.Axis(regular, 0), errno.ENOTTY),
            ]
            for label, call, code in cases:
                with self.subTest(label), self.assertRaises(zk.OpenError) as caught:
                    call()
                self.assertIsInstance(caught.exception, OSError)
                self.assertEqual(caught.exception.errno, code)
                self.assertIn(os.strerror(code), str(caught.exception))
            with zkdev("focus") as port, zk.Focus(port):
                with self.assertRaises(zk.OpenError) as caught:
                    zk.Focus(port)  # held by the first handle
                self.assertIn(port, str(caught.exception))
                self.assertEqual(caught.exception.errno, errno.EBUSY)
                self.assertEqual(caught.exception.hint, "another program holds the port")
        finally:
            shutil.rmtree(folder)


class Packaging(unittest.TestCase):
    @unittest.skipUnless(os.environ.get("ZK_PROJECT_VERSION"), "ZK_PROJECT_VERSION not set")
    def test_versions_follow_the_project(self) -> None:
        with open(os.path.join(PACKAGE_ROOT, "pyproject.toml"), encoding="utf-8") as f:
            declared = [line.split('"')[1] for line in f if line.startswith("version = ")]
        self.assertEqual(declared, [os.environ["ZK_PROJECT_VERSION"]])
        self.assertEqual(zk.__version__, os.environ["ZK_PROJECT_VERSION"])

    def run_python(self, code: str, env: dict) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)

    def test_says_what_it_tried_when_no_library_is_found(self) -> None:
        folder = tempfile.mkdtemp(prefix="zk-py-")
        try:
            env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
            env["ZK_LIB_DIR"] = folder
            env["PYTHONPATH"] = PACKAGE_ROOT
            r = self.run_python("import zorvane_kelmir as zk; zk.Focus('/dev/null')", env)
            if "OpenError" in r.stderr:
                self.skipTest("a libzorvane is installed on this system")
            self.assertIn("LibraryNotFound", r.stderr)
            self.assertIn(os.path.join(folder, "libzorvane.so") + ": no such file", r.stderr)
            self.assertIn("system loader", r.stderr)
            self.assertIn("ZK_LIB_DIR", r.stderr)
        finally:
            shutil.rmtree(folder)

    @unittest.skipUnless(os.environ.get("ZK_LIB_DIR"), "ZK_LIB_DIR not set")
    def test_installs_offline_and_finds_a_library_beside_it(self) -> None:
        folder = tempfile.mkdtemp(prefix="zk-py-")
        try:
            # From a copy, so that the build leaves nothing in the source tree.
            source = os.path.join(folder, "src")
            shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info",
                                                                                "build"))
            target = os.path.join(folder, "site")
            r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                                "--no-deps", "--quiet", "--target", target, source],
                               capture_output=True, text=True, timeout=300)
            if r.returncode != 0 and "No module named pip" in r.stderr:
                self.skipTest("pip is not installed")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(os.path.isfile(os.path.join(target, "zorvane_kelmir", "py.typed")))
            # The library copied beside the installed package is found without ZK_LIB_DIR.
            for folder_of in os.environ["ZK_LIB_DIR"].split(os.pathsep):
                path = os.path.join(folder_of, "libzorvane.so")
                if os.path.isfile(path):
                    shutil.copy(path, os.path.join(target, "zorvane_kelmir"))
            env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "ZK_LIB_DIR", "PYTHONPATH")}
            env["PYTHONPATH"] = target
            r = self.run_python(
                "import zorvane_kelmir as zk\n"
                "try:\n    zk.Focus('/nonexistent/port')\n"
                "except zk.OpenError as e:\n    print(zk.__file__, e.errno)\n", env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(os.path.join(target, "zorvane_kelmir")), r.stdout)
            self.assertTrue(r.stdout.strip().endswith(str(errno.ENOENT)), r.stdout)
            # The library the package carries comes before the folders of ZK_LIB_DIR.
            env["ZK_LIB_DIR"] = os.environ["ZK_LIB_DIR"]
            r = self.run_python("from zorvane_kelmir import _library\nprint(_library.load('zorvane')._name)\n", env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), os.path.join(target, "zorvane_kelmir", "libzorvane.so"))
        finally:
            shutil.rmtree(folder)


@unittest.skipUnless(ZKCTL, "ZKCTL not set")
class TablesMatchTheLibraries(unittest.TestCase):
    def test_results_and_texts_as_zkctl_prints_them(self) -> None:
        # zkctl prints the libraries' own tables (focus/focus_texts.hpp, axis/axis_texts.hpp).
        r = subprocess.run([ZKCTL, "texts", "--json"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        tables = json.loads(r.stdout.decode("utf-8"))
        self.assertEqual(sorted(tables), ["kelmir", "zorvane"])
        results: List[tuple] = []
        texts: List[tuple] = []
        for library, entry in tables.items():
            results += [(library, x["code"], x["name"], x["gloss"]) for x in entry["results"]]
            texts += [(library, x["id"], x["text"], x["gloss"], x["format"]) for x in entry["texts"]]
        self.assertEqual(sorted(results), sorted(tuple(x) for x in zk.RESULTS))
        self.assertEqual(sorted(texts), sorted(tuple(x) + ("%u" in x.text,) for x in zk.TEXTS))


CALL_TABLE = os.environ.get("ZK_CALL_TABLE", "")
EXPORT_LISTS = [p for p in os.environ.get("ZK_EXPORT_LISTS", "").split(os.pathsep) if p]


def call_table() -> dict:
    """The build's table of every export's signature and every catalogue call's frame."""
    with open(CALL_TABLE, encoding="utf-8") as f:
        return json.load(f)


def exported_names(path: str) -> List[str]:
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


# How a method of Focus or Axis is named after its export.
def method_name(export: str) -> str:
    return export.split("_", 1)[1]


@unittest.skipUnless(CALL_TABLE and EXPORT_LISTS, "ZK_CALL_TABLE or ZK_EXPORT_LISTS not set")
class DeclaredAsTheHeadersDeclare(unittest.TestCase):
    """The ctypes declarations and the methods against exports.txt and the headers' prototypes."""

    def test_every_export_and_nothing_else_with_its_signature(self) -> None:
        from zorvane_kelmir import _library, records

        scalars = {"void": None, "i32": ctypes.c_int32, "u8": ctypes.c_uint8, "u16": ctypes.c_uint16,
                   "u32": ctypes.c_uint32, "text": ctypes.c_char_p, "focus_handle": ctypes.c_void_p,
                   "axis_handle": ctypes.c_void_p}
        structs = {"focus_sync_time": records.CSyncTime, "focus_result": records.CFocusResult,
                   "focus_sys_info": records.CSysInfo, "axis_limits": records.CLimits,
                   "axis_motion": records.CMotion, "axis_upload_data": records.CUploadData}

        def ctype(c: str) -> object:
            if c.endswith("*"):
                return ctypes.POINTER(structs[c.replace("const ", "").rstrip("*")])
            return scalars[c]

        table = call_table()
        for library, path in zip(("zorvane", "kelmir"), EXPORT_LISTS):
            with self.subTest(library):
                names = exported_names(path)
                signatures = {e["name"]: e for e in table["exports"] if e["library"] == library}
                self.assertEqual(sorted(signatures), sorted(names))
                declared = _library._EXPORTS[library]
                self.assertEqual(sorted(declared), sorted(names))
                for name, (restype, argtypes) in declared.items():
                    e = signatures.get(name)
                    if e is None:
                        continue
                    with self.subTest(name):
                        self.assertIs(restype, ctype(e["returns"]))
                        self.assertEqual(list(argtypes), [ctype(p) for p in e["params"]])

    def test_a_method_for_every_export(self) -> None:
        classes = {"zorvane": zk.Focus, "kelmir": zk.Axis}
        # Opening is the constructor.
        for library, path in zip(("zorvane", "kelmir"), EXPORT_LISTS):
            for name in exported_names(path):
                if name.endswith("_init"):
                    continue
                with self.subTest(name):
                    self.assertTrue(callable(getattr(classes[library], method_name(name), None)))


def host_frames(trace: str) -> List[List[int]]:
    """The frames a zkdev --trace saw the host send, as bytes."""
    frames = []
    for line in trace.splitlines():
        if " host>dev " in line and " | " in line:
            frames.append([int(b, 16) for b in line.rsplit(" | ", 1)[1].split(":", 1)[1].split()])
    return frames


@unittest.skipUnless(ZKDEV and CALL_TABLE, "ZKDEV or ZK_CALL_TABLE not set")
class EveryCallWritesTheCataloguesFrame(unittest.TestCase):
    def test_each_call_on_the_simulators(self) -> None:
        table = call_table()
        signatures = {e["name"]: e for e in table["exports"]}
        records = {"const focus_sync_time*": zk.SyncTime, "const axis_motion*": zk.Motion}
        devices = [
            ("zorvane", ["focus", "--trace", "--results-every", "100"], lambda port: zk.Focus(port)),
            ("kelmir", ["axis", "--trace", "--expect-header", hex(table["axis_header"])],
             lambda port: zk.Axis(port, table["axis_header"])),
        ]
        for library, options, open_on in devices:
            calls = [c for c in table["calls"] if c["library"] == library]
            expected = [(c["name"], c["frame"]) for c in calls if c["frame"]]
            proc = subprocess.Popen([ZKDEV, *options], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            lines: List[str] = []
            reader = threading.Thread(target=lambda: lines.extend(iter(proc.stdout.readline, "")) if proc.stdout
                                      else None)
            try:
                port = proc.stdout.readline().strip() if proc.stdout else ""
                self.assertTrue(port, "zkdev printed no port")
                reader.start()
                with open_on(port) as device:
                    for c in calls:
                        params = signatures[c["name"]]["params"][1:]
                        args = [records[p](*a) if p in records else a[0]
                                for p, a in zip((p for p in params if p in records or not p.endswith("*")),
                                                c["args"])]
                        with self.subTest(c["name"]):
                            getattr(device, method_name(c["name"]))(*args)
                    # A move is not answered: the last may still be on its way to the device.
                    deadline = time.monotonic() + 10
                    while len(host_frames("".join(lines))) < len(expected) and time.monotonic() < deadline:
                        time.sleep(0.05)
            finally:
                proc.send_signal(signal.SIGINT)
                proc.wait(10)
                if reader.is_alive():
                    reader.join(10)
                if proc.stdout:
                    proc.stdout.close()
            trace = "".join(lines)
            seen = host_frames(trace)
            self.assertEqual(len(seen), len(expected), trace)
            for (name, frame), written in zip(expected, seen):
                with self.subTest(name):
                    self.assertEqual(written, frame)


if __name__ == "__main__":
    unittest.main()
