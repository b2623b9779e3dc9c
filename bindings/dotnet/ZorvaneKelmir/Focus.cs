// Focus: the laser autofocus controller, through the Zorvane library.
using System;
using System.Runtime.InteropServices;

namespace ZorvaneKelmir
{
    /// <summary>One laser autofocus controller on a serial port ("COM3", "/dev/ttyUSB0").
    /// Each method is one export with its meaning: commands return when the controller
    /// acknowledged them and throw a ZkResultException otherwise (ZkFailedException for a
    /// refusal or a write that moved nothing, ZkTimedOutException for no acknowledgement
    /// within about 1.5 s). Dispose closes the port; any call afterwards throws
    /// ObjectDisposedException. Calls from several threads are served one at a time.</summary>
    public sealed class Focus : IDisposable
    {
        const string Library = "zorvane";
        readonly FocusSafeHandle handle;
        readonly object gate = new object();

        static Focus()
        {
            RecordSizes.Check();
        }

        /// <summary>Opens the port (focus_init); throws ZkOpenException when it cannot.</summary>
        public Focus(string port)
        {
            Calls.CheckPort(port);
            Port = port;
            handle = ZorvaneNative.focus_init(port);
            if (handle.IsInvalid)
            {
                int code = Marshal.GetLastWin32Error();
                handle.SetHandleAsInvalid();
                throw new ZkOpenException("focus_init", port, code, Calls.Reason(code));
            }
        }

        public string Port { get; private set; }
        public bool IsClosed { get { return handle.IsClosed; } }

        /// <summary>Closes the port (focus_close). A second call does nothing.</summary>
        public void Dispose()
        {
            lock (gate)
                handle.Dispose();
        }

        /// <summary>The handle's last error text (focus_get_error): empty while nothing has
        /// failed, not cleared by a success.</summary>
        public string GetError()
        {
            lock (gate)
            {
                Open();
                return Text();
            }
        }

        void Open()
        {
            if (handle.IsClosed)
                throw new ObjectDisposedException("Focus", "the focus controller on " + Port + " is closed");
        }

        string Text()
        {
            return Utf8.Read(ZorvaneNative.focus_get_error(handle));
        }

        delegate int Export(FocusSafeHandle h);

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

        // ---- commands, each answered by an acknowledgement -----------------------------

        /// <summary>Starts continuous focus (0xA2).</summary>
        public void ContinuousFocus() { Call("focus_continuous_focus", ZorvaneNative.focus_continuous_focus); }
        /// <summary>Enters calibration mode (0xA3).</summary>
        public void CalibMode() { Call("focus_calib_mode", ZorvaneNative.focus_calib_mode); }
        /// <summary>Calibration move (0xA4).</summary>
        public void CalibMove(byte a, ushort b) { Call("focus_calib_move", h => ZorvaneNative.focus_calib_move(h, a, b)); }
        /// <summary>Saves the calibration (0xA5).</summary>
        public void CalibSave() { Call("focus_calib_save", ZorvaneNative.focus_calib_save); }
        /// <summary>Switches the laser on (0xA6).</summary>
        public void LaserOn(byte v) { Call("focus_laser_on", h => ZorvaneNative.focus_laser_on(h, v)); }
        /// <summary>Switches the laser off (0xA7).</summary>
        public void LaserOff() { Call("focus_laser_off", ZorvaneNative.focus_laser_off); }
        /// <summary>Sets the laser power (0xA8).</summary>
        public void LaserPower(byte v) { Call("focus_laser_power", h => ZorvaneNative.focus_laser_power(h, v)); }
        /// <summary>Single ranging (0xA9).</summary>
        public void SingleRange() { Call("focus_single_range", ZorvaneNative.focus_single_range); }
        /// <summary>Continuous ranging (0xAA).</summary>
        public void ContinuousRange() { Call("focus_continuous_range", ZorvaneNative.focus_continuous_range); }
        /// <summary>Lift control (0xAB).</summary>
        public void LiftControl(byte v) { Call("focus_lift_control", h => ZorvaneNative.focus_lift_control(h, v)); }
        /// <summary>Arms the external trigger (0xAC).</summary>
        public void ExtTriggerSet() { Call("focus_ext_trigger_set", ZorvaneNative.focus_ext_trigger_set); }
        /// <summary>Fires the external trigger (0xAD).</summary>
        public void ExtTriggerFire() { Call("focus_ext_trigger_fire", ZorvaneNative.focus_ext_trigger_fire); }
        /// <summary>Automatic descent (0xC1).</summary>
        public void AutoDescend() { Call("focus_auto_descend", ZorvaneNative.focus_auto_descend); }
        /// <summary>Fixed cycle (0xC2).</summary>
        public void FixedCycle(ushort a, ushort b) { Call("focus_fixed_cycle", h => ZorvaneNative.focus_fixed_cycle(h, a, b)); }
        /// <summary>Sends a time synchronisation record (0xC6).</summary>
        public void SyncTimeSet(FocusSyncTime time)
        {
            Call("focus_sync_time_set", h => ZorvaneNative.focus_sync_time_set(h, ref time));
        }
        /// <summary>Asks for the synchronised time (0xC7); only the acknowledgement comes back.</summary>
        public void SyncTimeGet() { Call("focus_sync_time_get", ZorvaneNative.focus_sync_time_get); }
        /// <summary>Powers the controller off (0xD1).</summary>
        public void PowerOff() { Call("focus_power_off", ZorvaneNative.focus_power_off); }

        // ---- single focus ----------------------------------------------------------------

        /// <summary>Single focus (0xA1), waiting at most 5000 ms: ZkFailedException when the
        /// outcome reports failure or the controller refused, ZkTimedOutException when no
        /// outcome came; each with the library's text.</summary>
        public void SingleFocus() { Call("focus_single_focus", ZorvaneNative.focus_single_focus); }

        /// <summary>Single focus waiting at most <paramref name="timeoutMs"/>; 0 waits until the
        /// controller decides, for good if it never answers.</summary>
        public void SingleFocusTimeout(uint timeoutMs)
        {
            Call("focus_single_focus_timeout", h => ZorvaneNative.focus_single_focus_timeout(h, timeoutMs));
        }

        // ---- readers ---------------------------------------------------------------------

        /// <summary>The first result frame (kind 2 or 3) queued or arriving within about
        /// 500 ms; sends nothing.</summary>
        public FocusResult QueryResult()
        {
            var result = new FocusResult();
            Call("focus_query_result", h => ZorvaneNative.focus_query_result(h, out result));
            return result;
        }

        /// <summary>Asks for the system information (0xF5); its first 15 bytes.</summary>
        public FocusSysInfo ReadSysInfo()
        {
            var info = new FocusSysInfo();
            Call("focus_read_sys_info", h => ZorvaneNative.focus_read_sys_info(h, out info));
            return info;
        }
    }
}
