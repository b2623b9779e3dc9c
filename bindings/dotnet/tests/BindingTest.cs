// The .NET binding end to end: both libraries against zkdev on pseudo-terminals.
//
//   mono zk_dotnet_test.exe ZKDEV ZKCTL VERSION FOCUS_EXPORTS AXIS_EXPORTS
//
// with the libraries on the loader's path (LD_LIBRARY_PATH), and the build's table of the
// exports' signatures and the call catalogue's frames (CallTable.g.cs) compiled in. Prints
// each failed check and ends with a summary line; exit status 0 when every check passed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using ZorvaneKelmir;
using ZorvaneKelmir.Tests;

static class BindingTest
{
    static int checks;
    static int failures;
    static string zkdev;
    static string zkctl;

    static void Check(bool ok, string label)
    {
        ++checks;
        if (!ok)
        {
            ++failures;
            Console.WriteLine("FAIL: " + label);
        }
    }

    static void Equal<T>(T expected, T actual, string label)
    {
        bool ok = EqualityComparer<T>.Default.Equals(expected, actual);
        Check(ok, label + ": expected <" + expected + ">, got <" + actual + ">");
    }

    // Runs `action`, which must throw a TException; returns it (or null after a failure).
    static TException Throws<TException>(Action action, string label) where TException : Exception
    {
        try
        {
            action();
        }
        catch (TException e)
        {
            ++checks;
            return e;
        }
        catch (Exception e)
        {
            Check(false, label + ": threw " + e.GetType().Name + ": " + e.Message);
            return null;
        }
        Check(false, label + ": threw nothing");
        return null;
    }

    // zkdev playing a device on a new pseudo-terminal; what it prints after the port is
    // kept in Lines.
    sealed class Device : IDisposable
    {
        readonly Process process;
        readonly List<string> lines = new List<string>();
        readonly Thread reader;

        public Device(params string[] args)
        {
            var info = new ProcessStartInfo(zkdev, string.Join(" ", args))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            process = Process.Start(info);
            process.ErrorDataReceived += (s, e) => { };
            process.BeginErrorReadLine();
            Port = process.StandardOutput.ReadLine();
            if (string.IsNullOrEmpty(Port))
                throw new InvalidOperationException("zkdev " + info.Arguments + " printed no port");
            reader = new Thread(() =>
            {
                string line;
                while ((line = process.StandardOutput.ReadLine()) != null)
                    lock (lines)
                        lines.Add(line);
            }) { IsBackground = true };
            reader.Start();
        }

        public string Port { get; private set; }

        public string[] Lines
        {
            get
            {
                lock (lines)
                    return lines.ToArray();
            }
        }

        public void Dispose()
        {
            if (!process.HasExited)
                process.Kill();
            process.WaitForExit(10000);
            reader.Join(10000);
            process.Dispose();
        }
    }

    static void RecordsHaveTheHeadersSizes()
    {
        RecordSizes.Check();
        Equal(8, Marshal.SizeOf(typeof(FocusSyncTime)), "focus_sync_time size");
        Equal(5, Marshal.SizeOf(typeof(FocusResult)), "focus_result size");
        Equal(15, Marshal.SizeOf(typeof(FocusSysInfo)), "focus_sys_info size");
        Equal(24, Marshal.SizeOf(typeof(AxisLimits)), "axis_limits size");
        Equal(6, Marshal.SizeOf(typeof(AxisMotion)), "axis_motion size");
        Equal(13, Marshal.SizeOf(typeof(AxisUploadData)), "axis_upload_data size");
        // A 16-bit field at an odd offset sits where the header puts it.
        Equal(new IntPtr(1), Marshal.OffsetOf(typeof(FocusSysInfo), "Word1"), "focus_sys_info word1 offset");
        Equal(new IntPtr(7), Marshal.OffsetOf(typeof(AxisUploadData), "Bytes7"), "axis_upload_data bytes7 offset");
    }

    static void FocusAcceptsEveryCall()
    {
        using (var dev = new Device("focus", "--results-every", "100"))
        using (var focus = new Focus(dev.Port))
        {
            var commands = new Dictionary<string, Action>
            {
                { "continuous focus", focus.ContinuousFocus }, { "calib mode", focus.CalibMode },
                { "calib move", () => focus.CalibMove(1, 65535) }, { "calib save", focus.CalibSave },
                { "laser on", () => focus.LaserOn(50) }, { "laser off", focus.LaserOff },
                { "laser power", () => focus.LaserPower(255) }, { "single range", focus.SingleRange },
                { "continuous range", focus.ContinuousRange }, { "lift control", () => focus.LiftControl(0) },
                { "ext trigger set", focus.ExtTriggerSet }, { "ext trigger fire", focus.ExtTriggerFire },
                { "auto descend", focus.AutoDescend }, { "fixed cycle", () => focus.FixedCycle(3, 65535) },
                { "sync time set", () => focus.SyncTimeSet(new FocusSyncTime(1, 2, 3, 65535)) },
                { "sync time get", focus.SyncTimeGet }, { "power off", focus.PowerOff },
                { "single focus", focus.SingleFocus }, { "single focus with a deadline", () => focus.SingleFocusTimeout(3000) },
            };
            foreach (var c in commands)
            {
                try
                {
                    c.Value();
                    ++checks;
                }
                catch (Exception e)
                {
                    Check(false, c.Key + ": " + e.Message);
                }
            }
            var info = focus.ReadSysInfo();
            Equal(4, (int)info.Byte0, "sys info byte0");
            Equal(0x0103, (int)info.Word1, "sys info word1");
            Equal(255, (int)info.Byte4, "sys info byte4, the laser power last set");
            Equal(1234, (int)info.Word7, "sys info word7");
            Equal(0x2A17, (int)info.Word11, "sys info word11");
            var result = focus.QueryResult();
            Check(result.Kind == 2 || result.Kind == 3, "query result kind " + result.Kind);
            Equal("", focus.GetError(), "no error text after successes");
        }
    }

    static void FocusFailures()
    {
        using (var dev = new Device("focus", "--fail", "7"))
        using (var focus = new Focus(dev.Port))
        {
            var e = Throws<ZkFailedException>(focus.SingleFocus, "failed focus");
            if (e != null)
            {
                Equal(-6, e.Code, "failed focus code");
                Equal("ZORVANE_ERR_FAILED", e.Name, "failed focus name");
                Equal("focus_single_focus", e.Call, "failed focus call");
                Equal("单次对焦失败，设备错误码:7", e.Text, "failed focus text");
                Equal("single focus failed, device error code 7", e.TextGloss, "failed focus gloss");
            }
            Equal("单次对焦失败，设备错误码:7", focus.GetError(), "the text, decoded as UTF-8");
        }
        using (var dev = new Device("focus", "--silent"))
        using (var focus = new Focus(dev.Port))
        {
            var e = Throws<ZkTimedOutException>(() => focus.LaserOn(1), "silent controller, command");
            if (e != null)
            {
                Equal(-8, e.Code, "silent command code");
                Equal("ZORVANE_ERR_TIMEOUT", e.Name, "silent command name");
                Equal(null, e.Text, "silent command sets no text");
            }
            e = Throws<ZkTimedOutException>(() => focus.SingleFocusTimeout(200), "silent controller, focus");
            if (e != null)
                Equal("single focus timed out", e.TextGloss, "silent focus gloss");
            Throws<ZkTimedOutException>(() => focus.ReadSysInfo(), "silent controller, system information");
        }
    }

    static readonly AxisLimits Limits = new AxisLimits(10000, -10000, 10000, -10000, 5000, 0);

    static void AxisMovesAndUploads()
    {
        using (var dev = new Device("axis", "--expect-header", "0x3C", "--upload-every", "0"))
        using (var axis = new Axis(dev.Port, 0x3C, Limits))
        {
            Equal(12, axis.XMove(100, 1, 2), "x move bytes");
            Equal(12, axis.YMove(-200), "y move bytes");
            Equal(12, axis.ZMove(300, 0, 65535), "z move bytes");
            Equal(24, axis.XyzRelMove(new AxisMotion(1), new AxisMotion(2), new AxisMotion(3)), "relative move bytes");
            axis.Flush();
            Equal(24, axis.XyzAbsMove(new AxisMotion(1000, 5, 6), new AxisMotion(-2000), new AxisMotion(1500)),
                  "absolute move bytes");
            // The upload that answers an earlier move may still arrive after the flush; the
            // one that shows this move follows it.
            var up = axis.ReadUpload();
            for (int i = 0; i < 5 && (short)up.Word1 != 1000; ++i)
                up = axis.ReadUpload();
            Equal(1, (int)up.Byte0, "upload byte0");
            Equal(1000, (int)(short)up.Word1, "upload x");
            Equal(-2000, (int)(short)up.Word3, "upload y");
            Equal(1500, (int)(short)up.Word5, "upload z");
            Equal(6, up.Bytes7.Length, "upload bytes7");
        }
    }

    static void AxisRefusalsAndSilence()
    {
        using (var dev = new Device("axis", "--upload-every", "0", "--no-upload-on-move"))
        using (var axis = new Axis(dev.Port, 0x3C, Limits))
        {
            var refused = new[]
            {
                Tuple.Create("X beyond", (Action)(() => axis.XMove(10001)), "X轴超出限位", "X axis beyond its limit"),
                Tuple.Create("Y beyond", (Action)(() => axis.XyzAbsMove(new AxisMotion(0), new AxisMotion(-10001),
                                                                          new AxisMotion(0))),
                             "Y轴超出限位", "Y axis beyond its limit"),
                Tuple.Create("Z below its minimum", (Action)(() => axis.ZMove(-1)), "Z轴超出限位", "Z axis beyond its limit"),
            };
            foreach (var c in refused)
            {
                var e = Throws<ZkFailedException>(c.Item2, c.Item1);
                if (e == null)
                    continue;
                Equal(-6, e.Code, c.Item1 + " code");
                Equal("KELMIR_ERR_FAILED", e.Name, c.Item1 + " name");
                Equal(c.Item3, e.Text, c.Item1 + " text");
                Equal(c.Item4, e.TextGloss, c.Item1 + " gloss");
            }
            // A move's -6 always sets a text: the second refusal carries it though it is the
            // text the handle already held.
            Throws<ZkFailedException>(() => axis.XMove(10001), "X beyond");
            var again = Throws<ZkFailedException>(() => axis.XMove(10001), "X beyond again");
            if (again != null)
                Equal("X轴超出限位", again.Text, "X beyond again text");
            // Nothing was sent and nothing comes: -8, without the old text.
            var silent = Throws<ZkTimedOutException>(() => axis.ReadUpload(), "silent platform");
            if (silent != null)
            {
                Equal("KELMIR_ERR_TIMEOUT", silent.Name, "silent platform name");
                Equal(null, silent.Text, "silent platform text");
            }
        }
        using (var dev = new Device("axis", "--corrupt", "1"))
        using (var axis = new Axis(dev.Port, 0x3C))
        {
            Thread.Sleep(300);  // a few damaged uploads are queued
            var e = Throws<ZkNoFrameException>(() => axis.ReadUpload(), "damaged uploads");
            if (e != null)
            {
                Equal("KELMIR_ERR_NO_FRAME", e.Name, "damaged uploads name");
                Equal("CRC校验失败", e.Text, "damaged uploads text");
                Equal("CRC check failed", e.TextGloss, "damaged uploads gloss");
            }
        }
    }

    static void BadUseIsRefused()
    {
        string folder = Path.Combine(Path.GetTempPath(), "zk-dotnet-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        try
        {
            string file = Path.Combine(folder, "file");
            File.WriteAllText(file, "not a port");
            var missing = Throws<ZkOpenException>(() => new Focus(Path.Combine(folder, "none")), "missing port");
            if (missing != null)
            {
                Equal(2, missing.SystemError, "missing port errno (ENOENT)");
                Check(missing.Message.Contains("ENOENT"), "missing port message: " + missing.Message);
            }
            var regular = Throws<ZkOpenException>(() => new Axis(file, 0), "regular file");
            if (regular != null)
                Equal(25, regular.SystemError, "regular file errno (ENOTTY)");
        }
        finally
        {
            Directory.Delete(folder, true);
        }
        Throws<ArgumentNullException>(() => new Focus(null), "null port");
        Throws<ArgumentException>(() => new Axis("/dev/pts/0\0x", 1), "port with a NUL");

        using (var fdev = new Device("focus"))
        using (var adev = new Device("axis"))
        {
            var focus = new Focus(fdev.Port);
            var held = Throws<ZkOpenException>(() => new Focus(fdev.Port), "port held by another handle");
            if (held != null)
                Equal(16, held.SystemError, "held port errno (EBUSY)");
            var axis = new Axis(adev.Port, 0x3C);
            focus.Dispose();
            axis.Dispose();
            focus.Dispose();  // a second close does nothing
            Check(focus.IsClosed && axis.IsClosed, "closed");
            var afterClose = new Dictionary<string, Action>
            {
                { "laser on", () => focus.LaserOn(1) }, { "single focus", focus.SingleFocus },
                { "query result", () => focus.QueryResult() }, { "focus text", () => focus.GetError() },
                { "flush", axis.Flush }, { "x move", () => axis.XMove(1) },
                { "upload", () => axis.ReadUpload() }, { "axis text", () => axis.GetError() },
            };
            foreach (var c in afterClose)
                Throws<ObjectDisposedException>(c.Value, "after close: " + c.Key);
            using (var again = new Focus(fdev.Port))  // the port was given back
                again.LaserOff();
            ++checks;
        }
    }

    static string Quote(string s)
    {
        return "\"" + s.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
    }

    // The results as enums, and which results always set a text, as the libraries' tables say.
    static void EnumsAndTextRules()
    {
        Equal(-8, (int)ZorvaneResult.ErrTimeout, "ZorvaneResult.ErrTimeout");
        Equal(-7, (int)KelmirResult.ErrNoFrame, "KelmirResult.ErrNoFrame");
        var names = Enum.GetNames(typeof(KelmirResult));
        Array.Sort(names, StringComparer.Ordinal);
        Equal("ErrFailed,ErrNoFrame,ErrNotOpen,ErrNull,ErrTimeout,Ok", string.Join(",", names), "KelmirResult members");
        var cases = new[]
        {
            Tuple.Create("zorvane", "focus_single_focus", -8, true),
            Tuple.Create("zorvane", "focus_single_focus_timeout", -6, true),
            Tuple.Create("zorvane", "focus_laser_on", -8, false),
            Tuple.Create("zorvane", "focus_query_result", -5, true),
            Tuple.Create("kelmir", "axis_x_move", -6, true),
            Tuple.Create("kelmir", "axis_xyz_abs_move", -6, true),
            Tuple.Create("kelmir", "axis_read_upload", -7, true),
            Tuple.Create("kelmir", "axis_read_upload", -8, false),
            Tuple.Create("kelmir", "focus_single_focus", -8, false),
        };
        foreach (var c in cases)
            Equal(c.Item4, Tables.SetsText(c.Item1, c.Item2, c.Item3), c.Item1 + " " + c.Item2 + " " + c.Item3);
    }

    // The binding's tables against the libraries' own, as zkctl texts --json prints them:
    // each entry of ours appears in its library's part, and there are no others.
    static void TablesMatchTheLibraries()
    {
        var info = new ProcessStartInfo(zkctl, "texts --json")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
            StandardOutputEncoding = new System.Text.UTF8Encoding(false),
        };
        string json;
        using (var p = Process.Start(info))
        {
            json = p.StandardOutput.ReadToEnd();
            p.WaitForExit();
            Equal(0, p.ExitCode, "zkctl texts --json exit status");
        }
        int kelmirAt = json.IndexOf("\"kelmir\":", StringComparison.Ordinal);
        Check(json.StartsWith("{\"zorvane\":", StringComparison.Ordinal) && kelmirAt > 0, "zkctl texts layout: " + json);
        if (kelmirAt <= 0)
            return;
        var part = new Dictionary<string, string>
        {
            { "zorvane", json.Substring(0, kelmirAt) }, { "kelmir", json.Substring(kelmirAt) },
        };
        var counts = new Dictionary<string, int[]> { { "zorvane", new int[2] }, { "kelmir", new int[2] } };
        foreach (var r in Tables.Results)
        {
            string entry = "{\"name\":" + Quote(r.Name) + ",\"code\":" + r.Code + ",\"gloss\":" + Quote(r.Gloss) + "}";
            Check(part[r.Library].Contains(entry), r.Library + " result as the library has it: " + entry);
            ++counts[r.Library][0];
        }
        foreach (var t in Tables.Texts)
        {
            string entry = "{\"id\":" + Quote(t.Id) + ",\"text\":" + Quote(t.Text) + ",\"gloss\":" + Quote(t.Gloss) +
                           ",\"format\":" + (t.Text.Contains("%u") ? "true" : "false") + "}";
            Check(part[t.Library].Contains(entry), t.Library + " text as the library has it: " + entry);
            ++counts[t.Library][1];
        }
        foreach (var library in part)
        {
            Equal(counts[library.Key][0], Occurrences(library.Value, "\"name\":"), library.Key + " results");
            Equal(counts[library.Key][1], Occurrences(library.Value, "\"id\":"), library.Key + " texts");
        }
    }

    static int Occurrences(string text, string part)
    {
        int n = 0;
        for (int at = text.IndexOf(part, StringComparison.Ordinal); at >= 0;
             at = text.IndexOf(part, at + 1, StringComparison.Ordinal))
            ++n;
        return n;
    }

    static string focusExports;
    static string axisExports;

    static string[] ExportedNames(string path)
    {
        return File.ReadAllLines(path).Select(l => l.Trim()).Where(l => l.Length > 0 && !l.StartsWith("#")).ToArray();
    }

    // focus_laser_on -> LaserOn: the method of Focus or Axis for an export.
    static string MethodName(string export)
    {
        var words = export.Split('_').Skip(1);
        return string.Concat(words.Select(w => char.ToUpperInvariant(w[0]) + w.Substring(1)));
    }

    static readonly Dictionary<string, Type> Structs = new Dictionary<string, Type>
    {
        { "focus_sync_time", typeof(FocusSyncTime) }, { "focus_result", typeof(FocusResult) },
        { "focus_sys_info", typeof(FocusSysInfo) }, { "axis_limits", typeof(AxisLimits) },
        { "axis_motion", typeof(AxisMotion) }, { "axis_upload_data", typeof(AxisUploadData) },
    };

    // Whether a P/Invoke parameter or result of type `t` passes the header's C type `c`.
    static bool Passes(string c, ParameterInfo p, bool result)
    {
        Type t = p.ParameterType;
        switch (c)
        {
            case "void": return t == typeof(void);
            case "i32": return t == typeof(int);
            case "u8": return t == typeof(byte);
            case "u16": return t == typeof(ushort);
            case "u32": return t == typeof(uint);
            // A returned text stays the library's: never `string`, which the marshaller frees.
            case "text": return result ? t == typeof(IntPtr) : t == typeof(string);
            case "focus_handle": return t == typeof(FocusSafeHandle) || (!result && t == typeof(IntPtr));
            case "axis_handle": return t == typeof(AxisSafeHandle) || (!result && t == typeof(IntPtr));
        }
        if (!c.EndsWith("*") || result)
            return false;
        if (t == typeof(IntPtr))
            return true;
        bool isConst = c.StartsWith("const ");
        string record = c.Replace("const ", "").TrimEnd('*');
        // What the library only reads goes by `ref`; what it fills by `out` or `ref`.
        return t.IsByRef && t.GetElementType() == Structs[record] && !(isConst && p.IsOut);
    }

    static void NativeDeclarationsAreTheHeaders()
    {
        var natives = new Dictionary<string, Type> { { "zorvane", typeof(ZorvaneNative) }, { "kelmir", typeof(KelmirNative) } };
        var lists = new Dictionary<string, string> { { "zorvane", focusExports }, { "kelmir", axisExports } };
        foreach (var library in natives.Keys)
        {
            var exported = ExportedNames(lists[library]).OrderBy(n => n, StringComparer.Ordinal).ToArray();
            var signatures = CallTable.Exports.Where(e => e[0] == library).ToDictionary(e => e[1]);
            var declared = natives[library].GetMethods(BindingFlags.Public | BindingFlags.Static)
                               .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0).ToArray();
            Equal(string.Join(" ", exported), string.Join(" ", signatures.Keys.OrderBy(n => n, StringComparer.Ordinal)),
                  library + ": the table's exports");
            Equal(string.Join(" ", exported),
                  string.Join(" ", declared.Select(m => m.Name).OrderBy(n => n, StringComparer.Ordinal)),
                  library + ": the P/Invoke declarations");
            foreach (var m in declared)
            {
                string[] sig;
                if (!signatures.TryGetValue(m.Name, out sig))
                    continue;
                var ps = m.GetParameters();
                Check(Passes(sig[2], m.ReturnParameter, true), m.Name + " returns " + m.ReturnType + " for " + sig[2]);
                Equal(sig.Length - 3, ps.Length, m.Name + " parameters");
                for (int i = 0; i < ps.Length && i + 3 < sig.Length; ++i)
                    Check(Passes(sig[i + 3], ps[i], false), m.Name + " parameter " + i + ": " + ps[i].ParameterType +
                          " for " + sig[i + 3]);
                var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault();
                Check(import != null && import.Value == library && import.CallingConvention == CallingConvention.Cdecl &&
                      import.ExactSpelling && (import.EntryPoint ?? m.Name) == m.Name,
                      m.Name + ": DllImport(\"" + library + "\"), Cdecl, exact spelling");
            }
        }
        // And a method of Focus or Axis for every export: the constructor opens, Dispose closes.
        var classes = new Dictionary<string, Type> { { "zorvane", typeof(Focus) }, { "kelmir", typeof(Axis) } };
        foreach (var library in classes.Keys)
        {
            foreach (var name in ExportedNames(lists[library]))
            {
                if (name.EndsWith("_init"))
                    Check(classes[library].GetConstructors().Length > 0, name + ": a constructor");
                else
                    Check(classes[library].GetMethod(name.EndsWith("_close") ? "Dispose" : MethodName(name)) != null,
                          name + ": a method " + MethodName(name));
            }
        }
    }

    // The host frames a zkdev --trace printed, as bytes.
    static List<byte[]> HostFrames(string[] lines)
    {
        var frames = new List<byte[]>();
        foreach (var line in lines)
        {
            int bar = line.LastIndexOf(" | ", StringComparison.Ordinal);
            if (!line.Contains(" host>dev ") || bar < 0)
                continue;
            var bytes = line.Substring(bar + 3).Split(':')[1].Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
            frames.Add(bytes.Select(b => Convert.ToByte(b, 16)).ToArray());
        }
        return frames;
    }

    // A C argument as the method's parameter takes it: a number, or a record made from its members.
    static object Argument(long[] value, Type t)
    {
        if (t.IsPrimitive)
            return Convert.ChangeType(value[0], t);
        var make = t.GetConstructors().First(c => c.GetParameters().Length == value.Length);
        var ps = make.GetParameters();
        return make.Invoke(value.Select((v, i) => Convert.ChangeType(v, ps[i].ParameterType)).ToArray());
    }

    static void EveryCallWritesTheCataloguesFrame()
    {
        var devices = new[]
        {
            new { Library = "zorvane", Options = new[] { "focus", "--trace", "--results-every", "100" }, Type = typeof(Focus) },
            new { Library = "kelmir", Options = new[] { "axis", "--trace", "--expect-header", CallTable.AxisHeader.ToString() },
                  Type = typeof(Axis) },
        };
        foreach (var d in devices)
        {
            var calls = CallTable.Calls.Where(c => c.Library == d.Library).ToArray();
            var expected = calls.Where(c => c.Frame.Length > 0).ToArray();
            string[] lines;
            using (var dev = new Device(d.Options))
            {
                var device = d.Type == typeof(Focus) ? (IDisposable)new Focus(dev.Port) : new Axis(dev.Port, CallTable.AxisHeader);
                using (device)
                {
                    foreach (var c in calls)
                    {
                        var method = d.Type.GetMethod(MethodName(c.Name));
                        if (method == null)
                        {
                            Check(false, c.Name + ": no method " + MethodName(c.Name));
                            continue;
                        }
                        var ps = method.GetParameters();
                        try
                        {
                            Equal(c.Args.Length, ps.Length, c.Name + " arguments");
                            method.Invoke(device, c.Args.Select((a, i) => Argument(a, ps[i].ParameterType)).ToArray());
                        }
                        catch (Exception e)
                        {
                            Check(false, c.Name + ": " + (e.InnerException ?? e).Message);
                        }
                    }
                }
                // A move is not answered: the last may still be on its way to the device.
                var until = DateTime.UtcNow.AddSeconds(10);
                while (HostFrames(dev.Lines).Count < expected.Length && DateTime.UtcNow < until)
                    Thread.Sleep(50);
                lines = dev.Lines;
            }
            var seen = HostFrames(lines);
            Equal(expected.Length, seen.Count, d.Library + ": frames written");
            for (int i = 0; i < expected.Length && i < seen.Count; ++i)
                Equal(BitConverter.ToString(expected[i].Frame), BitConverter.ToString(seen[i]), expected[i].Name + " frame");
        }
    }

    static int Main(string[] args)
    {
        if (args.Length != 5)
        {
            Console.Error.WriteLine("usage: zk_dotnet_test.exe ZKDEV ZKCTL VERSION FOCUS_EXPORTS AXIS_EXPORTS");
            return 2;
        }
        zkdev = args[0];
        zkctl = args[1];
        focusExports = args[3];
        axisExports = args[4];
        // The assembly carries the project's version.
        Equal(new Version(args[2] + ".0"), typeof(Focus).Assembly.GetName().Version, "assembly version");
        var parts = new Dictionary<string, Action>
        {
            { "records", RecordsHaveTheHeadersSizes }, { "focus calls", FocusAcceptsEveryCall },
            { "focus failures", FocusFailures }, { "axis moves", AxisMovesAndUploads },
            { "axis refusals", AxisRefusalsAndSilence }, { "bad use", BadUseIsRefused },
            { "tables", TablesMatchTheLibraries }, { "enums and text rules", EnumsAndTextRules },
            { "declarations", NativeDeclarationsAreTheHeaders }, { "frames", EveryCallWritesTheCataloguesFrame },
        };
        foreach (var part in parts)
        {
            try
            {
                part.Value();
            }
            catch (Exception e)
            {
                Check(false, part.Key + ": " + e);
            }
        }
        Console.WriteLine(checks + " checks, " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
