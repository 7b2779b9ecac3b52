/*
 * Console log of kiv_trace: one time-stamped line per message, on standard
 * output in the form its reader takes (kiv_console_out.cpp writes it there
 * without waiting) and plain in <app>.console in the working directory; size
 * rotation of the console file keeping the three newest rotated files; the
 * operator's post-rotation script; bounded formatting and the trace level and
 * mask readers.
 *
 * Every file line is built whole and handed to the file in one write, and a
 * full disk drops whole lines rather than tearing one.
 *
 * All state is process-wide and unguarded: calls must not overlap.
 */
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "kiv_console_out.h"
#include "kiv_trace.h"

namespace {

constexpr size_t KIV_MSG_SIZE = 1024;
constexpr size_t KIV_PATH_SIZE = 4096;
// A line: stamp, name, colours and the message.
constexpr size_t KIV_LINE_SIZE = KIV_MSG_SIZE + 320;
// A formatted text of the host's or the library's own, with a path in it.
constexpr size_t KIV_TEXTF_SIZE = 4096;
// The console file rotates once it is larger than this (50 MiB minus one).
constexpr uint32_t KIV_ROTATE_LIMIT = 0x31fffffu;
constexpr int32_t KIV_ROTATED_KEPT = 3;
constexpr size_t KIV_VAR_NAME_CHARS = 251;
constexpr char KIV_VAR_SUFFIX[] = "_OUT";
constexpr int32_t KIV_OUT_STDOUT = 0x1;
constexpr int32_t KIV_OUT_FILE = 0x2;
// Printed as the name by kiv_printf() before kiv_trace_config().
constexpr const char *KIV_UNSET_NAME = "kiv_trace";

// Colour of the message on standard output, by level; 4 and above are green.
constexpr std::array<const char *, 5> KIV_LEVEL_COLOURS = {"\x1b[31m", "\x1b[33m", "\x1b[35m",
                                                           "\x1b[34m", "\x1b[32m"};

// Null until the first kiv_trace_config(); points at the caller's text.
const char *kiv_app_name = nullptr;
// Path of the console file once configured with file output.
char kiv_filename[KIV_PATH_SIZE] = "unused";
// Open console file, or -1: not configured for it, or a reopen failed.
int kiv_file_fd = -1;
// Where the standard-output lines go (standard error while a capture holds
// standard output).
int kiv_console_fd = STDOUT_FILENO;
// Number that the next rotated console file receives.
int32_t kiv_file_index = 0;

struct kiv_stamp {
  int hour;
  int min;
  int sec;
  long msec;
};

kiv_stamp kiv_now() {
  timespec ts{};
  tm local{};
  clock_gettime(CLOCK_REALTIME, &ts);
  localtime_r(&ts.tv_sec, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000000};
}

const char *kiv_name() {
  return kiv_app_name != nullptr ? kiv_app_name : KIV_UNSET_NAME;
}

const char *kiv_level_colour(uint32_t level) {
  return KIV_LEVEL_COLOURS[std::min<size_t>(level, KIV_LEVEL_COLOURS.size() - 1)];
}

// Keeps only the first line: cut at the first CR, then at the first LF.
void kiv_keep_first_line(char *msg) {
  msg[strcspn(msg, "\r")] = '\0';
  msg[strcspn(msg, "\n")] = '\0';
}

// Overwrites each ESC '[' sequence with 0x06 bytes in place: four for the
// reset sequence ESC "[0m", five for a colour sequence, never past the NUL.
void kiv_neutralise_escapes(char *msg) {
  char *pos = msg;
  while ((pos = strstr(pos, "\x1b[")) != nullptr) {
    int span = pos[2] == '0' ? 4 : 5;
    for (; span > 0 && *pos != '\0'; --span) *pos++ = '\x06';
  }
}

// Builds a line with snprintf semantics, cut to the line buffer.
int kiv_build_line(char (&line)[KIV_LINE_SIZE], const char *format, ...) KIV_PRINTF_LIKE(2, 3);
int kiv_build_line(char (&line)[KIV_LINE_SIZE], const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return -1;
  return std::min(n, int(sizeof line) - 1);
}

// NO_COLOR, whatever its value, asks for no escape sequences at all.
bool kiv_no_colour() {
  return getenv("NO_COLOR") != nullptr;
}

// The line without colours, as the file has it; msg has had its escapes
// neutralised.
int kiv_build_plain_line(char (&line)[KIV_LINE_SIZE], const kiv_stamp &stamp, const char *msg) {
  return kiv_build_line(line, "[%02d:%02d:%02d.%03ld] %s: %s\r\n", stamp.hour, stamp.min, stamp.sec,
                        stamp.msec, kiv_name(), msg);
}

// Syslog priority of a level for the journal: errors, warnings, the rest.
int kiv_journal_priority(uint32_t level) {
  return level == 0 ? 3 : level == 1 ? 4 : 6;
}

// The standard-output line of a message in the form its reader takes: on a
// terminal coloured by level (or, with NO_COLOR, the file's line); else
// without colour or CR, with its syslog priority first for the journal.
// The message has its escapes neutralised unless it is coloured.
int kiv_build_stdout_line(char (&line)[KIV_LINE_SIZE], const kiv_stamp &stamp, uint32_t level,
                          char *msg) {
  const kiv_line_form form = kiv_sink_form(kiv_console_fd);
  if (form == kiv_line_form::colour && !kiv_no_colour()) {
    return kiv_build_line(line, "\x1b[33m[%02d:%02d:%02d.%03ld] %s: %s%s\x1b[0m\r\n", stamp.hour,
                          stamp.min, stamp.sec, stamp.msec, kiv_name(), kiv_level_colour(level),
                          msg);
  }
  kiv_neutralise_escapes(msg);
  if (form == kiv_line_form::colour) return kiv_build_plain_line(line, stamp, msg);
  if (form == kiv_line_form::journal) {
    return kiv_build_line(line, "<%d>[%02d:%02d:%02d.%03ld] %s: %s\n", kiv_journal_priority(level),
                          stamp.hour, stamp.min, stamp.sec, stamp.msec, kiv_name(), msg);
  }
  return kiv_build_line(line, "[%02d:%02d:%02d.%03ld] %s: %s\n", stamp.hour, stamp.min, stamp.sec,
                        stamp.msec, kiv_name(), msg);
}

// Hands a line to the console descriptor after whatever the C library
// still holds for it, so that lines keep their order. Returns its length,
// or 0 when it was dropped.
int kiv_put_console(const char *line, int len) {
  if (len <= 0) return 0;
  fflush(kiv_console_fd == STDERR_FILENO ? stderr : stdout);
  return std::max(kiv_sink_put(kiv_console_fd, line, size_t(len)), 0);
}

// Once lines were dropped and the output flows again, one line says how
// many.
void kiv_report_dropped() {
  const uint32_t dropped = kiv_sink_take_dropped();
  if (dropped == 0) return;
  char msg[KIV_MSG_SIZE];
  kiv_snprintf(msg, sizeof msg, "console output resumed, %u lines dropped", unsigned(dropped));
  char line[KIV_LINE_SIZE];
  kiv_put_console(line, kiv_build_stdout_line(line, kiv_now(), 1, msg));
}

int kiv_print_stdout(const kiv_stamp &stamp, uint32_t level, char *msg) {
  char line[KIV_LINE_SIZE];
  const int written = kiv_put_console(line, kiv_build_stdout_line(line, stamp, level, msg));
  kiv_report_dropped();
  return written;
}

int kiv_print_file(const kiv_stamp &stamp, char *msg) {
  kiv_neutralise_escapes(msg);
  char line[KIV_LINE_SIZE];
  int len = kiv_build_plain_line(line, stamp, msg);
  const int written = len > 0 ? kiv_write_whole(kiv_file_fd, line, size_t(len)) : -1;
  kiv_check_and_rotate_trace_file(0);
  return written < 0 ? 0 : written;
}

// Reads <APP_NAME>_OUT, or var_name when given, into kiv_out.
void kiv_read_out_variable(const char *app_name, const char *var_name) {
  char name[KIV_VAR_NAME_CHARS + sizeof KIV_VAR_SUFFIX];
  if (var_name == nullptr) {
    size_t len = 0;
    for (; len < KIV_VAR_NAME_CHARS && app_name[len] != '\0'; ++len) {
      name[len] = static_cast<char>(toupper(static_cast<unsigned char>(app_name[len])));
    }
    memcpy(name + len, KIV_VAR_SUFFIX, sizeof KIV_VAR_SUFFIX);
    var_name = name;
  }
  const char *value = getenv(var_name);
  if (value != nullptr) kiv_out = static_cast<int32_t>(strtol(value, nullptr, 10));
}

// Number of a rotated file from the text after the console file's name:
// "." and decimal digits; -1 when there is none or it leaves no next number.
int32_t kiv_rotated_number(const char *suffix) {
  if (suffix[0] != '.' || isdigit(static_cast<unsigned char>(suffix[1])) == 0) return -1;
  errno = 0;
  long number = strtol(suffix + 1, nullptr, 10);
  return errno != 0 || number >= INT32_MAX ? -1 : static_cast<int32_t>(number);
}

// One more than the highest rotated console file number in "./", or 0.
int32_t kiv_next_rotated_index() {
  DIR *dir = opendir("./");
  if (dir == nullptr) return 0;
  size_t name_len = strlen(kiv_filename);
  int32_t next = 0;
  while (const dirent *entry = readdir(dir)) {
    const char *found = strstr(entry->d_name, kiv_filename);
    if (found != nullptr) next = std::max(next, kiv_rotated_number(found + name_len) + 1);
  }
  closedir(dir);
  return next;
}

// Opens path for appending, never through a symbolic link, without waiting
// for a reader of a FIFO. Returns the descriptor, or -1 with errno set
// (EINVAL: a FIFO without a reader).
int kiv_open_append(const char *path, int create) {
  const int fd =
      open(path, O_WRONLY | O_APPEND | create | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ENXIO) errno = EINVAL;
  return fd;
}

// Result of opening the console file.
enum class kiv_opened { file, replaced, failed };

// Checks a console file just opened: a regular file, now blocking and
// appending. Returns 0 or the errno value (EINVAL: not a regular file).
int kiv_check_opened(int fd, struct stat *st) {
  if (fstat(fd, st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  return fcntl(fd, F_SETFL, O_APPEND) != 0 ? errno : 0;
}

// Opens the console file for appending: a regular file only, never
// through a symbolic link, and never a file that has other names too (a
// hard link), since the working directory may be shared: a name with more
// than one link is unlinked and a new file made in its place, so the
// console is written where it belongs and the linked file is left as it
// was. Sets *fd to the descriptor, or to -1 with errno set.
kiv_opened kiv_open_regular(const char *path, int *fd) {
  struct stat st {};
  *fd = kiv_open_append(path, O_CREAT);
  int err = *fd >= 0 ? kiv_check_opened(*fd, &st) : errno;
  kiv_opened how = kiv_opened::file;
  if (err == 0 && st.st_nlink > 1) {
    close(*fd);
    how = kiv_opened::replaced;
    *fd = unlink(path) == 0 ? kiv_open_append(path, O_CREAT | O_EXCL) : -1;
    err = *fd >= 0 ? kiv_check_opened(*fd, &st) : errno;
  }
  if (err == 0) return how;
  if (*fd >= 0) close(*fd);
  *fd = -1;
  errno = err;
  return kiv_opened::failed;
}

// Tells the operator why the console file is not written, or that a
// linked one was replaced.
void kiv_report_open(kiv_opened how, int err) {
  if (how == kiv_opened::replaced) {
    kiv_write_textf(STDERR_FILENO, "%s: console file %s had other links: replaced by a new file\n",
                    kiv_name(), kiv_filename);
  }
  if (how != kiv_opened::failed) return;
  if (err == ELOOP) {
    kiv_write_textf(STDERR_FILENO,
                    "%s: cannot open console file: %s: %s (a symbolic link is not followed)\n",
                    kiv_name(), kiv_filename, strerror(err));
  } else if (err == EINVAL) {
    kiv_write_textf(STDERR_FILENO, "%s: cannot open console file: %s (not a regular file)\n",
                    kiv_name(), kiv_filename);
  } else {
    kiv_write_textf(STDERR_FILENO, "%s: cannot open console file: %s: %s\n", kiv_name(),
                    kiv_filename, strerror(err));
  }
}

void kiv_open_console_file() {
  const kiv_opened how = kiv_open_regular(kiv_filename, &kiv_file_fd);
  kiv_report_open(how, errno);
  if (kiv_file_fd < 0) return;
  kiv_file_index = kiv_next_rotated_index();
  char line[KIV_LINE_SIZE];
  int len =
      kiv_build_line(line, "----------------- APPLI %s start ------------------\r\n", kiv_app_name);
  if (len > 0) kiv_write_whole(kiv_file_fd, line, size_t(len));
}

void kiv_reopen_console_file() {
  const kiv_opened how = kiv_open_regular(kiv_filename, &kiv_file_fd);
  if (how == kiv_opened::failed) {
    kiv_write_textf(STDERR_FILENO, "Cannot re-open %s after rotation: %s", kiv_filename,
                    strerror(errno));
  } else {
    kiv_report_open(how, 0);
  }
}

void kiv_rotated_name(char (&name)[KIV_PATH_SIZE], int32_t index) {
  kiv_snprintf(name, sizeof name, "%s.%d", kiv_filename, index);
}

void kiv_rotate() {
  char rotated[KIV_PATH_SIZE];
  close(kiv_file_fd);
  kiv_file_fd = -1;
  kiv_rotated_name(rotated, kiv_file_index);
  (void)rename(kiv_filename, rotated);
  kiv_trace_post_rotate("./", rotated);
  kiv_reopen_console_file();
  if (kiv_file_index >= KIV_ROTATED_KEPT) {
    char oldest[KIV_PATH_SIZE];
    kiv_rotated_name(oldest, kiv_file_index - KIV_ROTATED_KEPT);
    (void)remove(oldest);
  }
  ++kiv_file_index;
}

// Runs in the grandchild, between fork and exec: async-signal-safe calls
// only. Gives the script an empty signal mask and /dev/null as input, as a
// shell does for a background command. A script without "#!" runs through
// /bin/sh, as it would from a shell.
[[noreturn]] void kiv_exec_script(char *const argv[]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The host may ignore these for its own writes; the script gets the
  // usual behaviour (a pipeline whose reader quits ends).
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd == STDIN_FILENO) {
    fcntl(null_fd, F_SETFD, 0);
  } else if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
  }
  execv(argv[0], argv);
  if (errno == ENOEXEC) {
    char *const sh_argv[] = {
        const_cast<char *>("sh"), const_cast<char *>("--"), argv[0], argv[1], argv[2], nullptr};
    execv("/bin/sh", sh_argv);
  }
  _exit(127);
}

// Starts argv[0] with its arguments in the background, without a shell. The
// intermediate child exits at once and is reaped here; the script itself is
// adopted by init, so the caller has no child left to wait for.
void kiv_spawn_detached(char *const argv[]) {
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    pid_t script = fork();
    if (script == 0) kiv_exec_script(argv);
    _exit(script < 0 ? 1 : 0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void kiv_run_script(char *path, const char *rotated_file) {
  char pid[24];
  kiv_snprintf(pid, sizeof pid, "%u", static_cast<unsigned>(getpid()));
  // execv() takes non-const pointers but does not write through them.
  char *const argv[] = {path, const_cast<char *>(rotated_file), pid, nullptr};
  kiv_spawn_detached(argv);
}

}  // namespace

int32_t kiv_out = 1;

void kiv_trace_config(const char *app_name, const char *var_name) {
  if (kiv_app_name != nullptr || app_name == nullptr) return;
  kiv_app_name = app_name;
  kiv_read_out_variable(app_name, var_name);
  if ((kiv_out & KIV_OUT_FILE) == 0) return;
  kiv_snprintf(kiv_filename, sizeof kiv_filename, "%s%s.console", "", app_name);
  kiv_open_console_file();
}

int kiv_printf(uint32_t level, const char *format, ...) {
  kiv_stamp stamp = kiv_now();
  char msg[KIV_MSG_SIZE];
  va_list args;
  va_start(args, format);
  kiv_vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  msg[sizeof msg - 1] = '\0';
  kiv_keep_first_line(msg);

  int written = 0;
  if ((kiv_out & KIV_OUT_STDOUT) != 0) written = kiv_print_stdout(stamp, level, msg);
  if ((kiv_out & KIV_OUT_FILE) != 0 && kiv_file_fd >= 0) written = kiv_print_file(stamp, msg);
  return written;
}

int kiv_snprintf(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int stored = kiv_vsnprintf(buf, size, format, args);
  va_end(args);
  return stored;
}

int kiv_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
  int needed = vsnprintf(buf, size, format, args);
  if (needed >= 0 && static_cast<size_t>(needed) < size) return needed;
  // Cut or failed: the size itself (only a failure can meet a size past INT_MAX).
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

void kiv_flush_trace(void) {
  // File lines are written when they are made; what waits for the reader
  // of standard output goes as far as it takes it now.
  kiv_console_drain();
}

int kiv_console_wait_fd(void) {
  return kiv_sink_wait_fd();
}

void kiv_console_drain(void) {
  kiv_sink_drain();
  kiv_report_dropped();
}

int kiv_write_text(int fd, const char *text, size_t len) {
  if (fd == kiv_console_fd) {
    const int written = kiv_sink_put(fd, text, len);
    kiv_report_dropped();
    return written;
  }
  pollfd pfd = {fd, POLLOUT, 0};
  if (poll(&pfd, 1, 0) <= 0) return 0;
  const ssize_t n = write(fd, text, len);
  if (n >= 0) return int(n);
  return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

int kiv_write_textf(int fd, const char *format, ...) {
  char text[KIV_TEXTF_SIZE];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return 0;
  return kiv_write_text(fd, text, std::min(size_t(n), sizeof text - 1));
}

void kiv_set_console_fd(int fd) {
  kiv_console_fd = fd;
}

uint8_t kiv_config_trace_level(uint8_t default_level) {
  uint8_t level = default_level;
  const char *value = getenv("ZB_TRACE_LEVEL");
  if (value != nullptr) {
    char *end = nullptr;
    long parsed = strtol(value, &end, 10);
    if (end != value && parsed >= 0 && parsed <= 4) level = static_cast<uint8_t>(parsed);
  }
  if (kiv_out != 0) kiv_printf(3, "TRACE_LEVEL: %u", static_cast<unsigned>(level));
  return level;
}

uint32_t kiv_config_trace_mask(uint32_t default_mask) {
  uint32_t mask = default_mask;
  const char *value = getenv("ZB_TRACE_MASK");
  if (value != nullptr) {
    char *end = nullptr;
    long parsed = strtol(value, &end, 16);
    if (end != value) mask = static_cast<uint32_t>(parsed);
  }
  if (kiv_out != 0) kiv_printf(3, "TRACE_MASK: 0x%08x", static_cast<unsigned>(mask));
  return mask;
}

void kiv_check_and_rotate_trace_file(int force) {
  if (kiv_file_fd < 0) return;
  // A file that cannot be examined reads as 0xFFFFFFFF and rotates, so a
  // removed console file is replaced at the next line.
  if (force != 0 || zb_osif_get_file_size(kiv_filename) > KIV_ROTATE_LIMIT) kiv_rotate();
}

void kiv_trace_post_rotate(const char *dir, const char *rotated_file) {
  // At most one notice per process, and only if the first call is not for
  // a console file.
  static bool logOnce = true;
  const char *script = getenv("ZB_LOGFILE_POST_ROTATE_SH");
  if (strstr(rotated_file, ".console") != nullptr) logOnce = false;
  if (script == nullptr) {
    logOnce = false;
    return;
  }
  char path[KIV_PATH_SIZE];
  // A relative value names a file in dir; a cut path names some other
  // file: treat it as missing.
  if (script[0] == '/') dir = "";
  bool whole = kiv_snprintf(path, sizeof path, "%s%s", dir, script) < static_cast<int>(sizeof path);
  if (whole && access(path, F_OK) == 0) {
    if (logOnce && kiv_out != 0) {
      kiv_printf(4, "ZB_LOGFILE_POST_ROTATE_SH: %s, call it after rotating log file ", path);
    }
    logOnce = false;
    kiv_run_script(path, rotated_file);
    return;
  }
  if (logOnce && kiv_out != 0) kiv_printf(4, "ZB_LOGFILE_POST_ROTATE_SH: %s file not found", path);
  logOnce = false;
}
