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

    /// <summary>A result that always comes with a text of its own when Call returns it
    /// (Call null: every call of the library).</summary>
    public sealed class TextRule
    {
        public TextRule(string library, string call, int result)
        {
            Library = library;
            Call = call;
            Result = result;
        }

        public string Library { get; private set; }
        public string Call { get; private set; }
        public int Result { get; private set; }
    }

    /// <summary>A format text split at its number: the text before and after it, and the
    /// gloss before and after its N.</summary>
    public sealed class TextFormat
    {
        public TextFormat(string library, string id, string before, string after, string glossBefore, string glossAfter)
        {
            Library = library;
            Id = id;
            Before = before;
            After = after;
            GlossBefore = glossBefore;
            GlossAfter = glossAfter;
        }

        public string Library { get; private set; }
        public string Id { get; private set; }
        public string Before { get; private set; }
        public string After { get; private set; }
        public string GlossBefore { get; private set; }
        public string GlossAfter { get; private set; }
    }

    /// <summary>The libraries' own tables (zkctl texts --json prints those): Results, Texts
    /// and the rules of which results set a text are generated from them at build time
    /// (Tables.g.cs), with the enums ZorvaneResult and KelmirResult.</summary>
    public static partial class Tables
    {
        /// <summary>Whether <paramref name="code"/> from export <paramref name="call"/> always
        /// comes with a text of its own; any other negative result leaves the text as it was.</summary>
        public static bool SetsText(string library, string call, int code)
        {
            foreach (var rule in SetsTextRules)
                if (rule.Library == library && rule.Result == code && (rule.Call == null || rule.Call == call))
                    return true;
            return false;
        }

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
                if (t.Library == library && t.Text.IndexOf("%u", StringComparison.Ordinal) < 0 && t.Text == text)
                    return t.Gloss;
            foreach (var f in Formats)
            {
                if (f.Library != library || text.Length <= f.Before.Length + f.After.Length ||
                    !text.StartsWith(f.Before, StringComparison.Ordinal) || !text.EndsWith(f.After, StringComparison.Ordinal))
                    continue;
                string number = text.Substring(f.Before.Length, text.Length - f.Before.Length - f.After.Length);
                bool digits = true;
                foreach (char c in number)
                    digits &= c >= '0' && c <= '9';
                if (digits)
                    return f.GlossBefore + number + f.GlossAfter;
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
                // The codes mean the same in both libraries (-7 is Kelmir's alone).
                case (int)ZorvaneResult.ErrNull: return new ZkNullArgumentException(library, call, code, text);
                case (int)ZorvaneResult.ErrNotOpen: return new ZkNotOpenException(library, call, code, text);
                case (int)ZorvaneResult.ErrFailed: return new ZkFailedException(library, call, code, text);
                case (int)KelmirResult.ErrNoFrame: return new ZkNoFrameException(library, call, code, text);
                case (int)ZorvaneResult.ErrTimeout: return new ZkTimedOutException(library, call, code, text);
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
