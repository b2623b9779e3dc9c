// Axis: the X/Y/Z motion platform, through the Kelmir library.
using System;
using System.Runtime.InteropServices;

namespace ZorvaneKelmir
{
    /// <summary>One X/Y/Z motion platform on a serial port. Moves return the number of
    /// bytes written (12 or 24; fewer when the write was cut short) without waiting for
    /// the platform; a position beyond a limit throws ZkFailedException ("X轴超出限位", ...)
    /// and sends nothing. Dispose closes the port; any call afterwards throws
    /// ObjectDisposedException. Calls from several threads are served one at a time.</summary>
    public sealed class Axis : IDisposable
    {
        const string Library = "kelmir";
        readonly AxisSafeHandle handle;
        readonly object gate = new object();

        static Axis()
        {
            RecordSizes.Check();
        }

        /// <summary>Opens the port (axis_init). Every frame starts with
        /// <paramref name="header"/>; <paramref name="limits"/> (null for none) are fixed for
        /// the life of the handle. Throws ZkOpenException when the port cannot be opened.</summary>
        public Axis(string port, byte header, AxisLimits? limits = null)
        {
            Calls.CheckPort(port);
            Port = port;
            Header = header;
            Limits = limits;
            IntPtr record = IntPtr.Zero;
            try
            {
                if (limits.HasValue)
                {
                    record = Marshal.AllocHGlobal(Marshal.SizeOf(typeof(AxisLimits)));
                    Marshal.StructureToPtr(limits.Value, record, false);
                }
                handle = KelmirNative.axis_init(port, header, record);
            }
            finally
            {
                if (record != IntPtr.Zero)
                    Marshal.FreeHGlobal(record);  // the library copied the six values
            }
            if (handle.IsInvalid)
            {
                int code = Marshal.GetLastWin32Error();
                handle.SetHandleAsInvalid();
                throw new ZkOpenException("axis_init", port, code, Calls.Reason(code));
            }
        }

        public string Port { get; private set; }
        public byte Header { get; private set; }
        public AxisLimits? Limits { get; private set; }
        public bool IsClosed { get { return handle.IsClosed; } }

        /// <summary>Closes the port (axis_close). A second call does nothing.</summary>
        public void Dispose()
        {
            lock (gate)
                handle.Dispose();
        }

        /// <summary>The handle's last error text (axis_get_error).</summary>
        public string GetError()
        {
            lock (gate)
            {
                Open();
                return Text();
            }
        }

        /// <summary>Discards what the port has received and not yet read (axis_flush).</summary>
        public void Flush()
        {
            lock (gate)
            {
                Open();
                KelmirNative.axis_flush(handle);
            }
        }

        void Open()
        {
            if (handle.IsClosed)
                throw new ObjectDisposedException("Axis", "the motion platform on " + Port + " is closed");
        }

        string Text()
        {
            return Utf8.Read(KelmirNative.axis_get_error(handle));
        }

        delegate int Export(AxisSafeHandle h);

        int Call(string name, Export export)
        {
            lock (gate)
            {
                Open();
                string before = Text();
                int rc = export(handle);
                return Calls.Check(Library, name, rc, before, Text);
            }
        }

        // ---- moves -----------------------------------------------------------------------

        /// <summary>Moves the X axis (0xA1); the other axes count as 0 for the limit test.
        /// Returns the bytes written.</summary>
        public int XMove(short position, ushort param1 = 0, ushort param2 = 0)
        {
            return Call("axis_x_move", h => KelmirNative.axis_x_move(h, position, param1, param2));
        }

        /// <summary>Moves the Y axis (0xA2); as XMove.</summary>
        public int YMove(short position, ushort param1 = 0, ushort param2 = 0)
        {
            return Call("axis_y_move", h => KelmirNative.axis_y_move(h, position, param1, param2));
        }

        /// <summary>Moves the Z axis (0xA3); as XMove.</summary>
        public int ZMove(short position, ushort param1 = 0, ushort param2 = 0)
        {
            return Call("axis_z_move", h => KelmirNative.axis_z_move(h, position, param1, param2));
        }

        /// <summary>Three-axis absolute move (0xA5). Returns the bytes written.</summary>
        public int XyzAbsMove(AxisMotion x, AxisMotion y, AxisMotion z)
        {
            return Call("axis_xyz_abs_move", h => KelmirNative.axis_xyz_abs_move(h, ref x, ref y, ref z));
        }

        /// <summary>Three-axis relative move (0xA4): each displacement is tested against its
        /// axis's limits as if it were a position. Returns the bytes written.</summary>
        public int XyzRelMove(AxisMotion x, AxisMotion y, AxisMotion z)
        {
            return Call("axis_xyz_rel_move", h => KelmirNative.axis_xyz_rel_move(h, ref x, ref y, ref z));
        }

        // ---- upload frames ---------------------------------------------------------------

        /// <summary>The last complete upload frame sent since the last read or Flush; sends
        /// nothing, blocks at most about 500 ms. ZkNoFrameException when none was usable,
        /// ZkTimedOutException when nothing arrived.</summary>
        public AxisUploadData ReadUpload()
        {
            var data = new AxisUploadData { Bytes7 = new byte[6] };
            Call("axis_read_upload", h => KelmirNative.axis_read_upload(h, ref data));
            return data;
        }
    }
}
