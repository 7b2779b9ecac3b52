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

/* Where console lines go: bit 0 standard output (coloured), bit 1 the
 * console file; 0 turns the console log off. Initially 1. Test it for
 * non-zero before building a console message. */
extern int32_t kiv_out;

/* First call only: records app_name (kept by pointer, the caller keeps it
 * alive), reads <APP_NAME>_OUT (or var_name when not null) into kiv_out and,
 * when bit 1 is set, opens <app_name>.console in the working directory. */
void kiv_trace_config(const char *app_name, const char *var_name);

/* Writes one console line at level (colour on standard output: 0 red,
 * 1 yellow, 2 magenta, 3 blue, 4+ green). Only the first line of the
 * message is kept, cut to 1023 characters. Returns the characters written
 * by the last output done, 0 when no output is on. */
int kiv_printf(uint32_t level, const char *format, ...) KIV_PRINTF_LIKE(2, 3);

/* vsnprintf whose result is capped at size: the characters stored when the
 * whole text fits, size itself when it was cut or formatting failed. */
int kiv_snprintf(char *buf, size_t size, const char *format, ...) KIV_PRINTF_LIKE(3, 4);
int kiv_vsnprintf(char *buf, size_t size, const char *format, va_list args)
    KIV_PRINTF_LIKE(3, 0);

/* Flushes the console file when it is open. */
void kiv_flush_trace(void);

/* ZB_TRACE_LEVEL (decimal, 0..4) or the default. */
uint8_t kiv_config_trace_level(uint8_t default_level);
/* ZB_TRACE_MASK (hexadecimal, optional 0x) or the default. */
uint32_t kiv_config_trace_mask(uint32_t default_mask);

/* Rotates the console file when force is set, or when it has grown past
 * 52428799 bytes; three rotated files are kept. */
void kiv_check_and_rotate_trace_file(int force);

/* Runs the script <dir><ZB_LOGFILE_POST_ROTATE_SH> in the background with
 * two arguments: rotated_file and the process id in decimal. The script is
 * started directly, without a shell; the library reaps it. */
void kiv_trace_post_rotate(const char *dir, const char *rotated_file);

/* ---- Buffer, signal and ZDO printing ---------------------------------- */

/* ---- MAC-split frame dump --------------------------------------------- */

/* ---- Zigbee name tables ----------------------------------------------- */

/* ---- Error texts and printing ----------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* KIV_TRACE_H */
