#include "trace/zb_trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv_trace/kiv_trace.h"
#include "osif/zb_osif_file.h"
#include "osif/zb_osif_time.h"

static constexpr char HTRACE_MODULE[] = "zb_trace";

htrace_filter g_htrace_filter = {4, HTRACE_ALL};

namespace {

constexpr int32_t HTRACE_NOT_OPENED = -69;
constexpr size_t HTRACE_NAME_SIZE = 256;
constexpr size_t HTRACE_WALL_CLOCK_SIZE = 48;
constexpr uint32_t HTRACE_INDEX_UNKNOWN = 0xFFFFFFFF;
// Whole seconds up to which the tick count fits in 32 bits.
constexpr uint32_t OSIF_TICKS_MAX_SECONDS = 4294 * OSIF_TICK_US;
static_assert(OSIF_TICKS_MAX_SECONDS == 65955840);
constexpr size_t HTRACE_STREAM_BUF_MAX = 65536;
constexpr size_t HTRACE_STREAM_BUF_DEFAULT = 8192;
// Longest time a written line may wait in the buffer.
constexpr uint32_t HTRACE_FLUSH_PERIOD_US = 1000000;
// Room a log that failed waits for, beyond the lines, before it is written
// again: a disk that gives back a few bytes does not turn it on and off.
constexpr uint64_t HTRACE_RESUME_ROOM = 16384;

// Label names of the mask bits, bit 0 first.
constexpr const char *HTRACE_MASK_NAMES[32] = {
    "COMMON", "MEM",      "MAC",     "NWK",      "APS",        "ZSE",   "ZDO",  "SECUR",
    "ZCL",    "ZLL",      "SSL",     "APP",      "LWIP",       "ALIEN", "ZGP",  "MAC_API",
    "MACLL",  "SPECIAL1", "BATTERY", "OTA",      "TRANSPORT",  "USB",   "SPI",  "UART",
    "JSON",   "HTTP",     "CLOUD",   "ZBDIRECT", "DIAGNOSTIC", "NS",    "TEST", "ADDR"};

// The trace state. lock guards every field; counter and fd are atomics
// only so that htrace_line_counter and the early test of htrace_emit may
// peek at them without it.
struct htrace_state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<uint32_t> counter{0};  // sequence number of the next line
  std::atomic<int> fd{-1};           // log file, standard output (or error), or none
  bool file_is_log = false;          // fd is the log file: buffered, size check, close
  bool fallback_stderr = false;      // no log file: standard error, not standard output
};

// The log file, guarded by the trace lock. Lines collect in buf and go out
// in one write when it is full, when a line has waited a second, and at
// every flush; only whole lines are written.
struct htrace_log_state {
  char saved_name[HTRACE_NAME_SIZE];  // program name, empty until the first open
  char dir[ZB_FILE_PATH_SIZE];        // log directory, "" for the working directory
  char path[ZB_FILE_PATH_SIZE];       // dir, saved_name, ".log"
  uint32_t rotation_index;            // last rotated file, HTRACE_INDEX_UNKNOWN until learned
  timespec time_base;                 // start of elapsed times; tv_sec -1 until the first open
  uint64_t size;                      // bytes in the file: at open, plus every write
  size_t capacity;                    // bytes of buf in use: one block of the file system
  size_t used;                        // bytes of lines waiting in buf
  timespec pending_since;             // when the oldest waiting line was made
  bool write_failed;                  // lines were lost: told once until a write works
  int open_errno;                     // why the log did not open, until that is told
  time_t clock_second;                // second of clock_text, -1 before the first line
  char clock_text[24];                // "%F %T" of clock_second
};

htrace_state g_trace;
htrace_log_state g_log = {{}, {}, {}, HTRACE_INDEX_UNKNOWN, {-1, -1}, 0, 0, 0, {}, false,
                          0,  -1, {}};
// Lines waiting to be written. Kept out of g_log, whose initial values
// place it in the program's data: zero-initialized, the buffer's pages
// become resident only once a trace is written.
char g_log_buf[HTRACE_STREAM_BUF_MAX];

// The calling thread's identifier, asked once per thread. The child of a
// fork is a new thread: the handler forgets the parent's value.
thread_local uint32_t t_thread_id = 0;

void forget_thread_id(void) {
  t_thread_id = 0;
}

uint32_t thread_id(void) {
  if (t_thread_id == 0) t_thread_id = uint32_t(gettid());
  return t_thread_id;
}

// One message on its way into a line.
struct htrace_message {
  const char *format;
  const char *module;  // base name shown in the line
  int line;
  uint32_t mask;
  uint8_t level;
  timeval wall_clock;  // read before the lock is taken
};

// The reading of the first call: every tick count counts from it.
const timespec *osif_tick_base(const timespec *now) {
  static const timespec base = *now;
  return &base;
}

// A piece-by-piece writer into a line; it fails for good once a piece does
// not fit with a terminating NUL.
struct htrace_out {
  char *at;
  size_t left;  // room, the terminating NUL included
  bool ok;

  void text(const char *s, size_t n) {
    if (!ok || n >= left) {
      ok = false;
      return;
    }
    memcpy(at, s, n);
    at += n;
    left -= n;
    *at = '\0';
  }
  void text(const char *s) { text(s, strlen(s)); }
  // Decimal, zero-padded to at least width digits.
  void number(uint64_t v, size_t width = 1) {
    char digits[24];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (; n < width; ++n) digits[sizeof digits - 1 - n] = '0';
    text(digits + sizeof digits - n, n);
  }
  void hex(uint32_t v) {
    char digits[8];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    text(digits + sizeof digits - n, n);
  }
  void signed_number(int v) {
    if (v < 0) text("-", 1);
    number(v < 0 ? uint64_t(-int64_t(v)) : uint64_t(v));
  }
};

// The mask's name and the level for a single bit, "ERROR" for level 0
// with all masks, else "INFO" and the level.
void htrace_label(htrace_out *out, uint32_t mask, uint8_t level) {
  if (std::has_single_bit(mask)) {
    out->text(HTRACE_MASK_NAMES[std::countr_zero(mask)]);
  } else if (level == 0 && mask == HTRACE_ALL) {
    out->text("ERROR", 5);
    return;
  } else {
    out->text("INFO", 4);
  }
  out->number(level);
}

// Length after appending a piece of n characters at used, or -1 when the
// piece failed or did not fit with its NUL.
int32_t htrace_fit(std::span<char> line, int32_t used, int n) {
  if (used < 0 || n < 0 || size_t(used) + size_t(n) >= line.size()) return -1;
  return used + n;
}

bool htrace_ends_with_newline(const char *format) {
  const size_t len = strlen(format);
  return len > 0 && format[len - 1] == '\n';
}

// Everything in this namespace runs with the trace lock held. The lock is
// not recursive, so every entry point that may trace is hidden here behind
// a deleted declaration: a call to one of them does not compile. What runs
// here reaches only the C library, the file utilities (which never trace)
// and the console library (which cannot reach this trace).
namespace under_lock {

void htrace_emit(uint32_t, uint8_t, const char *, const char *, int, ...) = delete;
void htrace_assert_failed(const char *, int) = delete;
void htrace_flush(void) = delete;
int32_t htrace_open(const char *) = delete;
void htrace_close(void) = delete;
const char *htrace_basename(const char *) = delete;
uint32_t osif_ticks(void) = delete;
const char *zb_file_path_lookup(uint8_t, const char *) = delete;
void zb_file_path_store(uint8_t, const char *) = delete;

// Writes every byte or stops at the first failure; the bytes written.
size_t write_all(int fd, const char *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return done;
}

// The stream that takes the lines when the log file does not.
const char *fallback_name(void) {
  return g_trace.fallback_stderr ? "standard error" : "standard output";
}

// Why the log could not be opened is told with the first line that goes
// elsewhere instead: a run without a trace has nothing to be told.
void report_unopened(void) {
  if (g_log.open_errno == 0) return;
  kiv_write_textf(STDERR_FILENO, "%s: cannot open trace log: %s: %s (trace lines go to %s)\n",
                  g_log.saved_name, g_log.path, strerror(g_log.open_errno), fallback_name());
  g_log.open_errno = 0;
}

// One line for the operator when the trace stops taking lines: it cannot
// report that into itself.
void report_write_failure(int err) {
  if (g_log.write_failed) return;
  g_log.write_failed = true;
  kiv_write_textf(
      STDERR_FILENO, "%s: trace log write failed: %s: %s (lines are lost until it works)\n",
      g_log.saved_name, g_trace.file_is_log ? g_log.path : fallback_name(), strerror(err));
}

// A write that stopped inside a line (full disk, file-size limit) is cut
// back to the last whole line; the lines after it are lost, as the gap in
// their sequence numbers shows.
void keep_whole_lines(int fd, size_t written) {
  size_t keep = written;
  while (keep > 0 && g_log_buf[keep - 1] != '\n') --keep;
  if (keep < written && ftruncate(fd, off_t(g_log.size + keep)) != 0) {
    kiv_write_textf(STDERR_FILENO, "%s: trace log cut back failed: %s: %s\n", g_log.saved_name,
                    g_log.path, strerror(errno));
  }
  g_log.size += keep;
}

// True when the log's name no longer leads to the open file: removed, or
// renamed away.
bool log_gone(int fd) {
  struct stat by_name {};
  struct stat open_file {};
  if (stat(g_log.path, &by_name) != 0 || fstat(fd, &open_file) != 0) return true;
  return by_name.st_dev != open_file.st_dev || by_name.st_ino != open_file.st_ino;
}

// Whether a log that failed has room again for len bytes and the margin,
// on its disk and under the file-size limit.
bool room_again(int fd, size_t len) {
  return osif_file_has_room(fd, g_log.size, len + HTRACE_RESUME_ROOM);
}

// Writes the waiting lines to the log file; while it has no room they are
// dropped.
void write_pending(void) {
  const int fd = g_trace.fd.load();
  if (g_log.used == 0 || fd < 0 || !g_trace.file_is_log) return;
  if (g_log.write_failed && !room_again(fd, g_log.used)) {
    g_log.used = 0;
    return;
  }
  const size_t written = write_all(fd, g_log_buf, g_log.used);
  if (written == g_log.used) {
    g_log.size += written;
    if (g_log.write_failed) {
      kiv_write_textf(STDERR_FILENO, "%s: trace log resumed: %s\n", g_log.saved_name, g_log.path);
    }
    g_log.write_failed = false;
  } else {
    const int err = errno;
    keep_whole_lines(fd, written);
    report_write_failure(err);
  }
  g_log.used = 0;
}

void flush(void) {
  write_pending();
  kiv_flush_trace();
}

// Closes the log file. The waiting lines go into it first, unless
// keep_pending keeps them for the next file.
void close_file(bool keep_pending) {
  const int fd = g_trace.fd.load();
  if (fd < 0 || !g_trace.file_is_log) return;
  if (!keep_pending) write_pending();
  close(fd);
  g_trace.fd = -1;
  g_trace.file_is_log = false;
}

// The buffer is one block of the log's file system, and holds the longest
// line.
void size_buffer(const struct stat *st) {
  size_t size = HTRACE_STREAM_BUF_DEFAULT;
  if (st->st_blksize > 0) size = size_t(st->st_blksize);
  g_log.capacity = std::clamp<size_t>(size, HTRACE_LINE_MAX, sizeof g_log_buf);
}

// A planted link or a non-file at the log's name is told at once; a log
// that cannot be created is told when a line goes elsewhere instead. The
// trace then goes on as without a log.
void report_refused(const char *path, int err) {
  if (err == ELOOP) {
    kiv_write_textf(STDERR_FILENO,
                    "%s: cannot open trace log: %s: %s (a symbolic link is not followed)\n",
                    g_log.saved_name, path, strerror(err));
  } else if (err == EINVAL) {
    kiv_write_textf(STDERR_FILENO, "%s: cannot open trace log: %s (not a regular file)\n",
                    g_log.saved_name, path);
  } else if (err == EMLINK) {
    kiv_write_textf(
        STDERR_FILENO,
        "%s: cannot open trace log: %s (it has other hard links, which are not written)\n",
        g_log.saved_name, path);
  } else {
    g_log.open_errno = err;
  }
}

// Opens the log for appending (osif_open_own_file: the log directory may
// be writable by others). Returns the descriptor, or -1.
int open_regular(const char *path) {
  const int fd = osif_open_own_file(path, O_APPEND, OSIF_OWN_FILE_REGULAR);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    report_refused(path, err);
    return -1;
  }
  g_log.size = uint64_t(st.st_size);
  g_log.open_errno = 0;
  size_buffer(&st);
  return fd;
}

// Opens <dir><name>.log for appending. The first call also starts the
// elapsed-time base, whether or not the file opened.
int open_file(const char *name) {
  int fd = -1;
  if (name != g_log.saved_name) snprintf(g_log.saved_name, sizeof g_log.saved_name, "%s", name);
  const int n = snprintf(g_log.path, sizeof g_log.path, "%s%s.log", g_log.dir, name);
  if (n > 0 && size_t(n) < sizeof g_log.path) fd = open_regular(g_log.path);
  if (g_log.time_base.tv_sec == -1) osif_now(&g_log.time_base);
  return fd;
}

bool trace_off_present(void) {
  FILE *f = zb_osif_file_open("trace_off", "r");
  if (f == nullptr) return false;
  zb_osif_file_close(f);
  return true;
}

// Gives the trace its descriptor: the log file, else standard output (or
// standard error).
int32_t open_stream(const char *name) {
  if (g_htrace_filter.level == 0 || trace_off_present()) return HTRACE_NOT_OPENED;
  int fd = open_file(name);
  g_trace.file_is_log = fd >= 0;
  if (fd < 0) fd = fileno(g_trace.fallback_stderr ? stderr : zb_osif_file_stdout());
  g_trace.fd = fd;
  return fd >= 0 ? 0 : -1;
}

bool is_regular_file(DIR *dir, const dirent *entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
  struct stat st {};
  return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The decimal number at text, when one starts there and leaves room to count on.
bool parse_index(const char *text, uint32_t *index) {
  if (*text < '0' || *text > '9') return false;
  const unsigned long long n = strtoull(text, nullptr, 10);
  if (n >= HTRACE_INDEX_UNKNOWN - 1) return false;
  *index = uint32_t(n);
  return true;
}

// One past the largest n of a regular file named "...<name>.log.<n>" in
// the log directory, or 0. Without a configured directory nothing is
// scanned: the first rotation takes 0, whatever the working directory holds.
uint32_t first_rotation_index(void) {
  char stem[HTRACE_NAME_SIZE + 8];
  snprintf(stem, sizeof stem, "%s.log.", g_log.saved_name);
  DIR *dir = g_log.dir[0] != '\0' ? opendir(g_log.dir) : nullptr;
  if (dir == nullptr) return 0;
  uint32_t next = 0;
  while (const dirent *entry = readdir(dir)) {
    const char *hit = strstr(entry->d_name, stem);
    uint32_t index = 0;
    if (hit == nullptr || !is_regular_file(dir, entry)) continue;
    if (parse_index(hit + strlen(stem), &index)) next = std::max(next, index + 1);
  }
  closedir(dir);
  return next;
}

uint32_t next_rotation_index(void) {
  if (g_log.rotation_index == HTRACE_INDEX_UNKNOWN) return first_rotation_index();
  return g_log.rotation_index + 1;
}

void remove_rotated(const char *current, uint32_t index) {
  char old[ZB_FILE_PATH_SIZE + 12];
  snprintf(old, sizeof old, "%s.%u", current, index);
  remove(old);
}

// Renames the log to <log>.<index>, hands it to the post-rotate script,
// reopens the trace, and keeps HTRACE_KEEP_ROTATED rotated files. With
// keep_pending the waiting lines go to the new file.
void rotate(bool keep_pending) {
  const uint32_t index = next_rotation_index();
  g_log.rotation_index = index;
  char current[ZB_FILE_PATH_SIZE];
  char rotated[ZB_FILE_PATH_SIZE + 12];
  snprintf(current, sizeof current, "%s", g_log.path);
  snprintf(rotated, sizeof rotated, "%s.%u", current, index);
  close_file(keep_pending);
  rename(current, rotated);
  kiv_trace_post_rotate(g_log.dir, rotated);
  open_stream(g_log.saved_name);
  if (index >= HTRACE_KEEP_ROTATED) remove_rotated(current, index - HTRACE_KEEP_ROTATED);
}

// Past the limit the log rotates, after the line that took it there. The
// size counts what was written; what others did to the file is learned
// when the trace writes it out.
void check_size(void) {
  if (g_log.size <= HTRACE_MAX_FILE_SIZE) return;
  flush();
  rotate(false);
}

// Writes the waiting lines out. A log that is gone is replaced first, so
// that they land in the new file; one that others changed is measured
// again.
void write_out(void) {
  const int fd = g_trace.fd.load();
  if (fd < 0 || !g_trace.file_is_log) return;
  if (log_gone(fd)) {
    rotate(true);
  } else {
    struct stat st {};
    if (fstat(fd, &st) == 0) g_log.size = uint64_t(st.st_size);
  }
  write_pending();
}

// Prefix, location and label, message, newline. Returns the length, or -1
// when the line does not fit. The line is written by its length, so its
// newline may take the place of the NUL.
int32_t build_line(std::span<char> line, const htrace_stamp *stamp, const htrace_message *msg,
                   va_list args) {
  int32_t used = htrace_format_prefix(line, stamp);
  if (used < 0) return -1;
  htrace_out out = {line.data() + used, line.size() - size_t(used), true};
  out.text(msg->module);
  out.text(":", 1);
  out.signed_number(msg->line);
  out.text("\t[", 2);
  htrace_label(&out, msg->mask, msg->level);
  out.text("] ", 2);
  if (!out.ok) return -1;
  used = int32_t(out.at - line.data());
  used = htrace_fit(line, used,
                    vsnprintf(line.data() + used, line.size() - size_t(used), msg->format, args));
  if (used < 0) return -1;
  if (!htrace_ends_with_newline(msg->format)) line[size_t(used++)] = '\n';
  return used;
}

// "%F %T" of the reading, then " %06li" of its microseconds. The date and
// time are converted once per second.
void format_wall_clock(std::span<char> text, const timeval *tv) {
  if (tv->tv_sec != g_log.clock_second) {
    tm utc{};
    gmtime_r(&tv->tv_sec, &utc);
    if (strftime(g_log.clock_text, sizeof g_log.clock_text, "%F %T", &utc) == 0) {
      g_log.clock_text[0] = '\0';
    }
    g_log.clock_second = tv->tv_sec;
  }
  htrace_out out = {text.data(), text.size(), true};
  out.text(g_log.clock_text);
  out.text(" ", 1);
  out.number(uint64_t(tv->tv_usec), 6);
}

// A line for the log waits in the buffer; any other output (standard
// output, read by a person or a journal) takes it at once.
void store_line(const char *line, int32_t len, const timespec *now) {
  if (g_trace.file_is_log && g_log.used + size_t(len) > g_log.capacity) write_out();
  const int fd = g_trace.fd.load();
  if (fd < 0) return;  // a replaced log that could not be reopened
  if (!g_trace.file_is_log) {
    // Standard output (or error) is shared with the console: the line goes
    // with its lines, in order, without waiting for the reader.
    report_unopened();
    if (kiv_write_text(fd, line, size_t(len)) < 0) report_write_failure(errno);
    return;
  }
  if (g_log.used == 0) g_log.pending_since = *now;
  memcpy(g_log_buf + g_log.used, line, size_t(len));
  g_log.used += size_t(len);
  check_size();
}

// Numbers, builds and writes one line. Returns whether the tick count was
// out of range; the caller reports that once the lock is released.
bool write_line(const htrace_message *msg, va_list args) {
  char line[HTRACE_LINE_MAX];
  char wall_clock[HTRACE_WALL_CLOCK_SIZE];
  timespec now{};
  osif_now(&now);
  format_wall_clock(wall_clock, &msg->wall_clock);
  const osif_tick_count ticks = osif_ticks_between(osif_tick_base(&now), &now);
  const htrace_stamp stamp = {g_trace.counter++, thread_id(), wall_clock, ticks.ticks,
                              osif_elapsed_us(&g_log.time_base, &now)};
  const int32_t len = build_line(line, &stamp, msg, args);
  if (len > 0) store_line(line, len, &now);
  return ticks.out_of_range;
}

// Microseconds until the oldest waiting line must go out: 0 when it is
// due, 0xFFFFFFFF when no line waits.
uint32_t flush_due_us(void) {
  if (g_log.used == 0 || !g_trace.file_is_log) return 0xFFFFFFFF;
  timespec now{};
  osif_now(&now);
  const uint64_t waited = osif_elapsed_us(&g_log.pending_since, &now);
  return waited >= HTRACE_FLUSH_PERIOD_US ? 0 : uint32_t(HTRACE_FLUSH_PERIOD_US - waited);
}

}  // namespace under_lock

// Stamps the message, then writes it under the lock. Returns whether the
// tick count was out of range.
bool htrace_emit_v(uint32_t mask, uint8_t level, const char *format, const char *file, int line,
                   va_list args) {
  htrace_message msg = {format, htrace_basename(file), line, mask, level, {}};
  gettimeofday(&msg.wall_clock, nullptr);
  bool out_of_range = false;
  pthread_mutex_lock(&g_trace.lock);
  if (g_trace.fd.load() >= 0) out_of_range = under_lock::write_line(&msg, args);
  pthread_mutex_unlock(&g_trace.lock);
  return out_of_range;
}

// Lines still waiting when the process ends go out with it.
void htrace_flush_at_exit(void) {
  htrace_flush();
}

// A line whose tick range is not checked: the report of a failed check.
void htrace_emit_unchecked(uint32_t mask, uint8_t level, const char *file, int line,
                           const char *format, ...) __attribute__((format(printf, 5, 6)));
void htrace_emit_unchecked(uint32_t mask, uint8_t level, const char *file, int line,
                           const char *format, ...) {
  if (!htrace_wanted(level, mask) || g_trace.fd.load() < 0) return;
  va_list args;
  va_start(args, format);
  htrace_emit_v(mask, level, format, file, line, args);
  va_end(args);
}

}  // namespace

osif_tick_count osif_ticks_between(const timespec *base, const timespec *now) {
  const uint32_t s = uint32_t(now->tv_sec - base->tv_sec);
  const int64_t ns = int64_t(now->tv_nsec) - int64_t(base->tv_nsec);
  const int64_t ticks =
      int64_t(uint64_t(s) * 1000000u / OSIF_TICK_US) + ns / (int64_t(OSIF_TICK_US) * 1000);
  return {uint32_t(ticks), s > OSIF_TICKS_MAX_SECONDS};
}

uint32_t osif_ticks(void) {
  timespec now{};
  osif_now(&now);
  const osif_tick_count count = osif_ticks_between(osif_tick_base(&now), &now);
  HTRACE_ASSERT(!count.out_of_range);
  return count.ticks;
}

int32_t htrace_format_prefix(std::span<char> line, const htrace_stamp *stamp) {
  const uint64_t ticks_ms = uint64_t(stamp->ticks) * OSIF_TICK_US / 1000;
  const uint32_t elapsed_ms = uint32_t(stamp->elapsed_us / 1000);
  htrace_out out = {line.data(), line.size(), !line.empty()};
  out.number(stamp->counter);
  out.text(" ", 1);
  out.hex(stamp->thread);
  out.text(" ", 1);
  out.text(stamp->wall_clock);
  out.text(" ", 1);
  out.number(stamp->ticks);
  out.text("/", 1);
  out.number(ticks_ms);
  out.text("/", 1);
  out.number(elapsed_ms / 1000, 3);
  out.text(".", 1);
  out.number(elapsed_ms % 1000, 3);
  out.text(".", 1);
  out.number(stamp->elapsed_us % 1000, 3);
  out.text(" ", 1);
  return out.ok ? int32_t(out.at - line.data()) : -1;
}

void htrace_emit(uint32_t mask, uint8_t level, const char *format, const char *file, int line,
                 ...) {
  if (!htrace_wanted(level, mask) || g_trace.fd.load() < 0) return;
  va_list args;
  va_start(args, line);
  const bool out_of_range = htrace_emit_v(mask, level, format, file, line, args);
  va_end(args);
  if (out_of_range) htrace_assert_failed(HTRACE_MODULE, __LINE__);
}

void htrace_assert_failed(const char *file, int line) {
  const char *name = htrace_basename(file);
  htrace_emit_unchecked(HTRACE_ALL, 0, name, line, "assert from file %s:%d", name, line);
  htrace_flush();
}

void htrace_set_level(uint8_t level) {
  g_htrace_filter.level = level;
}

void htrace_set_mask(uint32_t mask) {
  g_htrace_filter.mask = mask;
}

int32_t htrace_open(const char *name) {
  if (!HTRACE_ASSERT(name != nullptr)) return -1;
  kiv_trace_config(name, nullptr);
  const char *dir = zb_file_path_lookup(ZB_FILE_PATH_BASE_RAMFS_TRACE_LOGS, "");
  pthread_mutex_lock(&g_trace.lock);
  const bool already_open = g_trace.fd.load() >= 0;
  int32_t result = HTRACE_NOT_OPENED;
  if (!already_open) {
    snprintf(g_log.dir, sizeof g_log.dir, "%s", dir);
    result = under_lock::open_stream(name);
  }
  pthread_mutex_unlock(&g_trace.lock);
  if (result == 0) {
    static const bool hooked = pthread_atfork(nullptr, nullptr, forget_thread_id) == 0 &&
                               atexit(htrace_flush_at_exit) == 0;
    HTRACE_ASSERT(hooked);
  }
  if (already_open) HTRACE_MSG(HTRACE_COMMON, 3, "trace is already inited");
  return result;
}

void htrace_flush(void) {
  pthread_mutex_lock(&g_trace.lock);
  under_lock::write_out();
  under_lock::flush();
  pthread_mutex_unlock(&g_trace.lock);
}

uint32_t htrace_flush_due_us(void) {
  pthread_mutex_lock(&g_trace.lock);
  const uint32_t due = under_lock::flush_due_us();
  pthread_mutex_unlock(&g_trace.lock);
  return due;
}

void htrace_flush_if_due(void) {
  pthread_mutex_lock(&g_trace.lock);
  if (under_lock::flush_due_us() == 0) under_lock::write_out();
  pthread_mutex_unlock(&g_trace.lock);
}

void htrace_fallback_to_stderr(void) {
  pthread_mutex_lock(&g_trace.lock);
  g_trace.fallback_stderr = true;
  pthread_mutex_unlock(&g_trace.lock);
}

void htrace_close(void) {
  pthread_mutex_lock(&g_trace.lock);
  under_lock::close_file(false);
  pthread_mutex_unlock(&g_trace.lock);
}

const char *htrace_basename(const char *path) {
  if (!HTRACE_ASSERT(path != nullptr)) return "";
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

uint32_t htrace_line_counter(void) {
  return g_trace.counter.load();
}
