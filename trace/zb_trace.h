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
//   "%u %x %s %u/%llu/%03u.%03u.%03u " counter, thread, UTC wall clock with
//   microseconds, ticks, ticks in ms, elapsed s/ms/us since the trace opened,
//   then "%s:%d\t[%s] " module, line, label, then the message, then a
//   newline unless the format ends with one. A line of more than
//   HTRACE_LINE_MAX bytes is dropped; its counter value is skipped.
//
//   12 9c4f1e80 2025-03-01 10:15:02 004211 65/998/001.004.211 rcpd_hdlc:246\t[INFO1] ...
//
// The label is the mask's name and the level ("APP2") when the mask has one
// bit, "ERROR" for level 0 with all masks, else "INFO" and the level.
//
// Lines go to <log dir><name>.log (log dir: base path 6), or to standard
// output when that cannot be opened. The log is a regular file, never
// reached through a symbolic link (one at its name is refused with a line
// on standard error, as if the file could not be opened); a log that cannot
// be created is told on standard error with the first line that goes to
// standard output instead. Lines to standard output go with the console's
// (kiv_write_text): in order, and never waiting for the reader. Lines for the log
// wait in a buffer of one file-system block and go out in one write, whole
// lines only: when the buffer is full, when the oldest line has waited a
// second (the main loop asks htrace_flush_due_us and calls
// htrace_flush_if_due), at htrace_flush and when the process exits. A
// write that the disk cannot take whole is cut back to its last whole line;
// the lines lost show as a gap in the counter. Standard error is told once;
// lines are then dropped until the disk (and the file-size limit) leave
// room for them and 16 KiB more, and told again when writing resumes. Past
// HTRACE_MAX_FILE_SIZE the log is renamed <name>.log.<n> and reopened; the HTRACE_KEEP_ROTATED
// newest stay. The first rotation of a run takes n one past the largest found in a configured log
// directory, and 0 without one (the working directory is not scanned). The size that
// decides counts what the trace wrote; a log that has gone (removed, renamed away) is replaced, and
// one that others changed is measured again, whenever the trace writes it out. A "trace_off" file
// in the working directory keeps the trace silent from the open, or from the next rotation when it
// appears later.
//
// Threads: every entry point may be called from any thread, but not from a
// signal handler (a line is built under a non-recursive mutex). Lines to
// standard output pass through the console library, which takes no locks:
// without its log file, the trace is for the console's thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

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

// What the call forms test: level 0 switches the trace off entirely.
inline bool htrace_wanted(uint8_t level, uint32_t mask) {
  return g_htrace_filter.level != 0 && htrace_enabled(level, mask);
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
// Writes out the waiting lines, then flushes the console log.
void htrace_flush(void);
// Microseconds until the waiting lines are due to go out (0: now), or
// 0xFFFFFFFF while none waits: a bound for the main loop's wait.
uint32_t htrace_flush_due_us(void);
// Writes out the waiting lines once they are due.
void htrace_flush_if_due(void);
// From now on a trace without its log file writes to standard error rather
// than standard output (which carries a capture). Call before htrace_open.
void htrace_fallback_to_stderr(void);
// Closes the trace log file (never standard output); later messages are
// discarded.
void htrace_close(void);
// Part after the last '/', or the whole text; a null path gives "".
const char *htrace_basename(const char *path);
// Sequence number the next line will carry (capture records quote it).
uint32_t htrace_line_counter(void);
// Ticks of OSIF_TICK_US since the first call (which returns 0). Past
// 65955840 seconds it is an assertion and the count wraps.
uint32_t osif_ticks(void);

// A tick count and whether its seconds exceeded the 65955840 s range.
struct osif_tick_count {
  uint32_t ticks;
  bool out_of_range;
};
// Ticks from base to now, two raw monotonic readings (now not before base).
osif_tick_count osif_ticks_between(const timespec *base, const timespec *now);

// The measured fields of a line's prefix.
struct htrace_stamp {
  uint32_t counter;
  uint32_t thread;
  const char *wall_clock;  // "%F %T %06li", UTC
  uint32_t ticks;
  uint64_t elapsed_us;  // since the trace opened its log
};
// Formats the prefix of a line into line. Returns its length, or -1 when it
// does not fit (with its NUL).
int32_t htrace_format_prefix(std::span<char> line, const htrace_stamp *stamp);
// Reports a failed assertion ("assert from file %s:%d") and flushes.
void htrace_assert_failed(const char *file, int line);

#define HTRACE_MSG(mask, level, fmt, ...)                                                    \
  do {                                                                                       \
    if (htrace_wanted((level), (mask)))                                                      \
      htrace_emit((mask), (level), fmt, HTRACE_MODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Errors: all masks, level 0. Warnings: all masks, level 1.
#define HTRACE_ERR(fmt, ...) HTRACE_MSG(HTRACE_ALL, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
#define HTRACE_WARN(fmt, ...) HTRACE_MSG(HTRACE_ALL, 1, fmt __VA_OPT__(, ) __VA_ARGS__)

// Assertion convention: a failed condition is traced and flushed, and
// execution continues. Evaluates to the condition so that callers can
// take their recovery path: if (!HTRACE_ASSERT(p)) return -23;
#define HTRACE_ASSERT(cond) ((cond) ? true : (htrace_assert_failed(HTRACE_MODULE, __LINE__), false))
