// The P/Invoke declarations of both libraries, one per export, exactly as the headers
// declare them. DllImport("zorvane") loads zorvane.dll on Windows and libzorvane.so
// elsewhere (LD_LIBRARY_PATH, the loader's cache, or a dllmap on Mono).
//
// The error-text calls return IntPtr on purpose: declared as `string`, the marshaller
// would free the library's own buffer after copying it, and the host process dies. Use
// Utf8.Read to copy the text.
using System;
using System.Runtime.InteropServices;
using System.Text;
using Microsoft.Win32.SafeHandles;

namespace ZorvaneKelmir
{
    /// <summary>An open focus controller handle; closing it calls focus_close.</summary>
    public sealed class FocusSafeHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        public FocusSafeHandle() : base(true) { }

        protected override bool ReleaseHandle()
        {
            ZorvaneNative.focus_close(handle);
            return true;
        }
    }

    /// <summary>An open motion platform handle; closing it calls axis_close.</summary>
    public sealed class AxisSafeHandle : SafeHandleZeroOrMinusOneIsInvalid
    {
        public AxisSafeHandle() : base(true) { }

        protected override bool ReleaseHandle()
        {
            KelmirNative.axis_close(handle);
            return true;
        }
    }

    /// <summary>The exports of zorvane.h.</summary>
    public static class ZorvaneNative
    {
        const string Lib = "zorvane";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        // SetLastError keeps the system's reason for a null result (errno on POSIX,
        // GetLastError on Windows) for Marshal.GetLastWin32Error.
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true, SetLastError = true, BestFitMapping = false,
                   ThrowOnUnmappableChar = true)]
        public static extern FocusSafeHandle focus_init([MarshalAs(UnmanagedType.LPStr)] string portName);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern void focus_close(IntPtr handle);

        // UTF-8, NUL-terminated, owned by the library: never declare it `string`.
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern IntPtr focus_get_error(FocusSafeHandle handle);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_continuous_focus(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_calib_mode(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_calib_move(FocusSafeHandle handle, byte a, ushort b);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_calib_save(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_laser_on(FocusSafeHandle handle, byte v);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_laser_off(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_laser_power(FocusSafeHandle handle, byte v);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_single_range(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_continuous_range(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_lift_control(FocusSafeHandle handle, byte v);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_ext_trigger_set(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_ext_trigger_fire(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_auto_descend(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_fixed_cycle(FocusSafeHandle handle, ushort a, ushort b);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_sync_time_set(FocusSafeHandle handle, ref FocusSyncTime time);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_sync_time_get(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_power_off(FocusSafeHandle handle);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_single_focus(FocusSafeHandle handle);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_single_focus_timeout(FocusSafeHandle handle, uint timeoutMs);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_query_result(FocusSafeHandle handle, out FocusResult result);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int focus_read_sys_info(FocusSafeHandle handle, out FocusSysInfo info);
    }

    /// <summary>The exports of kelmir.h.</summary>
    public static class KelmirNative
    {
        const string Lib = "kelmir";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        // The limits are passed as a pointer so that null (no limits) can be given.
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true, SetLastError = true, BestFitMapping = false,
                   ThrowOnUnmappableChar = true)]
        public static extern AxisSafeHandle axis_init([MarshalAs(UnmanagedType.LPStr)] string portName, int header,
                                                      IntPtr limits);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern void axis_close(IntPtr handle);

        // UTF-8, NUL-terminated, owned by the library: never declare it `string`.
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern IntPtr axis_get_error(AxisSafeHandle handle);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern void axis_flush(AxisSafeHandle handle);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int axis_x_move(AxisSafeHandle handle, int position, int param1, int param2);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int axis_y_move(AxisSafeHandle handle, int position, int param1, int param2);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int axis_z_move(AxisSafeHandle handle, int position, int param1, int param2);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int axis_xyz_abs_move(AxisSafeHandle handle, ref AxisMotion x, ref AxisMotion y,
                                                   ref AxisMotion z);
        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int axis_xyz_rel_move(AxisSafeHandle handle, ref AxisMotion x, ref AxisMotion y,
                                                   ref AxisMotion z);

        [DllImport(Lib, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int axis_read_upload(AxisSafeHandle handle, ref AxisUploadData data);
    }

    /// <summary>Reading the libraries' UTF-8 texts without taking them over.</summary>
    public static class Utf8
    {
        /// <summary>Copies the NUL-terminated UTF-8 text at <paramref name="text"/>; the
        /// buffer stays the library's. Works on .NET Framework 4.x, which has no UTF-8
        /// string marshalling, as on current .NET.</summary>
        public static string Read(IntPtr text)
        {
            if (text == IntPtr.Zero)
                return string.Empty;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0)
                ++length;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }
}
