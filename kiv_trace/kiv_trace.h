/*
 * kiv_trace: console log and Zigbee pretty-printing for host programs.
 *
 * One header for C and C++. The library keeps one process-wide state, takes
 * no locks (calls must not overlap) and allocates nothing on the heap.
 * It requires one function of its host: zb_osif_get_file_size().
 */
#ifndef KIV_TRACE_H
#define KIV_TRACE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIV_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KIV_PRINTF_LIKE(fmt, args)
#endif

/* ---- Host function ---------------------------------------------------- */

/* Size of the file at path in bytes (low 32 bits), or 0xFFFFFFFF when it
 * cannot be examined. Provided by the host program. */
uint32_t zb_osif_get_file_size(const char *path);

/* ---- Console log and rotation ----------------------------------------- */

/* Where console lines go: bit 0 standard output, bit 1 the console file;
 * 0 turns the console log off. Initially 1. Test it for non-zero before
 * building a console message. */
extern int32_t kiv_out;

/* First call only: records app_name (kept by pointer, the caller keeps it
 * alive), reads <APP_NAME>_OUT (or var_name when not null) into kiv_out and,
 * when bit 1 is set, opens <app_name>.console in the working directory.
 * The file is a regular file of the console's own: a symbolic link at the
 * name is refused, a name with other (hard) links is replaced by a new
 * file, and either, like a file that cannot be created, is told in one
 * line on standard error; the console then goes on without its file. */
void kiv_trace_config(const char *app_name, const char *var_name);

/* Writes one console line at level. Only the first line of the message is
 * kept, cut to 1023 characters. Before kiv_trace_config() the name printed
 * is "kiv_trace".
 *
 * Standard output gets the line in the form its reader takes:
 *   a terminal      coloured by level (0 red, 1 yellow, 2 magenta, 3 blue,
 *                   4+ green), ending in CR LF; with NO_COLOR set, whatever
 *                   its value, the plain line of the file instead
 *   the journal     (JOURNAL_STREAM names the descriptor's open file) the
 *                   syslog priority first, <3> for level 0, <4> for 1, <6>
 *                   for the rest, then the line without colour, ending in LF
 *   anything else   the line without colour, ending in LF
 * Escape sequences of the message are overwritten with 0x06 bytes in every
 * line but the coloured one.
 *
 * The line never waits for a reader of standard output: what it does not
 * take now is kept (64 KiB at most) and written when it drains; a line that
 * finds no room is dropped whole and counted, and once the output flows
 * again a line at level 1 says "console output resumed, N lines dropped".
 * A pipe, FIFO or terminal is written through an open file description of
 * the library's own, non-blocking, so the one the host inherited (shared
 * with other processes) keeps its flags; where that cannot be opened, the
 * line is written only when a zero-timeout poll finds room. A socket is
 * written with MSG_DONTWAIT. A host with an event loop waits for
 * kiv_console_wait_fd() and calls kiv_console_drain(); other hosts see the
 * kept lines go out with the next line, or with kiv_flush_trace(). The
 * host's own stdio output to the same stream is flushed first (and waits
 * as stdio does).
 *
 * Returns the characters of the last output done (the file's when file
 * output is on; a line kept for later counts as written), 0 when no output
 * is on or the line was dropped. */
int kiv_printf(uint32_t level, const char *format, ...) KIV_PRINTF_LIKE(2, 3);

/* vsnprintf whose result is capped at size: the characters stored when the
 * whole text fits, size itself when it was cut or formatting failed. */
int kiv_snprintf(char *buf, size_t size, const char *format, ...) KIV_PRINTF_LIKE(3, 4);
int kiv_vsnprintf(char *buf, size_t size, const char *format, va_list args) KIV_PRINTF_LIKE(3, 0);

/* Flushes the console: file lines are written as they are made (one write
 * each), and the lines kept for standard output go as far as its reader
 * takes them now. Never waits. A description of the library's own whose
 * descriptor now holds another file is closed. */
void kiv_flush_trace(void);

/* Descriptor that the standard-output lines go to: STDOUT_FILENO at first;
 * a host whose standard output carries data (a capture) passes
 * STDERR_FILENO. */
void kiv_set_console_fd(int fd);

/* Descriptor to wait on until it is writable while standard-output lines
 * are kept for a slow reader, else -1. Valid until the next call of this
 * library. */
int kiv_console_wait_fd(void);

/* Writes the kept standard-output lines as far as the reader takes them
 * now, then the line about dropped ones when they all went out. */
void kiv_console_drain(void);

/* Writes whole lines of the host's own (len bytes, at most 64 KiB) to fd
 * without waiting: on the console descriptor in order with the console
 * lines, kept and dropped as they are; on any other descriptor only when a
 * zero-timeout poll finds room, in one write. Returns the bytes written or
 * kept, 0 when nothing was taken, -1 with errno set when fd failed. */
int kiv_write_text(int fd, const char *text, size_t len);

/* kiv_write_text of a formatted text: at most 4095 characters, a longer
 * text cut there. Returns as kiv_write_text does, 0 when the text is empty
 * or cannot be formatted. */
int kiv_write_textf(int fd, const char *format, ...) KIV_PRINTF_LIKE(2, 3);

/* ZB_TRACE_LEVEL (decimal, 0..4) or the default. */
uint8_t kiv_config_trace_level(uint8_t default_level);
/* ZB_TRACE_MASK (hexadecimal, optional 0x) or the default. */
uint32_t kiv_config_trace_mask(uint32_t default_mask);

/* Rotates the console file when force is set, or when it has grown past
 * 52428799 bytes; three rotated files are kept. */
void kiv_check_and_rotate_trace_file(int force);

/* Runs the script <dir><ZB_LOGFILE_POST_ROTATE_SH> (the value alone when it
 * is an absolute path), when it exists, in the background with two
 * arguments: rotated_file and the process id in decimal.
 * The script is started directly, without a shell (one without "#!" runs
 * through /bin/sh); the caller has no child process to reap afterwards. */
void kiv_trace_post_rotate(const char *dir, const char *rotated_file);

/* ---- Buffer, signal and ZDO printing ---------------------------------- */

/* Prints len bytes at data as console lines (level 4) of 16 bytes each:
 * the prefix built from format for every row, " %p: ", hex columns, then
 * text columns. Does nothing for len below 1. */
void kiv_print_buf(const void *data, int32_t len, const char *format, ...) KIV_PRINTF_LIKE(3, 4);

/* Prints one console line (level 2) naming stack signal sig and its status.
 * For status 0 of the signals with parameters, reads them from the packed
 * little-endian record after the 4-byte header at signal; signal is read
 * only then, and not at all while kiv_out is 0. */
void kiv_print_signal(uint8_t sig, uint8_t status, const void *signal);

/* Kept for host programs that call it; has no effect. */
void kiv_print_zdo_data(void);

/* ---- MAC-split frame dump --------------------------------------------- */

/* Readable bytes that kiv_fill_macsplit_buf() needs at the frame pointer,
 * whatever the frame's own length: fixed offsets up to byte 276 are read. */
#define KIV_MACSPLIT_MIN_FRAME_BUF 277

/* Describes the MAC-split frame at frame in one NUL-terminated line in buf.
 * direction 1 is host to radio, 0 radio to host (bit 0 counts). Never
 * writes buf[size - 1] or beyond, so size 1 leaves buf untouched and a size
 * below 1 writes nothing. frame must have KIV_MACSPLIT_MIN_FRAME_BUF
 * readable bytes; nothing past them is read. */
void kiv_fill_macsplit_buf(char *buf, int32_t size, uint8_t direction, const uint8_t *frame);

/* Name of PIB attribute attr_id (low 8 bits count), "attribute unknown"
 * when it has none. The text is constant. */
const char *printSetGetAttr(uint32_t attr_id);

/* ---- Zigbee name tables ----------------------------------------------- */

/* Each returns a constant text, never null: "???" for a key that has no
 * name unless stated otherwise. Keys are cut to the width of their type. */

/* ZCL command name. With bit 0 of is_general set, the general command
 * cmd_id of any cluster; otherwise the cluster's command, "TBD" for the
 * named clusters without a command table (except 0x0000, 0x0007, 0xFC02). */
const char *get_cmd_id_str(uint8_t is_general, uint16_t cluster_id, uint8_t cmd_id);
/* Application profile name. */
const char *get_endpoint_profile_id_str(uint16_t profile_id);
/* Device type name. */
const char *get_endpoint_device_id_str(uint16_t device_id);
/* Cluster name. */
const char *get_cluster_id_str(uint16_t cluster_id);
/* Attribute name within its cluster: "TBD" for named clusters without an
 * attribute table; for one with a table, an unlisted attribute gives
 * "Cl_<cluster>_Attr_<attr>_unknown" in a static buffer that the next call
 * overwrites (the test cluster 0xFC02 gives "???" instead). */
const char *get_cluster_attr_id_str(uint16_t cluster_id, uint16_t attr_id);
/* ZCL data type name. */
const char *get_attr_type_str(uint8_t attr_type);
/* Names of the access flags set in access, separated by single spaces, or
 * the empty text. Built in a static buffer that the next call overwrites. */
const char *get_attr_access_str(uint8_t access);
/* Device callback id name (ids 0 to 107). */
const char *get_device_cb_id_str(uint8_t cb_id);
/* ZCL status name. */
const char *get_zcl_status_str(uint8_t status);
/* ZDP status name. */
const char *get_zdp_status_str(uint8_t status);

/* ---- Error texts and printing ----------------------------------------- */

/* A stack error code is -(category * 256 + value): category 0 generic,
 * 1 system, 2 MAC, 3 NWK, 4 APS, 5 ZDO, 6 CBKE, 7 watchdog, 8 serial,
 * 9 NVRAM, 10 macsplit, 11 NCP. */

/* Severity name: 1 "minor", 0xFE "Major", 0xFF "FATAL", else "???". */
const char *get_err_sev_str(uint8_t severity);

/* Constant name of an error code, "???" when it has none. */
const char *kiv_get_error_str(int32_t code);

/* Prints one red console line (level 0) for an error code; nothing while
 * kiv_out is 0. For an unknown category (above 11, or a positive code from
 * 256) the line is "error <sev> <code>: categ <c> err <v> <n>", where n is
 * the low 8 bits of -code, printed unsigned like c and v. */
void kiv_print_error(uint8_t severity, int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* KIV_TRACE_H */
