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
constexpr size_t HTRACE_LABEL_SIZE = 32;
constexpr size_t HTRACE_WALL_CLOCK_SIZE = 48;
constexpr uint32_t HTRACE_INDEX_UNKNOWN = 0xFFFFFFFF;
// Whole seconds up to which the tick count fits in 32 bits.
constexpr uint32_t OSIF_TICKS_MAX_SECONDS = 4294 * OSIF_TICK_US;
static_assert(OSIF_TICKS_MAX_SECONDS == 65955840);
constexpr size_t HTRACE_STREAM_BUF_MAX = 65536;
constexpr size_t HTRACE_STREAM_BUF_DEFAULT = 8192;

// Label names of the mask bits, bit 0 first.
constexpr const char *HTRACE_MASK_NAMES[32] = {
    "COMMON", "MEM",      "MAC",     "NWK",      "APS",        "ZSE",   "ZDO",  "SECUR",
    "ZCL",    "ZLL",      "SSL",     "APP",      "LWIP",       "ALIEN", "ZGP",  "MAC_API",
    "MACLL",  "SPECIAL1", "BATTERY", "OTA",      "TRANSPORT",  "USB",   "SPI",  "UART",
    "JSON",   "HTTP",     "CLOUD",   "ZBDIRECT", "DIAGNOSTIC", "NS",    "TEST", "ADDR"};

// The trace state. lock guards every field; counter and file are atomics
// only so that htrace_line_counter and the early test of htrace_emit may
// peek at them without it.
struct htrace_state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<uint32_t> counter{0};   // sequence number of the next line
  std::atomic<FILE *> file{nullptr};  // log file, standard output, or none
  bool file_is_log = false;           // file is the log file: size check, close
};

// The log file, guarded by the trace lock.
struct htrace_log_state {
  char saved_name[HTRACE_NAME_SIZE];       // program name, empty until the first open
  char dir[ZB_FILE_PATH_SIZE];             // log directory, "" for the working directory
  char path[ZB_FILE_PATH_SIZE];            // dir, saved_name, ".log"
  uint32_t rotation_index;                 // last rotated file, HTRACE_INDEX_UNKNOWN until learned
  timespec time_base;                      // start of elapsed times; tv_sec -1 until the first open
  char stream_buf[HTRACE_STREAM_BUF_MAX];  // buffer of the open log file
};

htrace_state g_trace;
htrace_log_state g_log = {{}, {}, {}, HTRACE_INDEX_UNKNOWN, {-1, -1}, {}};

// One message on its way into a line.
struct htrace_message {
  const char *format;
  const char *module;  // base name shown in the line
  int line;
  const char *label;
  const char *wall_clock;
};

// The reading of the first call: every tick count counts from it.
const timespec *osif_tick_base(const timespec *now) {
  static const timespec base = *now;
  return &base;
}

void htrace_label(std::span<char> label, uint32_t mask, uint8_t level) {
  if (std::has_single_bit(mask)) {
    snprintf(label.data(), label.size(), "%s%d", HTRACE_MASK_NAMES[std::countr_zero(mask)], level);
  } else if (level == 0 && mask == HTRACE_ALL) {
    snprintf(label.data(), label.size(), "ERROR");
  } else {
    snprintf(label.data(), label.size(), "%s%d", "INFO", level);
  }
}

// UTC wall clock with microseconds: "2025-03-01 10:15:02 004211".
void htrace_wall_clock(std::span<char> text) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm utc{};
  gmtime_r(&tv.tv_sec, &utc);
  char date[32] = "";
  strftime(date, sizeof date, "%F %T", &utc);
  snprintf(text.data(), text.size(), "%s %06li", date, long(tv.tv_usec));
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

void flush(void) {
  FILE *stream = g_trace.file.load();
  if (stream != nullptr) zb_osif_file_flush(stream);
  kiv_flush_trace();
}

void close_file(void) {
  FILE *stream = g_trace.file.load();
  if (stream == nullptr || !g_trace.file_is_log) return;
  zb_osif_file_close(stream);
  g_trace.file = nullptr;
  g_trace.file_is_log = false;
}

// A fully buffered stream whose buffer is one block of its file system.
void set_block_buffer(FILE *stream) {
  struct stat st {};
  size_t size = HTRACE_STREAM_BUF_DEFAULT;
  if (fstat(fileno(stream), &st) == 0 && st.st_blksize > 0) size = size_t(st.st_blksize);
  setvbuf(stream, g_log.stream_buf, _IOFBF, std::min(size, sizeof g_log.stream_buf));
}

// Opens <dir><name>.log for appending. The first call also starts the
// elapsed-time base, whether or not the file opened.
FILE *open_file(const char *name) {
  FILE *stream = nullptr;
  const int n = snprintf(g_log.path, sizeof g_log.path, "%s%s.log", g_log.dir, name);
  if (n > 0 && size_t(n) < sizeof g_log.path) {
    stream = zb_osif_file_open(g_log.path, "a+");
    if (stream == nullptr) stream = zb_osif_file_open(g_log.path, "w");
  }
  if (g_log.time_base.tv_sec == -1) osif_now(&g_log.time_base);
  if (name != g_log.saved_name) snprintf(g_log.saved_name, sizeof g_log.saved_name, "%s", name);
  if (stream != nullptr) set_block_buffer(stream);
  return stream;
}

bool trace_off_present(void) {
  FILE *f = zb_osif_file_open("trace_off", "r");
  if (f == nullptr) return false;
  zb_osif_file_close(f);
  return true;
}

// Gives the trace its stream: the log file, else standard output.
int32_t open_stream(const char *name) {
  if (g_htrace_filter.level == 0 || trace_off_present()) return HTRACE_NOT_OPENED;
  FILE *stream = open_file(name);
  g_trace.file_is_log = stream != nullptr;
  if (stream == nullptr) stream = zb_osif_file_stdout();
  g_trace.file = stream;
  return stream != nullptr ? 0 : -1;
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
// the log directory (the working directory when it is ""), or 0.
uint32_t first_rotation_index(void) {
  char stem[HTRACE_NAME_SIZE + 8];
  snprintf(stem, sizeof stem, "%s.log.", g_log.saved_name);
  DIR *dir = opendir(g_log.dir[0] != '\0' ? g_log.dir : ".");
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
// reopens the trace, and keeps HTRACE_KEEP_ROTATED rotated files.
void rotate(void) {
  const uint32_t index = next_rotation_index();
  g_log.rotation_index = index;
  char current[ZB_FILE_PATH_SIZE];
  char rotated[ZB_FILE_PATH_SIZE + 12];
  snprintf(current, sizeof current, "%s", g_log.path);
  snprintf(rotated, sizeof rotated, "%s.%u", current, index);
  close_file();
  rename(current, rotated);
  kiv_trace_post_rotate(g_log.dir, rotated);
  open_stream(g_log.saved_name);
  if (index >= HTRACE_KEEP_ROTATED) remove_rotated(current, index - HTRACE_KEEP_ROTATED);
}

// A log that cannot be examined (removed, say) counts as too large, so
// that a fresh one replaces it.
void check_size(void) {
  if (zb_osif_get_file_size(g_log.path) <= HTRACE_MAX_FILE_SIZE) return;
  flush();
  rotate();
}

// Prefix, location and label, message, newline. Returns the length, or -1
// when the line does not fit. The line is written by its length, so its
// newline may take the place of the NUL.
int32_t build_line(std::span<char> line, const htrace_stamp *stamp, const htrace_message *msg,
                   va_list args) {
  int32_t used = htrace_format_prefix(line, stamp);
  if (used < 0) return -1;
  used = htrace_fit(line, used,
                    snprintf(line.data() + used, line.size() - size_t(used), "%s:%d\t[%s] ",
                             msg->module, msg->line, msg->label));
  if (used < 0) return -1;
  used = htrace_fit(line, used,
                    vsnprintf(line.data() + used, line.size() - size_t(used), msg->format, args));
  if (used < 0) return -1;
  if (!htrace_ends_with_newline(msg->format)) line[size_t(used++)] = '\n';
  return used;
}

void write_out(const char *line, int32_t len) {
  zb_osif_file_write(g_trace.file.load(), line, size_t(len));
  if (g_trace.file_is_log) check_size();
}

// Numbers, builds and writes one line. Returns whether the tick count was
// out of range; the caller reports that once the lock is released.
bool write_line(const htrace_message *msg, va_list args) {
  char line[HTRACE_LINE_MAX];
  timespec now{};
  osif_now(&now);
  const osif_tick_count ticks = osif_ticks_between(osif_tick_base(&now), &now);
  const htrace_stamp stamp = {g_trace.counter++, uint32_t(gettid()), msg->wall_clock, ticks.ticks,
                              osif_elapsed_us(&g_log.time_base, &now)};
  const int32_t len = build_line(line, &stamp, msg, args);
  if (len > 0) write_out(line, len);
  return ticks.out_of_range;
}

}  // namespace under_lock

// Stamps the message, then writes it under the lock. Returns whether the
// tick count was out of range.
bool htrace_emit_v(uint32_t mask, uint8_t level, const char *format, const char *file, int line,
                   va_list args) {
  char label[HTRACE_LABEL_SIZE];
  char wall_clock[HTRACE_WALL_CLOCK_SIZE];
  htrace_label(label, mask, level);
  htrace_wall_clock(wall_clock);
  const htrace_message msg = {format, htrace_basename(file), line, label, wall_clock};
  bool out_of_range = false;
  pthread_mutex_lock(&g_trace.lock);
  if (g_trace.file.load() != nullptr) out_of_range = under_lock::write_line(&msg, args);
  pthread_mutex_unlock(&g_trace.lock);
  return out_of_range;
}

// A line whose tick range is not checked: the report of a failed check.
void htrace_emit_unchecked(uint32_t mask, uint8_t level, const char *file, int line,
                           const char *format, ...) __attribute__((format(printf, 5, 6)));
void htrace_emit_unchecked(uint32_t mask, uint8_t level, const char *file, int line,
                           const char *format, ...) {
  if (!htrace_wanted(level, mask) || g_trace.file.load() == nullptr) return;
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
  const int n = snprintf(line.data(), line.size(), "%u %x %s %u/%" PRIu64 "/%03u.%03u.%03u ",
                         stamp->counter, stamp->thread, stamp->wall_clock, stamp->ticks, ticks_ms,
                         elapsed_ms / 1000, elapsed_ms % 1000, uint32_t(stamp->elapsed_us % 1000));
  return htrace_fit(line, 0, n);
}

void htrace_emit(uint32_t mask, uint8_t level, const char *format, const char *file, int line,
                 ...) {
  if (!htrace_wanted(level, mask) || g_trace.file.load() == nullptr) return;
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
  const bool already_open = g_trace.file.load() != nullptr;
  int32_t result = HTRACE_NOT_OPENED;
  if (!already_open) {
    snprintf(g_log.dir, sizeof g_log.dir, "%s", dir);
    result = under_lock::open_stream(name);
  }
  pthread_mutex_unlock(&g_trace.lock);
  if (already_open) HTRACE_MSG(HTRACE_COMMON, 3, "trace is already inited");
  return result;
}

void htrace_flush(void) {
  pthread_mutex_lock(&g_trace.lock);
  under_lock::flush();
  pthread_mutex_unlock(&g_trace.lock);
}

void htrace_close(void) {
  pthread_mutex_lock(&g_trace.lock);
  under_lock::close_file();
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
