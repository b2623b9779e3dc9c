// The libraries' result codes and error texts with their English glosses, and the
// exceptions the thin classes raise.
using System;
using System.Collections.Generic;
using System.Globalization;

namespace ZorvaneKelmir
{
    /// <summary>One result code of a library: its macro name and English gloss.</summary>
    public sealed class ResultEntry
    {
        public ResultEntry(string library, int code, string name, string gloss)
        {
            Library = library;
            Code = code;
            Name = name;
            Gloss = gloss;
        }

        public string Library { get; private set; }
        public int Code { get; private set; }
        public string Name { get; private set; }
        public string Gloss { get; private set; }
    }

    /// <summary>One error text of a library: the exact UTF-8 text, or a printf format whose
    /// one %u stands for a number, and its English (N for the number).</summary>
    public sealed class TextEntry
    {
        public TextEntry(string library, string id, string text, string gloss)
        {
            Library = library;
            Id = id;
            Text = text;
            Gloss = gloss;
        }

        public string Library { get; private set; }
        public string Id { get; private set; }
        public string Text { get; private set; }
        public string Gloss { get; private set; }
    }

    /// <summary>The same tables as the libraries' own (zkctl texts --json prints those).</summary>
    public static class Tables
    {
        public static readonly IList<ResultEntry> Results = new List<ResultEntry>
        {
            new ResultEntry("zorvane", 0, "ZORVANE_OK", "success"),
            new ResultEntry("zorvane", -1, "ZORVANE_ERR_NULL", "null handle or record"),
            new ResultEntry("zorvane", -5, "ZORVANE_ERR_NOT_OPEN", "port not open or gone"),
            new ResultEntry("zorvane", -6, "ZORVANE_ERR_FAILED", "refused, failed or not sent"),
            new ResultEntry("zorvane", -8, "ZORVANE_ERR_TIMEOUT", "no answer in time"),
            new ResultEntry("kelmir", 0, "KELMIR_OK", "success"),
            new ResultEntry("kelmir", -1, "KELMIR_ERR_NULL", "null handle or record"),
            new ResultEntry("kelmir", -5, "KELMIR_ERR_NOT_OPEN", "port not open or gone"),
            new ResultEntry("kelmir", -6, "KELMIR_ERR_FAILED", "position beyond a limit, or not sent"),
            new ResultEntry("kelmir", -7, "KELMIR_ERR_NO_FRAME", "no usable upload frame"),
            new ResultEntry("kelmir", -8, "KELMIR_ERR_TIMEOUT", "nothing arrived"),
        }.AsReadOnly();

        public static readonly IList<TextEntry> Texts = new List<TextEntry>
        {
            new TextEntry("zorvane", "null_handle", "null handle", "null handle"),
            new TextEntry("zorvane", "port_not_open", "串口未打开", "serial port not open or gone"),
            new TextEntry("zorvane", "send_failed", "串口发送失败", "serial send failed"),
            new TextEntry("zorvane", "focus_failed_format", "单次对焦失败，设备错误码:%u",
                          "single focus failed, device error code N"),
            new TextEntry("zorvane", "focus_refused", "单次对焦被设备拒绝", "single focus refused by the device"),
            new TextEntry("zorvane", "focus_timed_out", "单次对焦等待超时", "single focus timed out"),
            new TextEntry("kelmir", "null_handle", "null handle", "null handle"),
            new TextEntry("kelmir", "port_not_open", "串口未打开", "serial port not open or gone"),
            new TextEntry("kelmir", "send_failed", "串口发送失败", "serial send failed"),
            new TextEntry("kelmir", "x_beyond_limit", "X轴超出限位", "X axis beyond its limit"),
            new TextEntry("kelmir", "y_beyond_limit", "Y轴超出限位", "Y axis beyond its limit"),
            new TextEntry("kelmir", "z_beyond_limit", "Z轴超出限位", "Z axis beyond its limit"),
            new TextEntry("kelmir", "no_upload_frame", "未找到上传帧", "no upload frame found"),
            new TextEntry("kelmir", "crc_failed", "CRC校验失败", "CRC check failed"),
            new TextEntry("kelmir", "payload_too_short", "载荷不足", "payload too short"),
        }.AsReadOnly();

        /// <summary>The entry of <paramref name="code"/> for a library, or null.</summary>
        public static ResultEntry ResultOf(string library, int code)
        {
            foreach (var r in Results)
                if (r.Library == library && r.Code == code)
                    return r;
            return null;
        }

        /// <summary>The English of a text as the library returned it ("单次对焦失败，设备错误码:7"
        /// gives "single focus failed, device error code 7"), or null for one not in the table.</summary>
        public static string GlossOf(string library, string text)
        {
            if (text == null)
                return null;
            foreach (var t in Texts)
            {
                if (t.Library != library)
                    continue;
                int hole = t.Text.IndexOf("%u", StringComparison.Ordinal);
                if (hole < 0)
                {
                    if (t.Text == text)
                        return t.Gloss;
                    continue;
                }
                string prefix = t.Text.Substring(0, hole);
                string suffix = t.Text.Substring(hole + 2);
                if (text.Length <= prefix.Length + suffix.Length || !text.StartsWith(prefix, StringComparison.Ordinal) ||
                    !text.EndsWith(suffix, StringComparison.Ordinal))
                    continue;
                string number = text.Substring(prefix.Length, text.Length - prefix.Length - suffix.Length);
                bool digits = true;
                foreach (char c in number)
                    digits &= c >= '0' && c <= '9';
                if (digits)
                    return t.Gloss.Substring(0, t.Gloss.Length - 1) + number;  // the gloss ends in N
            }
            return null;
        }
    }

    /// <summary>Base of the binding's own exceptions.</summary>
    public class ZkException : Exception
    {
        public ZkException(string message) : base(message) { }
    }

    /// <summary>focus_init or axis_init returned null: the port could not be opened.
    /// SystemError is the system's reason (errno on POSIX, GetLastError on Windows), 0 when
    /// none was recorded.</summary>
    public sealed class ZkOpenException : ZkException
    {
        public ZkOpenException(string call, string port, int systemError, string reason)
            : base(call + "(\"" + port + "\") returned null: the port could not be opened: " + reason)
        {
            Call = call;
            Port = port;
            SystemError = systemError;
        }

        public string Call { get; private set; }
        public string Port { get; private set; }
        public int SystemError { get; private set; }
    }

    /// <summary>A library call returned a negative result: Code, its macro Name and Meaning;
    /// Text, the handle's error text when this call set it (else null), and its English.</summary>
    public class ZkResultException : ZkException
    {
        public ZkResultException(string library, string call, int code, string text)
            : base(Describe(library, call, code, text))
        {
            var entry = Tables.ResultOf(library, code);
            Library = library;
            Call = call;
            Code = code;
            Name = entry != null ? entry.Name : library.ToUpperInvariant() + "_RESULT_" + code.ToString(CultureInfo.InvariantCulture);
            Meaning = entry != null ? entry.Gloss : "unknown result";
            Text = text;
            TextGloss = Tables.GlossOf(library, text);
        }

        public string Library { get; private set; }
        public string Call { get; private set; }
        public int Code { get; private set; }
        public string Name { get; private set; }
        public string Meaning { get; private set; }
        public string Text { get; private set; }
        public string TextGloss { get; private set; }

        static string Describe(string library, string call, int code, string text)
        {
            var entry = Tables.ResultOf(library, code);
            string message = call + ": " + code.ToString(CultureInfo.InvariantCulture) + " " +
                             (entry != null ? entry.Name + " (" + entry.Gloss + ")" : "(unknown result)");
            if (!string.IsNullOrEmpty(text))
            {
                string gloss = Tables.GlossOf(library, text);
                message += ": " + text + (gloss != null ? " (" + gloss + ")" : "");
            }
            return message;
        }

        internal static ZkResultException For(string library, string call, int code, string text)
        {
            switch (code)
            {
                case -1: return new ZkNullArgumentException(library, call, code, text);
                case -5: return new ZkNotOpenException(library, call, code, text);
                case -6: return new ZkFailedException(library, call, code, text);
                case -7: return new ZkNoFrameException(library, call, code, text);
                case -8: return new ZkTimedOutException(library, call, code, text);
                default: return new ZkResultException(library, call, code, text);
            }
        }
    }

    /// <summary>-1: null handle or record; the classes never pass either.</summary>
    public sealed class ZkNullArgumentException : ZkResultException
    {
        public ZkNullArgumentException(string l, string c, int code, string t) : base(l, c, code, t) { }
    }

    /// <summary>-5: the port is not open, or it has gone.</summary>
    public sealed class ZkNotOpenException : ZkResultException
    {
        public ZkNotOpenException(string l, string c, int code, string t) : base(l, c, code, t) { }
    }

    /// <summary>-6: refused, failed, beyond a software limit, or not sent.</summary>
    public sealed class ZkFailedException : ZkResultException
    {
        public ZkFailedException(string l, string c, int code, string t) : base(l, c, code, t) { }
    }

    /// <summary>-7 (Kelmir): no usable upload frame.</summary>
    public sealed class ZkNoFrameException : ZkResultException
    {
        public ZkNoFrameException(string l, string c, int code, string t) : base(l, c, code, t) { }
    }

    /// <summary>-8: no answer in time (focus), nothing arrived (motion platform).</summary>
    public sealed class ZkTimedOutException : ZkResultException
    {
        public ZkTimedOutException(string l, string c, int code, string t) : base(l, c, code, t) { }
    }
}
