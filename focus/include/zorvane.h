/* zorvane.h: host interface of the laser autofocus controller library.
 *
 * The library drives one controller per handle over a serial port (115200 baud, 8 data
 * bits, no parity, one stop bit). Every call is synchronous and runs on the caller's
 * thread; the library starts no thread and keeps no state outside its handles.
 *
 * Results (named by the ZORVANE_ macros below): ZORVANE_OK (0) success;
 * ZORVANE_ERR_NULL (-1) null handle or record; ZORVANE_ERR_NOT_OPEN (-5) port not open or
 * gone ("串口未打开"); ZORVANE_ERR_FAILED (-6) refused, failed or not sent (see the function);
 * ZORVANE_ERR_TIMEOUT (-8) no answer in time.
 * Failures that a host should see explained also replace the text that focus_get_error
 * returns. A success never clears that text.
 *
 * Not sent: when a command's write moves no byte at all within its time-out (the port or
 * its adapter has gone away, or flow control holds the line), the call returns -6 with
 * the text "串口发送失败" instead of waiting for an answer that cannot come. A write that
 * moved at least one byte is followed by the usual wait.
 *
 * Port gone: when a read finds that the port itself has gone (the device end hung up, the
 * adapter was pulled), the waiting call ends at that poll with -5 and "串口未打开", the port's
 * time-outs put back first: the acknowledgement wait, single focus with or without a
 * deadline, the result query and the system-information read. POSIX counts every failed
 * read as such (end of file after a hang-up, EIO, ENXIO, ...). Windows counts a failed
 * ReadFile, and an empty one after which ClearCommError fails; a ReadFile that fails with
 * ERROR_OPERATION_ABORTED after a line error (the port's DCB has fAbortOnError set) is a
 * live port: ClearCommError clears the error and the read counts as an empty one. A read
 * that merely brings nothing keeps its meaning. The handle stays valid but its port
 * stays gone: later commands find their write failing (-6, "串口发送失败"); close the
 * handle and init again once the device is back.
 *
 * Protocol limits. The protocol ties no answer to its request (an acknowledgement carries
 * no sequence number, and any header byte and command code in it are accepted), and the
 * command and reader waits find frames by walking each read from its first byte. Three
 * consequences, none of them a fault the library could mend, with the host patterns that
 * avoid them:
 *  - A late answer can be taken by the next command. An acknowledgement or refusal that
 *    arrives after its call has given -8, but after the next command's purge and before
 *    that command's own answer, decides the next call: a refused command can return 0,
 *    and a single focus that succeeded can return -6 "单次对焦被设备拒绝". After -8, a
 *    host that needs certainty leaves the controller time to fall silent before the next
 *    command (a pause as long as its slowest answer), or reads the state back where the
 *    system information shows it (focus_read_sys_info) instead of trusting the next
 *    result.
 *  - A refused system-information request looks like silence: the refusal is a short
 *    acknowledgement, not an answer of 15 bytes, so focus_read_sys_info gives -8 after
 *    about 2 s, as with no controller at all. To tell the two apart, send a command that
 *    changes nothing (focus_sync_time_get): a live controller acknowledges it.
 *  - Stray bytes at the start of a read (line noise, a half frame) can hide every frame of
 *    that read from the command and reader waits (see Readers below): the command then
 *    gives -8 although the controller answered, or a reader misses a result. Where a
 *    command may be repeated, repeating it after -8 is safe on a noisy line: the purge
 *    before it discards what came before, and a late answer to the first try answers the
 *    same command. A reader called again reads afresh. Single focus is not affected: it
 *    scans the stream across reads for the header byte.
 *
 * Time-outs: each waiting call switches the port to reads that return at once and puts
 * the time-outs in force before it back on every way out. When the port cannot report
 * them at that moment (GetCommTimeouts fails), the standing set is put back: a read or
 * write of n bytes ends after at most 500 ms + 10 ms per byte, a read also 100 ms after
 * its last byte.
 *
 * Running out of memory inside a call makes it return -6 and leaves the text unchanged;
 * the port's time-outs are put back first.
 *
 * Threads: a handle is used by one thread at a time (its calls share the port, its
 * time-outs and the error text); handles on different ports are independent.
 *
 * Platform notes:
 *  - Windows: the port name is passed to CreateFileA unchanged ("COM3", or "\\\\.\\COM10"
 *    for ports above COM9). The port is opened without sharing, so every other opener is
 *    refused while the handle lives. The DCB gets 115200 baud, 8 data bits, no parity,
 *    one stop bit and a binary-safe line, whatever another program left on: fBinary set;
 *    fOutX, fInX (XON/XOFF, which would swallow the bytes 0x11 and 0x13), fNull,
 *    fErrorChar, fParity and fDsrSensitivity cleared. The hardware handshake
 *    (fOutxCtsFlow, fOutxDsrFlow, fDtrControl, fRtsControl) and every other member stay
 *    as the driver reports them. When GetCommState fails, no DCB is written at all. At
 *    close the DCB and the time-outs are left as the library set them: a Windows program
 *    sets a port's DCB when it opens it, and there is no cooked terminal mode to put back.
 *  - POSIX: the name must be a terminal device ("/dev/ttyUSB0"); anything else is refused.
 *    Exclusivity: an exclusive flock() refuses a second open by either library (in any
 *    process, root's included) and keeps out programs that take the same lock; TIOCEXCL
 *    refuses every later open() by other programs that do not run as root. Not detected:
 *    a program that already had the port open with a plain open() before, and a root
 *    program's open, which TIOCEXCL lets through. No lock files are used.
 *    The line is set to raw binary mode with the receiver on (CREAD) and the modem-status
 *    lines ignored (CLOCAL), which includes switching XON/XOFF software flow control off so
 *    that the bytes 0x11 and 0x13 pass; hardware flow control is left as the port had it.
 *    A name whose terminal settings cannot be read is refused as no terminal (ENOTTY).
 *    At close the terminal settings found at open are written back at once (TCSANOW),
 *    after the exclusive flag is cleared and after the bytes the handle wrote have had at
 *    most 500 ms + 10 ms per byte still queued to leave, so a console or a port shared
 *    with other tools is left as found, and close ends in that time even when a stuck
 *    device never takes its output.
 */
#ifndef ZORVANE_H
#define ZORVANE_H

/* Version of Zorvane, the same for this header and the library built with it (the build
 * checks that they agree). No export reports it; on Windows the DLL's version resource
 * carries it as well. */
#define ZORVANE_VERSION_MAJOR 0
#define ZORVANE_VERSION_MINOR 3
#define ZORVANE_VERSION_PATCH 0
#define ZORVANE_VERSION_STRING "0.3.0"

#include <stdint.h>

#if defined(ZORVANE_DECLARATIONS_ONLY)
#define ZORVANE_API
#elif defined(_WIN32)
#if defined(ZORVANE_BUILD)
#define ZORVANE_API __declspec(dllexport)
#else
#define ZORVANE_API __declspec(dllimport)
#endif
#elif defined(ZORVANE_BUILD)
#define ZORVANE_API __attribute__((visibility("default")))
#else
#define ZORVANE_API
#endif

/* Calling convention of every function: cdecl on Windows, 32-bit hosts included (a .NET
 * declaration needs CallingConvention.Cdecl, LabVIEW the "C" convention). */
#if defined(_WIN32)
#define ZORVANE_CALL __cdecl
#else
#define ZORVANE_CALL
#endif

/* Results. The values never change; every function lists the ones it returns. */
#define ZORVANE_OK 0               /* success */
#define ZORVANE_ERR_NULL (-1)      /* null handle or record */
#define ZORVANE_ERR_NOT_OPEN (-5)  /* port not open or gone */
#define ZORVANE_ERR_FAILED (-6)    /* refused, failed or not sent (see the function) */
#define ZORVANE_ERR_TIMEOUT (-8)   /* no answer in time */

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one open controller. */
typedef struct focus_handle focus_handle_t;

/* The records are packed, without gaps, and their sizes checked as this header is
 * compiled. A tool that reads the header to declare the functions in another language
 * (cffi's cdef, pycparser) defines ZORVANE_DECLARATIONS_ONLY as it preprocesses it, as in
 * `cc -E -P -DZORVANE_DECLARATIONS_ONLY zorvane.h`: the #pragma pack lines, the size
 * checks and the export attribute, which such a tool does not read, are then left out, and
 * the tool packs the records itself (cffi: ffi.cdef(text, packed=True)); docs/hosts.md
 * shows a session. Never define it to compile a program: the records would get the
 * compiler's gaps. */
#ifndef ZORVANE_DECLARATIONS_ONLY
#pragma pack(push, 1)
#endif

/* Time synchronisation record for focus_sync_time_set. The four words reach the
 * controller in this order, each low byte first; the library gives them no meaning. */
typedef struct focus_sync_time {
    uint16_t word0;
    uint16_t word2;
    uint16_t word4;
    uint16_t word6;
} focus_sync_time;

/* A result frame collected by focus_query_result: its first five payload bytes. For kind
 * 2 (focus outcome) status 1 is success and code is the device error code; kind 3 and
 * value are passed on as the controller sent them. value is 0 when the frame had fewer
 * than 5 payload bytes. */
typedef struct focus_result {
    uint8_t kind;   /* payload byte 0: 2 or 3 whenever the call returns 0 */
    uint8_t status; /* payload byte 1 */
    uint8_t code;   /* payload byte 2 */
    uint16_t value; /* payload bytes 3 (low) and 4 (high) */
} focus_result;

/* The controller's system information as read by focus_read_sys_info: the answer's first
 * 15 payload bytes in order, 16-bit fields little-endian. The library interprets none of
 * them; the names give offset and width. */
typedef struct focus_sys_info {
    uint8_t byte0;
    uint16_t word1;
    uint8_t byte3;
    uint8_t byte4;
    uint8_t byte5;
    uint8_t byte6;
    uint16_t word7;
    uint8_t byte9;
    uint8_t byte10;
    uint16_t word11;
    uint16_t word13;
} focus_sys_info;

#ifndef ZORVANE_DECLARATIONS_ONLY
#pragma pack(pop)
#endif

#if defined(ZORVANE_DECLARATIONS_ONLY)
/* no size checks: the reading tool lays the records out */
#elif defined(__cplusplus)
static_assert(sizeof(focus_sync_time) == 8, "focus_sync_time is 8 bytes");
static_assert(sizeof(focus_result) == 5, "focus_result is 5 bytes");
static_assert(sizeof(focus_sys_info) == 15, "focus_sys_info is 15 bytes");
#else
_Static_assert(sizeof(focus_sync_time) == 8, "focus_sync_time is 8 bytes");
_Static_assert(sizeof(focus_result) == 5, "focus_result is 5 bytes");
_Static_assert(sizeof(focus_sys_info) == 15, "focus_sys_info is 15 bytes");
#endif

/* ---- Handle ------------------------------------------------------------------------ */

/* Opens the controller's port. Returns null when the name is null, memory runs out or
 * the port cannot be opened (missing, no permission, already in use, not a terminal); no
 * error text is kept in that case. The system's reason is left in errno (POSIX) or
 * GetLastError() (Windows), untouched by the clean-up: for example ENOENT (no such
 * port), EACCES (no permission; on Linux the user is usually not in the group that owns
 * the port, dialout), EBUSY (another handle or program holds the port), ENOTTY (not a
 * terminal), ENOMEM (memory ran out); ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
 * ERROR_ACCESS_DENIED (also a COM port in use by another program),
 * ERROR_SHARING_VIOLATION, ERROR_NOT_ENOUGH_MEMORY. */
ZORVANE_API focus_handle_t *ZORVANE_CALL focus_init(const char *port_name);

/* Closes the port and frees the handle. Null is ignored. Texts returned by
 * focus_get_error for this handle are invalid afterwards. */
ZORVANE_API void ZORVANE_CALL focus_close(focus_handle_t *handle);

/* The handle's last error text (UTF-8, NUL-terminated): empty while nothing has failed,
 * "null handle" for a null handle. Valid until the text is next replaced or the handle
 * is closed. */
ZORVANE_API const char *ZORVANE_CALL focus_get_error(focus_handle_t *handle);

/* ---- Commands ---------------------------------------------------------------------- */
/* Each sends one frame (after discarding what the controller sent before), then polls for
 * the controller's acknowledgement: 30 polls of 50 ms, so a silent controller gives -8
 * about 1.5 s after the write (plus at most 500 ms + 10 ms per byte for the write).
 *   ZORVANE_OK (0)             acknowledged with status 1
 *   ZORVANE_ERR_NULL (-1)      null handle (or null record)
 *   ZORVANE_ERR_NOT_OPEN (-5)  port not open, or gone during the wait; text "串口未打开"
 *   ZORVANE_ERR_FAILED (-6)    acknowledged with another status (text unchanged), or
 *                              nothing could be written (text "串口发送失败")
 *   ZORVANE_ERR_TIMEOUT (-8)   no acknowledgement in time; text unchanged
 * Arguments are sent as given; the controller alone decides whether to accept them. */

ZORVANE_API int32_t ZORVANE_CALL focus_continuous_focus(focus_handle_t *handle);                 /* 0xA2 */
ZORVANE_API int32_t ZORVANE_CALL focus_calib_mode(focus_handle_t *handle);                       /* 0xA3 */
/* Payload a, b low, b high: no leading 0x01. */
ZORVANE_API int32_t ZORVANE_CALL focus_calib_move(focus_handle_t *handle, uint8_t a, uint16_t b); /* 0xA4 */
ZORVANE_API int32_t ZORVANE_CALL focus_calib_save(focus_handle_t *handle);                       /* 0xA5 */
ZORVANE_API int32_t ZORVANE_CALL focus_laser_on(focus_handle_t *handle, uint8_t v);              /* 0xA6 */
ZORVANE_API int32_t ZORVANE_CALL focus_laser_off(focus_handle_t *handle);                        /* 0xA7 */
ZORVANE_API int32_t ZORVANE_CALL focus_laser_power(focus_handle_t *handle, uint8_t v);           /* 0xA8 */
ZORVANE_API int32_t ZORVANE_CALL focus_single_range(focus_handle_t *handle);                     /* 0xA9 */
ZORVANE_API int32_t ZORVANE_CALL focus_continuous_range(focus_handle_t *handle);                 /* 0xAA */
/* Payload v alone: no leading 0x01. */
ZORVANE_API int32_t ZORVANE_CALL focus_lift_control(focus_handle_t *handle, uint8_t v);          /* 0xAB */
ZORVANE_API int32_t ZORVANE_CALL focus_ext_trigger_set(focus_handle_t *handle);                  /* 0xAC */
ZORVANE_API int32_t ZORVANE_CALL focus_ext_trigger_fire(focus_handle_t *handle);                 /* 0xAD */
ZORVANE_API int32_t ZORVANE_CALL focus_auto_descend(focus_handle_t *handle);                     /* 0xC1 */
ZORVANE_API int32_t ZORVANE_CALL focus_fixed_cycle(focus_handle_t *handle, uint16_t a, uint16_t b); /* 0xC2 */
/* Reads the record once during the call; -1 for a null record, nothing sent. */
ZORVANE_API int32_t ZORVANE_CALL focus_sync_time_set(focus_handle_t *handle, const focus_sync_time *time); /* 0xC6 */
/* Returns the acknowledgement's result only; nothing else of the answer reaches the host. */
ZORVANE_API int32_t ZORVANE_CALL focus_sync_time_get(focus_handle_t *handle);                    /* 0xC7 */
ZORVANE_API int32_t ZORVANE_CALL focus_power_off(focus_handle_t *handle);                        /* 0xD1 */

/* ---- Single focus (0xA1) ----------------------------------------------------------- */
/* Sends the command (after discarding what the controller sent before) and waits for the
 * focus outcome, collecting the controller's frames across reads, so an outcome that
 * arrives in pieces still counts. The controller's acceptance does not end the wait.
 * Checked every 20 ms; the deadline counts from after the write, and the call may run
 * about 20 ms and one read beyond it (plus the write's own time-out before it).
 *   ZORVANE_OK (0)             the outcome reports success; text unchanged
 *   ZORVANE_ERR_NULL (-1)      null handle
 *   ZORVANE_ERR_NOT_OPEN (-5)  port not open, or gone during the wait; text "串口未打开"
 *   ZORVANE_ERR_FAILED (-6)    the outcome reports failure: text "单次对焦失败，设备错误码:N",
 *                              N the device's error code in decimal (0 to 255);
 *                              the controller refused the focus: text "单次对焦被设备拒绝";
 *                              nothing could be written: text "串口发送失败"
 *   ZORVANE_ERR_TIMEOUT (-8)   no outcome before the deadline; text "单次对焦等待超时" */

/* Waits at most 5000 ms. */
ZORVANE_API int32_t ZORVANE_CALL focus_single_focus(focus_handle_t *handle);

/* Waits at most timeout_ms; 0 waits without limit, until the controller decides or the
 * port goes away (a controller that never answers on a live port blocks the call for
 * good). */
ZORVANE_API int32_t ZORVANE_CALL focus_single_focus_timeout(focus_handle_t *handle, uint32_t timeout_ms);

/* ---- Readers ----------------------------------------------------------------------- */
/* Both look at each read by itself: a frame split over two reads is not seen. A read is
 * walked from its first byte by the frames' length bytes (the third byte of each frame,
 * plus 6), without looking for the header byte, so a read that begins with stray bytes is
 * walked as if its first frame were as long as its third byte says: a frame that begins
 * within the first 6 bytes of such a read is never visited; one further on is visited
 * only when the steps happen to land on its first byte, and nothing after a step that
 * runs past the end of the read. Frames in the host's direction (0x01) and frames that
 * fail their CRC are stepped over. They store "串口未打开" for a port that is not open or
 * went away during the wait, and focus_read_sys_info also "串口发送失败" when its request
 * could not be written; the result query sends nothing and stores no other text. */

/* Collects the first result frame (kind 2 or 3) that the controller has sent and that is
 * still queued, or that arrives within 5 polls of 100 ms (about 500 ms). Sends nothing
 * and discards nothing, so it can pick up a result that followed an earlier command's
 * acknowledgement.
 *   ZORVANE_OK (0)             a result frame was read into *out
 *   ZORVANE_ERR_NULL (-1)      null handle or null out; nothing read
 *   ZORVANE_ERR_NOT_OPEN (-5)  port not open, or gone during the wait; text "串口未打开"
 *   ZORVANE_ERR_TIMEOUT (-8)   none came. *out then holds the last other frame of 3 or
 *                              more payload bytes that was seen (an acknowledgement,
 *                              say), or is untouched if there was none */
ZORVANE_API int32_t ZORVANE_CALL focus_query_result(focus_handle_t *handle, focus_result *out);

/* Asks for the system information (0xF5, after discarding what the controller sent
 * before) and takes the first answer of 15 or more payload bytes, whatever its kind,
 * within 20 polls of 100 ms (about 2 s after the write).
 *   ZORVANE_OK (0)             *out holds the answer's first 15 payload bytes
 *   ZORVANE_ERR_NULL (-1)      null handle or null out; nothing sent
 *   ZORVANE_ERR_NOT_OPEN (-5)  port not open, or gone during the wait; text "串口未打开"
 *   ZORVANE_ERR_FAILED (-6)    nothing could be written; text "串口发送失败"
 *   ZORVANE_ERR_TIMEOUT (-8)   no answer in time; text and *out unchanged */
ZORVANE_API int32_t ZORVANE_CALL focus_read_sys_info(focus_handle_t *handle, focus_sys_info *out);

#ifdef __cplusplus
}
#endif

#endif /* ZORVANE_H */
