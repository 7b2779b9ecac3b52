#include "osif/zb_osif_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kiv_trace/kiv_trace.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_file";

// The file utilities run under the trace lock when the trace writes its
// own log, and that lock is not recursive. They are defined here, where the
// trace entry points are deleted, so none of them can trace. (A C-linkage
// function defined in a namespace is the global one of the header.)
namespace untraced {

void htrace_emit(uint32_t, uint8_t, const char *, const char *, int, ...) = delete;
void htrace_assert_failed(const char *, int) = delete;

constexpr size_t ZB_FILE_MODE_SIZE = 8;

// Result code of a failed system call, from errno as the call left it.
static int32_t zb_osif_file_error(int err) {
  return err == 0 ? 0 : -(256 + err);
}

extern "C" uint32_t zb_osif_get_file_size(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return 0xFFFFFFFF;
  return uint32_t(st.st_size);
}

extern "C" FILE *zb_osif_file_open(const char *name, const char *mode) {
  char cloexec_mode[ZB_FILE_MODE_SIZE];
  const int n = snprintf(cloexec_mode, sizeof cloexec_mode, "%se", mode);
  if (n < 0 || size_t(n) >= sizeof cloexec_mode) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(name, cloexec_mode);
}

extern "C" size_t zb_osif_file_write(FILE *stream, const void *data, size_t len) {
  return fwrite(data, 1, len, stream);
}

extern "C" int32_t zb_osif_file_flush(FILE *stream) {
  return fflush(stream) == 0 ? 0 : zb_osif_file_error(errno);
}

extern "C" int32_t zb_osif_file_close(FILE *stream) {
  const int32_t flushed = zb_osif_file_flush(stream);
  const int32_t closed = fclose(stream) == 0 ? 0 : zb_osif_file_error(errno);
  return flushed != 0 ? flushed : closed;
}

extern "C" bool zb_osif_file_exists(const char *name) {
  return access(name, F_OK) == 0;
}

extern "C" FILE *zb_osif_file_stdout(void) {
  return stdout;
}

}  // namespace untraced

namespace {

constexpr size_t ZB_FILE_CONFIG_LINE_SIZE = 256;

// One entry of the base path table.
struct zb_file_path {
  bool set;
  char path[ZB_FILE_PATH_SIZE];
};

std::array<zb_file_path, ZB_FILE_PATH_COUNT> g_file_paths;

// A configuration key, the table entry it sets, and how start-up reports it.
struct zb_file_path_key {
  uint8_t index;
  const char *key;
  const char *message;
};

constexpr std::array<zb_file_path_key, 6> ZB_FILE_PATH_KEYS = {{
    {ZB_FILE_PATH_BASE_ROMFS_BINARIES, "rfs_binaries_dir", "ZB_FILE_PATH_BASE_ROMFS_BINARIES: %s"},
    {ZB_FILE_PATH_BASE_MNTFS_BINARIES, "mntfs_binaries_dir",
     "ZB_FILE_PATH_BASE_MNTFS_BINARIES: %s"},
    {ZB_FILE_PATH_BASE_MNTFS_USER_DATA, "mntfs_userdata_dir",
     "ZB_FILE_PATH_BASE_MNTFS_USER_DATA: %s"},
    {ZB_FILE_PATH_BASE_RAMFS_UNIX_SOCKET, "ramfs_unix_domain_sock_dir",
     "ZB_FILE_PATH_BASE_RAMFS_UNIX_SOCKET: %s"},
    {ZB_FILE_PATH_BASE_RAMFS_TRACE_LOGS, "ramfs_logs_dir",
     "ZB_FILE_PATH_BASE_RAMFS_TRACE_LOGS: %s"},
    {ZB_FILE_PATH_BASE_RAMFS_TMP_DATA, "ramfs_tmp_dir", "ZB_FILE_PATH_BASE_RAMFS_TMP_DATA: %s"},
}};

constexpr std::array<const char *, 3> ZB_FILE_CONFIG_FILES = {
    "rfs_file_path_config", "mntfs_file_path_config", "ramfs_file_path_config"};

// Values read from the configuration files, one per key.
char g_file_config_values[ZB_FILE_PATH_KEYS.size()][ZB_FILE_PATH_SIZE];

// The first entry whose key the line's key begins with, or null.
zb_file_config_entry *zb_file_config_match(const char *key,
                                           std::span<zb_file_config_entry> entries) {
  for (zb_file_config_entry &entry : entries) {
    if (strncmp(key, entry.key, strlen(entry.key)) == 0) return &entry;
  }
  return nullptr;
}

void zb_file_config_store(zb_file_config_entry *entry, const char *value) {
  if (!HTRACE_ASSERT(strlen(value) < entry->size)) return;
  snprintf(entry->dest, entry->size, "%s", value);
}

// Applies one line (cut to the line buffer) of a configuration file.
void zb_file_config_line(char *line, std::span<zb_file_config_entry> entries) {
  if (line[0] == '#') return;
  char *rest = nullptr;
  const char *key = strtok_r(line, "=\n", &rest);
  const char *value = key != nullptr ? strtok_r(nullptr, "=\n", &rest) : nullptr;
  if (value == nullptr) return;
  zb_file_config_entry *entry = zb_file_config_match(key, entries);
  if (entry != nullptr) zb_file_config_store(entry, value);
}

// Prefixes every non-empty relative value with dir and '/'.
void zb_file_config_make_absolute(const char *dir, std::span<zb_file_config_entry> entries) {
  char relative[ZB_FILE_PATH_SIZE];
  for (zb_file_config_entry &entry : entries) {
    if (entry.dest[0] == '\0' || entry.dest[0] == '/') continue;
    snprintf(relative, sizeof relative, "%s", entry.dest);
    snprintf(entry.dest, entry.size, "%s/%s", dir, relative);
  }
}

void zb_file_path_set_defaults(void) {
  g_file_paths = {};
  zb_file_path_store(ZB_FILE_PATH_BASE_ROMFS_BINARIES, "");
  zb_file_path_store(ZB_FILE_PATH_BASE_MNTFS_BINARIES, "");
  zb_file_path_store(ZB_FILE_PATH_BASE_MNTFS_USER_DATA, "");
  zb_file_path_store(ZB_FILE_PATH_BASE_RAMFS_UNIX_SOCKET, "/tmp/");
  zb_file_path_store(ZB_FILE_PATH_BASE_RAMFS_TMP_DATA, "");
  zb_file_path_store(ZB_FILE_PATH_BASE_RAMFS_TRACE_LOGS, "");
}

}  // namespace

void zb_file_path_store(uint8_t index, const char *path) {
  if (!HTRACE_ASSERT(index < ZB_FILE_PATH_COUNT)) return;
  zb_file_path &entry = g_file_paths[index];
  snprintf(entry.path, sizeof entry.path, "%s", path);
  entry.set = true;
}

const char *zb_file_path_lookup(uint8_t index, const char *default_path) {
  if (!HTRACE_ASSERT(index < ZB_FILE_PATH_COUNT)) return default_path;
  const zb_file_path &entry = g_file_paths[index];
  return entry.set ? entry.path : default_path;
}

void zb_file_path_init(void) {
  std::array<zb_file_config_entry, ZB_FILE_PATH_KEYS.size()> entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    g_file_config_values[i][0] = '\0';
    entries[i] = {ZB_FILE_PATH_KEYS[i].key, g_file_config_values[i], ZB_FILE_PATH_SIZE,
                  ZB_FILE_CONFIG_STRING};
  }
  char prog_dir[ZB_FILE_PATH_SIZE];
  osif_get_self_dir(prog_dir, sizeof prog_dir);
  zb_file_path_set_defaults();
  for (const char *name : ZB_FILE_CONFIG_FILES) zb_file_config_source(prog_dir, name, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].dest[0] == '\0') continue;
    zb_file_path_store(ZB_FILE_PATH_KEYS[i].index, entries[i].dest);
    HTRACE_MSG(HTRACE_COMMON, 1, ZB_FILE_PATH_KEYS[i].message, entries[i].dest);
  }
}

// Opens a configuration file for reading when it is a regular file. A FIFO
// would block the start until a writer came and a device such as /dev/zero
// would never end, so anything else is ignored, and is not even opened (a
// device's open may act on the device). The open itself never blocks, and
// the descriptor is checked again in case the name was swapped meanwhile.
static FILE *zb_file_config_open(const char *path) {
  struct stat st {};
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    HTRACE_WARN("config file %s is not a regular file, ignored", path);
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    HTRACE_ERR("failed to open config file: %s", path);
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    HTRACE_WARN("config file %s is not a regular file, ignored", path);
    close(fd);
    return nullptr;
  }
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) {
    HTRACE_ERR("failed to open config file: %s", path);
    close(fd);
  }
  return file;
}

int32_t zb_file_config_read(const char *path, std::span<zb_file_config_entry> entries) {
  FILE *file = zb_file_config_open(path);
  if (file == nullptr) return -1;
  char line[ZB_FILE_CONFIG_LINE_SIZE];
  while (fgets(line, sizeof line, file) != nullptr) zb_file_config_line(line, entries);
  zb_osif_file_close(file);
  return 0;
}

void zb_file_config_read_dir(const char *dir, const char *name,
                             std::span<zb_file_config_entry> entries) {
  char path[ZB_FILE_PATH_SIZE];
  const int n = snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || size_t(n) >= sizeof path || !zb_osif_file_exists(path)) return;
  zb_file_config_read(path, entries);
  zb_file_config_make_absolute(dir, entries);
}

void zb_file_config_source(const char *prog_dir, const char *name,
                           std::span<zb_file_config_entry> entries) {
  if (zb_osif_file_exists(name)) {
    zb_file_config_read(name, entries);
  } else if (prog_dir[0] != '\0') {
    zb_file_config_read_dir(prog_dir, name, entries);
  }
}

void osif_get_self_dir(char *buf, size_t size) {
  if (size == 0) return;
  buf[0] = '\0';
  const ssize_t n = readlink("/proc/self/exe", buf, size);
  if (n <= 0 || size_t(n) >= size) {
    buf[0] = '\0';
    return;
  }
  buf[n] = '\0';
  char *slash = strrchr(buf, '/');
  if (slash != nullptr)
    *slash = '\0';
  else
    buf[0] = '\0';
}

// Whether an opened file may be written as the caller asked: its kind is
// one taken, and a regular file has no other name. 0 or the errno value.
static int own_file_check(int fd, uint32_t kinds, bool *regular) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno;
  *regular = S_ISREG(st.st_mode);
  if (*regular) return st.st_nlink == 1 ? 0 : EMLINK;
  if (S_ISFIFO(st.st_mode) && (kinds & OSIF_OWN_FILE_FIFO) != 0) return 0;
  if (S_ISCHR(st.st_mode) && (kinds & OSIF_OWN_FILE_DEVICE) != 0) return 0;
  return EINVAL;
}

int osif_open_own_file(const char *path, int flags, uint32_t kinds) {
  // No O_TRUNC yet: a file with another link must be left as it is.
  const int fd =
      open(path,
           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (flags & O_APPEND),
           0666);
  if (fd < 0) {
    // A FIFO without a reader, where a FIFO is no file to take.
    if (errno == ENXIO && (kinds & OSIF_OWN_FILE_FIFO) == 0) errno = EINVAL;
    return -1;
  }
  bool regular = false;
  int err = own_file_check(fd, kinds, &regular);
  if (err == 0 && regular) {
    if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0 ||
        ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)) {
      err = errno;
    }
  }
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

bool osif_file_has_room(int fd, uint64_t size, uint64_t len) {
  struct statvfs fs {};
  if (fstatvfs(fd, &fs) == 0 && uint64_t(fs.f_bavail) * fs.f_frsize < len) return false;
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         size + len <= uint64_t(limit.rlim_cur);
}

bool osif_write_if_ready(int fd, const void *data, size_t len) {
  pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  ssize_t n;
  while ((n = write(fd, data, len)) < 0 && errno == EINTR) {
  }
  return n == ssize_t(len);
}
