/* kelmir.h: host interface of the X/Y/Z motion platform library.
 *
 * The library drives one platform per handle over a serial port (115200 baud, 8 data
 * bits, no parity, one stop bit). Moves are written as one frame each and the call
 * returns: the library never waits for the platform to answer or to finish a move, and
 * it does not track where the platform stands. What the platform reports comes back in
 * its upload frames, which axis_read_upload collects. Every call is synchronous and runs
 * on the caller's thread; the library starts no thread and keeps no state outside its
 * handles.
 *
 * Frames sent: header byte chosen by the host at init, direction 0x01, payload length,
 * command code, payload of 16-bit values (low byte first), CRC-16/MODBUS (low byte first).
 *
 * Results (named by the KELMIR_ macros below): a move returns the number of bytes
 * written (12 or 24); axis_read_upload returns KELMIR_OK (0) when it filled the record.
 * KELMIR_ERR_NULL (-1) null handle or record (nothing sent or read, text unchanged);
 * KELMIR_ERR_NOT_OPEN (-5) port not open or gone ("串口未打开"); KELMIR_ERR_FAILED (-6) position
 * beyond a limit or the frame not sent (see the function); KELMIR_ERR_NO_FRAME (-7) no
 * usable upload frame (see the function); KELMIR_ERR_TIMEOUT (-8) nothing arrived (text
 * unchanged).
 * Failures that a host should see explained also replace the text that axis_get_error
 * returns. A success never clears that text.
 *
 * Software limits: given once at init and fixed for the life of the handle. A move whose
 * positions lie outside them is refused before anything is written.
 *
 * Not sent: a write that fails, or that reports success but moves no byte at all within
 * the write time-out (the port or its adapter has gone away, or flow control holds the
 * line), gives -6 with "串口发送失败". A write cut short after at least one byte returns
 * the short count, so a host that needs the whole frame compares the result with 12 or 24.
 *
 * Port gone: when a read of axis_read_upload finds that the port itself has gone (the
 * device end hung up, the adapter was pulled), the call ends at once with -5 and
 * "串口未打开", the port's time-outs put back first. POSIX counts every failed read as such
 * (end of file after a hang-up, EIO, ENXIO, ...). Windows counts a failed ReadFile, and an
 * empty one after which ClearCommError fails; a ReadFile that fails with
 * ERROR_OPERATION_ABORTED after a line error (the port's DCB has fAbortOnError set) is a
 * live port: ClearCommError clears the error and the read counts as an empty one. A read
 * that merely brings nothing keeps its meaning. The handle stays valid but its port stays
 * gone: later moves find their write failing (-6, "串口发送失败"); close the handle and
 * init again once the device is back.
 *
 * Protocol limits: moves are not answered, so no late answer can be taken for another
 * call's; what the platform made of a move shows only in its later upload frames.
 * axis_read_upload looks for the header byte in what it read, so stray bytes before an
 * upload frame do not hide it (a stray 0x7A or 0x7B can: see the function).
 *
 * Time-outs: axis_read_upload switches the port to reads that return at once and puts the
 * time-outs in force before it back on every way out. When the port cannot report them at
 * that moment (GetCommTimeouts fails), the standing set is put back: a read or write of n
 * bytes ends after at most 500 ms + 10 ms per byte, a read also 100 ms after its last
 * byte.
 *
 * Running out of memory inside a move makes it return -6, inside axis_read_upload -7;
 * the text is then left unchanged and the port's time-outs are put back first.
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
 *  - Records are packed without gaps and little-endian, as the library's platforms are.
 */
#ifndef KELMIR_H
#define KELMIR_H

/* Version of Kelmir, the same for this header and the library built with it (the build
 * checks that they agree). No export reports it; on Windows the DLL's version resource
 * carries it as well. */
#define KELMIR_VERSION_MAJOR 0
#define KELMIR_VERSION_MINOR 3
#define KELMIR_VERSION_PATCH 0
#define KELMIR_VERSION_STRING "0.3.0"

#include <stdint.h>

#if defined(KELMIR_DECLARATIONS_ONLY)
#define KELMIR_API
#elif defined(_WIN32)
#if defined(KELMIR_BUILD)
#define KELMIR_API __declspec(dllexport)
#else
#define KELMIR_API __declspec(dllimport)
#endif
#elif defined(KELMIR_BUILD)
#define KELMIR_API __attribute__((visibility("default")))
#else
#define KELMIR_API
#endif

/* Calling convention of every function: cdecl on Windows, 32-bit hosts included (a .NET
 * declaration needs CallingConvention.Cdecl, LabVIEW the "C" convention). */
#if defined(_WIN32)
#define KELMIR_CALL __cdecl
#else
#define KELMIR_CALL
#endif

/* Results. The values never change; every function lists the ones it returns. */
#define KELMIR_OK 0               /* success */
#define KELMIR_ERR_NULL (-1)      /* null handle or record */
#define KELMIR_ERR_NOT_OPEN (-5)  /* port not open or gone */
#define KELMIR_ERR_FAILED (-6)    /* position beyond a limit, or the frame not sent */
#define KELMIR_ERR_NO_FRAME (-7)  /* no usable upload frame */
#define KELMIR_ERR_TIMEOUT (-8)   /* nothing arrived */

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one open platform. */
typedef struct axis_handle axis_handle_t;

/* The records are packed, without gaps, and their sizes checked as this header is
 * compiled. A tool that reads the header to declare the functions in another language
 * (cffi's cdef, pycparser) defines KELMIR_DECLARATIONS_ONLY as it preprocesses it, as in
 * `cc -E -P -DKELMIR_DECLARATIONS_ONLY kelmir.h`: the #pragma pack lines, the size
 * checks and the export attribute, which such a tool does not read, are then left out, and
 * the tool packs the records itself (cffi: ffi.cdef(text, packed=True)); docs/hosts.md
 * shows a session. Never define it to compile a program: the records would get the
 * compiler's gaps. */
#ifndef KELMIR_DECLARATIONS_ONLY
#pragma pack(push, 1)
#endif

/* Software limits, in the units of the move positions. Each axis has its maximum before
 * its minimum; both bounds are inclusive. The values are not validated: a minimum above
 * its maximum makes every position of that axis fail. A bound beyond the 16-bit range
 * of positions never binds on its side. */
typedef struct axis_limits {
    int32_t x_max;
    int32_t x_min;
    int32_t y_max;
    int32_t y_min;
    int32_t z_max;
    int32_t z_min;
} axis_limits;

/* The motion of one axis in a three-axis move. `position` is the target (absolute move)
 * or the displacement (relative move), and the only value tested against the limits;
 * `param1` and `param2` are sent bit for bit and never tested. */
typedef struct axis_motion {
    int16_t position;
    uint16_t param1;
    uint16_t param2;
} axis_motion;

/* The first 13 payload bytes of an upload frame, in their order: the 16-bit fields are
 * the payload's little-endian values. The library gives the fields no meaning. */
typedef struct axis_upload_data {
    uint8_t byte0;    /* payload byte 0 */
    uint16_t word1;   /* payload bytes 1 (low) and 2 (high) */
    uint16_t word3;   /* payload bytes 3 (low) and 4 (high) */
    uint16_t word5;   /* payload bytes 5 (low) and 6 (high) */
    uint8_t bytes7[6]; /* payload bytes 7 to 12 */
} axis_upload_data;

#ifndef KELMIR_DECLARATIONS_ONLY
#pragma pack(pop)
#endif

#if defined(KELMIR_DECLARATIONS_ONLY)
/* no size checks: the reading tool lays the records out */
#elif defined(__cplusplus)
static_assert(sizeof(axis_limits) == 24, "axis_limits is 24 bytes");
static_assert(sizeof(axis_motion) == 6, "axis_motion is 6 bytes");
static_assert(sizeof(axis_upload_data) == 13, "axis_upload_data is 13 bytes");
#else
_Static_assert(sizeof(axis_limits) == 24, "axis_limits is 24 bytes");
_Static_assert(sizeof(axis_motion) == 6, "axis_motion is 6 bytes");
_Static_assert(sizeof(axis_upload_data) == 13, "axis_upload_data is 13 bytes");
#endif

/* ---- Handle ------------------------------------------------------------------------ */

/* Opens the platform's port. Every frame of the handle starts with the low 8 bits of
 * `header` (0x1A5 gives 0xA5, -1 gives 0xFF). `limits` may be null for no limits;
 * otherwise its six values are copied, and later changes to the host's record have no
 * effect. Returns null when the name is null, memory runs out or the port cannot be
 * opened (missing, no permission, already in use, not a terminal); no error text is kept
 * in that case. The system's reason is left in errno (POSIX) or GetLastError()
 * (Windows), untouched by the clean-up: for example ENOENT (no such port), EACCES (no
 * permission; on Linux the user is usually not in the group that owns the port,
 * dialout), EBUSY (another handle or program holds the port), ENOTTY (not a terminal),
 * ENOMEM (memory ran out); ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
 * ERROR_ACCESS_DENIED (also a COM port in use by another program),
 * ERROR_SHARING_VIOLATION, ERROR_NOT_ENOUGH_MEMORY. */
KELMIR_API axis_handle_t *KELMIR_CALL axis_init(const char *port_name, int32_t header, const axis_limits *limits);

/* Closes the port and frees the handle. Null is ignored. Texts returned by
 * axis_get_error for this handle are invalid afterwards. */
KELMIR_API void KELMIR_CALL axis_close(axis_handle_t *handle);

/* The handle's last error text (UTF-8, NUL-terminated): empty while nothing has failed,
 * "null handle" for a null handle. Valid until the text is next replaced or the handle
 * is closed. */
KELMIR_API const char *KELMIR_CALL axis_get_error(axis_handle_t *handle);

/* Discards everything the port has received and not yet read, so that the next
 * axis_read_upload sees only what arrives afterwards. The only call that discards
 * received bytes: moves do not. Does not block; null is ignored; the text is untouched. */
KELMIR_API void KELMIR_CALL axis_flush(axis_handle_t *handle);

/* ---- Moves ------------------------------------------------------------------------- */
/* Each tests its positions against the limits, X then Y then Z, stopping at the first
 * axis out of range, then writes one frame and returns without waiting for an answer.
 * Blocks only for the write: at most 500 ms + 10 ms per byte.
 *   12 or 24                  the number of bytes written (smaller when the write was cut
 *                             short)
 *   KELMIR_ERR_NULL (-1)      null handle, or for the three-axis moves a null record;
 *                             nothing sent
 *   KELMIR_ERR_NOT_OPEN (-5)  port not open; text "串口未打开"
 *   KELMIR_ERR_FAILED (-6)    a position beyond its limits: text "X轴超出限位", "Y轴超出限位" or
 *                             "Z轴超出限位", nothing sent; or the write failed or moved no
 *                             byte: text "串口发送失败"
 * No move is retried. */

/* Single-axis moves: only the low 16 bits of each argument are used; `position` is
 * read as a signed 16-bit value (40000 is -25536). The limit test takes 0 for the two
 * axes that do not move, so a limit range that excludes 0 on another axis refuses every
 * single-axis move with that axis's text. Payload: position, param1, param2. */
KELMIR_API int32_t KELMIR_CALL axis_x_move(axis_handle_t *handle, int32_t position, int32_t param1, int32_t param2); /* 0xA1 */
KELMIR_API int32_t KELMIR_CALL axis_y_move(axis_handle_t *handle, int32_t position, int32_t param1, int32_t param2); /* 0xA2 */
KELMIR_API int32_t KELMIR_CALL axis_z_move(axis_handle_t *handle, int32_t position, int32_t param1, int32_t param2); /* 0xA3 */

/* Three-axis moves: the records are read once during the call and not kept. Payload: the
 * X, Y and Z records in turn, 18 bytes. The relative move tests each displacement against
 * its axis's limits as if it were a position, whatever the platform's present position. */
KELMIR_API int32_t KELMIR_CALL axis_xyz_abs_move(axis_handle_t *handle, const axis_motion *x, const axis_motion *y,
                                                 const axis_motion *z); /* 0xA5 */
KELMIR_API int32_t KELMIR_CALL axis_xyz_rel_move(axis_handle_t *handle, const axis_motion *x, const axis_motion *y,
                                                 const axis_motion *z); /* 0xA4 */

/* ---- Upload frames ----------------------------------------------------------------- */

/* Collects what the platform has sent since the last call or axis_flush, without sending
 * a request, and fills `out` from the last complete upload frame in it (header 0x7A or
 * 0x7B, command 0xF5, any direction byte). Up to five non-blocking reads 100 ms apart, so
 * it blocks at most about 500 ms; it returns right after the first read that brings data,
 * which takes at most 4096 bytes (the rest stays queued for the next call). The bytes
 * read are consumed whatever they held: a frame cut off at the end of a read is lost.
 * The bytes are scanned from the first: a 0x7A or 0x7B byte whose third byte on (the
 * length) is 18 or less is stepped over whole (length + 6 bytes) as a frame, any other
 * byte alone. So an upload frame of more than 18 payload bytes is never found, and a stray
 * 0x7A or 0x7B with a small byte two places on is taken for a frame: an upload frame that
 * begins inside the bytes it covers is not found, and when they run past the end of the
 * read the scan stops there.
 *   KELMIR_OK (0)             `out` filled from the first 13 payload bytes; later payload
 *                             bytes are ignored
 *   KELMIR_ERR_NULL (-1)      null handle or null `out`; the port is not touched
 *   KELMIR_ERR_NOT_OPEN (-5)  port not open, or gone during the reads; text "串口未打开"
 *   KELMIR_ERR_NO_FRAME (-7)  no upload frame among the bytes read: text "未找到上传帧"; the
 *                             last upload frame fails its CRC (an intact earlier one is
 *                             not used): text "CRC校验失败"; its payload is shorter than 13
 *                             bytes: text "载荷不足"
 *   KELMIR_ERR_TIMEOUT (-8)   nothing arrived; text unchanged
 * On every failure `out` keeps its contents. */
KELMIR_API int32_t KELMIR_CALL axis_read_upload(axis_handle_t *handle, axis_upload_data *out);

#ifdef __cplusplus
}
#endif

#endif /* KELMIR_H */
