// Locks of the binding paths and of the radio device, held for the run.
#include "app/rcpd_locks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

#include "app/rcpd_devices.h"
#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_lock.h"
#include "osif/zb_osif_serial.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr char BINDING_LOCK_SUFFIX[] = ".lock";
static constexpr mode_t LOCK_DIR_MODE = 0755;
// Nobody else may open the lock beside a binding path. The radio's lock
// lies in the shared lock directory, where anyone may already hold the pty
// lock, and daemons of other users (with access to the device) share it.
static constexpr uint32_t BINDING_LOCK_MODE = 0600;
static constexpr uint32_t RADIO_LOCK_MODE = 0644;

int32_t rcpd_app_binding_lock_take(const char *pty_path) {
  if (pty_path[0] == '\0') {
    HTRACE_ERR("empty pty path");
    osif_fail_note("cannot create the pty link", "''", ENOENT, "the -o path is empty");
    return -1;
  }
  char lock_path[OSIF_LOCK_PATH_SIZE];
  const int n = snprintf(lock_path, sizeof lock_path, "%s%s", pty_path, BINDING_LOCK_SUFFIX);
  if (n < 0 || size_t(n) >= sizeof lock_path) {
    HTRACE_ERR("lock file name of %s too long", pty_path);
    osif_fail_note("cannot lock the pty path", pty_path, ENAMETOOLONG, nullptr);
    return -1;
  }
  return osif_lock_take(lock_path, BINDING_LOCK_MODE, "pty path", pty_path);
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

int32_t rcpd_app_radio_lock_take(const char *path) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_app_radio_lock_take %s", path);
  struct stat st {};
  char lock_path[OSIF_LOCK_PATH_SIZE];
  int32_t r = 0;
  if (stat(path, &st) != 0) {
    HTRACE_WARN("radio device %s not locked: stat errno %d", path, errno);
  } else if (radio_lock_path(&st, lock_path, sizeof lock_path) != 0) {
    r = -1;
  } else {
    // The lock directory may be missing on a fresh system, as for the pty lock.
    if (mkdir(OSIF_PTY_LOCK_DIR, LOCK_DIR_MODE) == 0) {
      HTRACE_MSG(HTRACE_COMMON, 2, "created lock directory %s", OSIF_PTY_LOCK_DIR);
    }
    g_app.radio_lock_fd = osif_lock_take(lock_path, RADIO_LOCK_MODE, "radio device", path);
    r = g_app.radio_lock_fd < 0 ? -1 : 0;
  }
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_app_radio_lock_take %d", r);
  return r;
}

void rcpd_app_radio_lock_release(void) {
  osif_lock_release(g_app.radio_lock_fd);
  g_app.radio_lock_fd = -1;
}
