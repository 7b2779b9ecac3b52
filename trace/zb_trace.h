// Host trace: the daemon's levelled, masked diagnostic log.
//
// Every source file names its trace module once, at file scope:
//
//     static constexpr char HTRACE_MODULE[] = "rcpd_hdlc";
//
// and traces with the call forms below, which add the module and line.
// A message that the level and mask reject costs one inline test: its
// arguments are not evaluated, nothing is formatted and no clock is read.
//
// Line layout (one line per message):
//   "%d %x %s %d/%d/%03d.%03d.%03d " counter, thread, UTC wall clock with
//   microseconds, ticks, ticks in ms, elapsed s/ms/us since the trace opened,
//   then "%s:%d\t[%s] " module, line, label, then the message.
#pragma once

#include <cstdint>

// Subsystem masks of the daemon's own messages.
inline constexpr uint32_t HTRACE_COMMON = 0x1;
inline constexpr uint32_t HTRACE_MAC = 0x4;
inline constexpr uint32_t HTRACE_APP = 0x800;
inline constexpr uint32_t HTRACE_TRANSPORT = 0x100000;
inline constexpr uint32_t HTRACE_SPI = 0x400000;
inline constexpr uint32_t HTRACE_UART = 0x800000;
// Errors and warnings carry every mask and bypass the mask test.
inline constexpr uint32_t HTRACE_ALL = 0xFFFFFFFF;

inline constexpr uint32_t HTRACE_MAX_FILE_SIZE = 52428800;
inline constexpr uint32_t HTRACE_KEEP_ROTATED = 3;
inline constexpr uint32_t HTRACE_LINE_MAX = 4096;
inline constexpr uint32_t OSIF_TICK_US = 15360;

// Configured level and mask, read by the inline filter. Written only by
// htrace_set_level and htrace_set_mask.
struct htrace_filter {
  uint8_t level;
  uint32_t mask;
};
extern htrace_filter g_htrace_filter;

inline bool htrace_enabled(uint8_t level, uint32_t mask) {
  if (level > g_htrace_filter.level) return false;
  return mask == HTRACE_ALL || (mask & g_htrace_filter.mask) != 0;
}

// Writes one line when the trace has a stream and the filter passes.
// file may be a path; only its base name is printed.
void htrace_emit(uint32_t mask, uint8_t level, const char *format, const char *file, int line, ...)
    __attribute__((format(printf, 3, 6)));

void htrace_set_level(uint8_t level);
void htrace_set_mask(uint32_t mask);

// Configures the console log with the program name (kept by pointer: the
// caller keeps it alive) and opens the trace log. Returns 0, -1 or -69.
int32_t htrace_open(const char *name);
// Flushes the trace stream, then the console log.
void htrace_flush(void);
// Closes the trace log file (never standard output).
void htrace_close(void);
// Part after the last '/', or the whole text; a null path gives "".
const char *htrace_basename(const char *path);
// Sequence number the next line will carry (capture records quote it).
uint32_t htrace_line_counter(void);
// Ticks of OSIF_TICK_US since the first call.
uint32_t osif_ticks(void);
// Reports a failed assertion ("assert from file %s:%d") and flushes.
void htrace_assert_failed(const char *file, int line);

#define HTRACE_MSG(mask, level, fmt, ...)                                          \
  do {                                                                             \
    if (htrace_enabled((level), (mask)))                                           \
      htrace_emit((mask), (level), fmt, HTRACE_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Errors: all masks, level 0. Warnings: all masks, level 1.
#define HTRACE_ERR(fmt, ...) HTRACE_MSG(HTRACE_ALL, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
#define HTRACE_WARN(fmt, ...) HTRACE_MSG(HTRACE_ALL, 1, fmt __VA_OPT__(, ) __VA_ARGS__)

// Assertion convention: a failed condition is traced and flushed, and
// execution continues. Evaluates to the condition so that callers can
// take their recovery path: if (!HTRACE_ASSERT(p)) return -23;
#define HTRACE_ASSERT(cond) \
  ((cond) ? true : (htrace_assert_failed(HTRACE_MODULE, __LINE__), false))
