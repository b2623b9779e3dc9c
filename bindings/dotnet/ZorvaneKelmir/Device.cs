// What Focus and Axis share: the lock, the open failure's reason, and turning results
// into exceptions.
using System;
using System.Runtime.InteropServices;

namespace ZorvaneKelmir
{
    internal static class Calls
    {
        /// <summary>Refuses a port name that would not reach the library whole.</summary>
        internal static void CheckPort(string port)
        {
            if (port == null)
                throw new ArgumentNullException("port");
            if (port.Length == 0)
                throw new ArgumentException("empty port name", "port");
            if (port.IndexOf('\0') >= 0)
                throw new ArgumentException("the port name holds a NUL character", "port");
        }

        /// <summary>The reason an init returned null, in words.</summary>
        internal static string Reason(int code)
        {
            if (code == 0)
                return "reason not recorded";
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                return new System.ComponentModel.Win32Exception(code).Message + " (error " + code + ")";
            switch (code)  // Linux errno values
            {
                case 1: return "EPERM, operation not permitted";
                case 2: return "ENOENT, no such file or directory";
                case 6: return "ENXIO, no such device";
                case 13:
                    return "EACCES, permission denied (the user is not in the group that owns the port, usually dialout)";
                case 16: return "EBUSY, the port is in use by another program";
                case 25: return "ENOTTY, not a serial port (a terminal device is needed)";
                default: return "errno " + code;
            }
        }

        /// <summary>Result of a call: a negative one is thrown, with the handle's text when
        /// this call set it (it changed, or the library's table says the result always sets one).</summary>
        internal static int Check(string library, string call, int rc, string before, Func<string> textNow)
        {
            if (rc >= 0)
                return rc;
            string after = textNow();
            string text = after.Length > 0 && (after != before || Tables.SetsText(library, call, rc)) ? after : null;
            throw ZkResultException.For(library, call, rc, text);
        }
    }
}
