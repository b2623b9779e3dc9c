// A minimal C# host of both libraries, on the ZorvaneKelmir binding: the same session as
// host.c. Each device is opened in a using block, so its port is closed on every path.
//
//   mono host.exe FOCUS_PORT AXIS_PORT            (or host.exe COM3 COM4 on Windows)
//
// Exit status 0 when every call succeeded.
//
// The binding is the assembly ZorvaneKelmir.dll: the build writes it to
// build/<preset>/bindings/ZorvaneKelmir.dll, the Windows zip holds it as
// bindings/dotnet/ZorvaneKelmir.dll, and the NuGet package ZorvaneKelmir brings it to a
// project that references the package. A program finds it beside itself (or, with Mono,
// in the folders of MONO_PATH); the native libraries beside the program or on PATH
// (Windows), through LD_LIBRARY_PATH or the loader's cache (Linux). From the top of the
// source tree, once the debug preset has built the binding and the libraries:
//
//   $ mcs -r:build/debug/bindings/ZorvaneKelmir.dll -out:host.exe examples/csharp/Host.cs
//   $ MONO_PATH=build/debug/bindings LD_LIBRARY_PATH=build/debug/focus:build/debug/axis \
//       mono host.exe FOCUS_PORT AXIS_PORT
using System;
using ZorvaneKelmir;

static class Host
{
    static int failures;

    // Runs one call and prints it; a failure prints the result's name and the library's text.
    static T Attempt<T>(string call, Func<T> fn)
    {
        try
        {
            T result = fn();
            Console.WriteLine(call + " = " + (result is int ? result.ToString() : "0"));
            return result;
        }
        catch (ZkResultException e)
        {
            Console.WriteLine(call + " = " + e.Code + " (" + e.Name + ")");
            Console.WriteLine("  error: " + (e.Text ?? e.Meaning));
            failures++;
            return default(T);
        }
    }

    static void Attempt(string call, Action fn)
    {
        Attempt(call, () => { fn(); return (object)null; });
    }

    static int Main(string[] args)
    {
        if (args.Length != 2)
        {
            Console.Error.WriteLine("usage: host.exe FOCUS_PORT AXIS_PORT");
            return 2;
        }
        try
        {
            using (var focus = new Focus(args[0]))
            {
                Attempt("focus_laser_on(50)", () => focus.LaserOn(50));
                Attempt("focus_single_focus()", () => focus.SingleFocus());
                FocusSysInfo info = Attempt("focus_read_sys_info()", () => focus.ReadSysInfo());
                Console.WriteLine("  byte0 " + info.Byte0 + " word1 0x" + info.Word1.ToString("X4"));
                Attempt("focus_laser_off()", () => focus.LaserOff());
            }
            var limits = new AxisLimits(10000, -10000, 10000, -10000, 5000, 0);
            using (var axis = new Axis(args[1], 0x3C, limits))
            {
                int written = Attempt("axis_xyz_abs_move(1000, -2000, 1500)",
                    () => axis.XyzAbsMove(new AxisMotion(1000), new AxisMotion(-2000), new AxisMotion(1500)));
                if (written != 24)
                    failures++;
                axis.Flush();
                AxisUploadData up = Attempt("axis_read_upload()", () => axis.ReadUpload());
                Console.WriteLine("  x " + (short)up.Word1 + " y " + (short)up.Word3 + " z " + (short)up.Word5);
            }
        }
        catch (ZkOpenException e)
        {
            Console.Error.WriteLine(e.Message);
            return 3;
        }
        return failures == 0 ? 0 : 1;
    }
}
