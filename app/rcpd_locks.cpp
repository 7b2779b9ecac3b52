// Locks of the binding paths and of the radio device, held for the run.
#include "app/rcpd_locks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/rcpd_devices.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_lock.h"
#include "osif/zb_osif_net.h"
#include "osif/zb_osif_serial.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr char BINDING_LOCK_SUFFIX[] = ".lock";
static constexpr mode_t LOCK_DIR_MODE = 0755;
// Nobody else may open a lock file: whoever may open it may hold it.
static constexpr uint32_t LOCK_FILE_MODE = 0600;
// A lock name for a last component too long for "<name>.lock": the first
// characters of the name, '.', 16 hexadecimal digits of its hash, ".lock".
static constexpr size_t LOCK_HASH_DIGITS = 16;
static constexpr size_t LOCK_NAME_KEPT =
    NAME_MAX - 1 - LOCK_HASH_DIGITS - (sizeof(BINDING_LOCK_SUFFIX) - 1);
static_assert(LOCK_NAME_KEPT == 233);

// FNV-1a, 64 bits: only tells long names apart that share their start.
static uint64_t name_hash(const char *name) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char *p = name; *p != '\0'; ++p) h = (h ^ uint8_t(*p)) * 0x100000001B3ull;
  return h;
}

// The lock file of a binding path, in the directory of its link: the link's
// name and ".lock", or, where that would pass NAME_MAX, the shortened form.
// Either way one name per path. -1 when the buffer is too small.
static int32_t binding_lock_path(const char *pty_path, char *buf, size_t size) {
  const char *slash = strrchr(pty_path, '/');
  const char *name = slash != nullptr ? slash + 1 : pty_path;
  const size_t name_len = strlen(name);
  int n;
  if (name_len + sizeof(BINDING_LOCK_SUFFIX) - 1 <= NAME_MAX) {
    n = snprintf(buf, size, "%s%s", pty_path, BINDING_LOCK_SUFFIX);
  } else {
    n = snprintf(buf, size, "%.*s.%016llx%s", int(name - pty_path + LOCK_NAME_KEPT), pty_path,
                 static_cast<unsigned long long>(name_hash(name)), BINDING_LOCK_SUFFIX);
  }
  return n > 0 && size_t(n) < size ? 0 : -1;
}

int32_t rcpd_app_binding_lock_take(const char *pty_path) {
  if (pty_path[0] == '\0') {
    HTRACE_ERR("empty pty path");
    osif_fail_note("cannot create the pty link", "''", ENOENT, "the -o path is empty");
    return -1;
  }
  char lock_path[OSIF_LOCK_PATH_SIZE];
  if (binding_lock_path(pty_path, lock_path, sizeof lock_path) != 0) {
    HTRACE_ERR("lock file name of %s too long", pty_path);
    osif_fail_note("cannot lock the pty path", pty_path, ENAMETOOLONG, nullptr);
    return -1;
  }
  return osif_lock_take(lock_path, LOCK_FILE_MODE, "pty path", pty_path);
}

// The lock file's name: the device's numbers for a device node, else the
// file system's numbers of the file.
static int32_t radio_lock_path(const struct stat *st, char *buf, size_t size) {
  const bool is_dev = S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode);
  const int n =
      is_dev ? snprintf(buf, size, "%s/rcpd_radio_%c%u_%u.lock", OSIF_PTY_LOCK_DIR,
                        S_ISBLK(st->st_mode) ? 'b' : 'c', major(st->st_rdev), minor(st->st_rdev))
             : snprintf(buf, size, "%s/rcpd_radio_f%llx_%llu.lock", OSIF_PTY_LOCK_DIR,
                        static_cast<unsigned long long>(st->st_dev),
                        static_cast<unsigned long long>(st->st_ino));
  return n > 0 && size_t(n) < size ? 0 : -1;
}

// A network radio has no device: its lock is named after the normal form
// of its URL (scheme and the host's case do not count), its host and port
// in the name; a host too long for NAME_MAX keeps its first characters and
// a hash of the whole URL.
static constexpr char NET_LOCK_PREFIX[] = "rcpd_radio_tcp_";
static constexpr size_t NET_LOCK_PORT_MAX = sizeof("_65535") - 1;
static constexpr size_t NET_LOCK_FIXED =
    sizeof(NET_LOCK_PREFIX) - 1 + NET_LOCK_PORT_MAX + sizeof(BINDING_LOCK_SUFFIX) - 1;
static constexpr size_t NET_LOCK_HOST_KEPT = NAME_MAX - NET_LOCK_FIXED - 1 - LOCK_HASH_DIGITS;

static int32_t net_lock_path(const char *text, char *buf, size_t size) {
  osif_net_url url{};
  if (osif_net_url_parse(text, &url) != osif_net_url_fault::none) return -1;
  const size_t host_len = strlen(url.host);
  int n;
  if (host_len + NET_LOCK_FIXED <= NAME_MAX) {
    n = snprintf(buf, size, "%s/%s%s_%u%s", OSIF_PTY_LOCK_DIR, NET_LOCK_PREFIX, url.host,
                 unsigned(url.port), BINDING_LOCK_SUFFIX);
  } else {
    char normal[OSIF_NET_URL_MAX + 16];
    osif_net_url_format(&url, normal, sizeof normal);
    n = snprintf(buf, size, "%s/%s%.*s.%016llx_%u%s", OSIF_PTY_LOCK_DIR, NET_LOCK_PREFIX,
                 int(NET_LOCK_HOST_KEPT), url.host,
                 static_cast<unsigned long long>(name_hash(normal)), unsigned(url.port),
                 BINDING_LOCK_SUFFIX);
  }
  return n > 0 && size_t(n) < size ? 0 : -1;
}

// Whether the radio at path has a lock file, and its name was made.
enum class radio_lock_name : uint8_t { made, none, failed };

// A device that cannot be looked up has no lock: there is nothing to open
// either.
static radio_lock_name radio_lock_path_of(const char *path, char *buf, size_t size) {
  if (osif_net_url_is(path)) {
    return net_lock_path(path, buf, size) == 0 ? radio_lock_name::made : radio_lock_name::failed;
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    HTRACE_WARN("radio device %s not locked: stat errno %d", path, errno);
    return radio_lock_name::none;
  }
  return radio_lock_path(&st, buf, size) == 0 ? radio_lock_name::made : radio_lock_name::failed;
}

int32_t rcpd_app_radio_lock_take(const char *path) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_radio_lock_take %s", path);
  char lock_path[OSIF_LOCK_PATH_SIZE];
  int32_t r = 0;
  const radio_lock_name name = radio_lock_path_of(path, lock_path, sizeof lock_path);
  if (name == radio_lock_name::failed) {
    r = -1;
  } else if (name == radio_lock_name::made) {
    // The lock directory may be missing on a fresh system, as for the pty lock.
    if (mkdir(OSIF_PTY_LOCK_DIR, LOCK_DIR_MODE) == 0) {
      HTRACE_MSG(HTRACE_COMMON, 2, "created lock directory %s", OSIF_PTY_LOCK_DIR);
    }
    g_app.radio_lock_fd = osif_lock_take(lock_path, LOCK_FILE_MODE, "radio device", path);
    r = g_app.radio_lock_fd < 0 ? -1 : 0;
  }
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_radio_lock_take %d", r);
  return r;
}

void rcpd_app_radio_lock_release(void) {
  osif_lock_release(g_app.radio_lock_fd);
  g_app.radio_lock_fd = -1;
}
