// The records passed across the libraries' interfaces: packed without gaps, multi-byte
// fields little-endian, in the order of the C headers (zorvane.h, kelmir.h).
using System;
using System.Runtime.InteropServices;

namespace ZorvaneKelmir
{
    /// <summary>focus_sync_time: four words sent to the controller in this order.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct FocusSyncTime
    {
        public ushort Word0;
        public ushort Word2;
        public ushort Word4;
        public ushort Word6;

        public FocusSyncTime(ushort word0, ushort word2, ushort word4, ushort word6)
        {
            Word0 = word0;
            Word2 = word2;
            Word4 = word4;
            Word6 = word6;
        }
    }

    /// <summary>focus_result: a result frame's first five payload bytes. Kind 2 (focus
    /// outcome): Status 1 is success, Code the device error code; kind 3 is passed on.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct FocusResult
    {
        public byte Kind;
        public byte Status;
        public byte Code;
        public ushort Value;
    }

    /// <summary>focus_sys_info: the controller's first 15 payload bytes; the names give
    /// offset and width.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct FocusSysInfo
    {
        public byte Byte0;
        public ushort Word1;
        public byte Byte3;
        public byte Byte4;
        public byte Byte5;
        public byte Byte6;
        public ushort Word7;
        public byte Byte9;
        public byte Byte10;
        public ushort Word11;
        public ushort Word13;
    }

    /// <summary>axis_limits: inclusive software limits, each axis's maximum before its minimum.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct AxisLimits
    {
        public int XMax;
        public int XMin;
        public int YMax;
        public int YMin;
        public int ZMax;
        public int ZMin;

        public AxisLimits(int xMax, int xMin, int yMax, int yMin, int zMax, int zMin)
        {
            XMax = xMax;
            XMin = xMin;
            YMax = yMax;
            YMin = yMin;
            ZMax = zMax;
            ZMin = zMin;
        }
    }

    /// <summary>axis_motion: one axis of a three-axis move. Position is the only value
    /// tested against the limits; Param1 and Param2 are sent as they are.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct AxisMotion
    {
        public short Position;
        public ushort Param1;
        public ushort Param2;

        public AxisMotion(short position, ushort param1 = 0, ushort param2 = 0)
        {
            Position = position;
            Param1 = param1;
            Param2 = param2;
        }
    }

    /// <summary>axis_upload_data: an upload frame's first 13 payload bytes; the library gives
    /// the fields no meaning.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct AxisUploadData
    {
        public byte Byte0;
        public ushort Word1;
        public ushort Word3;
        public ushort Word5;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)]
        public byte[] Bytes7;
    }

    /// <summary>The headers' record sizes, checked once before the first call: a layout that
    /// differed would corrupt records silently.</summary>
    public static class RecordSizes
    {
        static readonly object Gate = new object();
        static bool checkedOnce;

        public static void Check()
        {
            lock (Gate)
            {
                if (checkedOnce)
                    return;
                Expect(typeof(FocusSyncTime), 8);
                Expect(typeof(FocusResult), 5);
                Expect(typeof(FocusSysInfo), 15);
                Expect(typeof(AxisLimits), 24);
                Expect(typeof(AxisMotion), 6);
                Expect(typeof(AxisUploadData), 13);
                checkedOnce = true;
            }
        }

        static void Expect(Type record, int size)
        {
            int actual = Marshal.SizeOf(record);
            if (actual != size)
                throw new InvalidOperationException(record.Name + " is " + actual + " bytes, the header says " + size);
        }
    }
}
