// Locks that keep a second multiplexer off the paths and the radio of a
// running one. Each is an exclusive flock on a lock file, held from start to
// end, whatever the state of the stacks and of the radio link:
//
//   binding path   <pty path>.lock, beside the link; for a link name too
//                  long for that, its first 233 characters, '.', a 64-bit
//                  hash of the whole name in 16 hexadecimal digits, ".lock"
//   radio device   /var/lock/rcpd_radio_<c|b><major>_<minor>.lock for a
//                  device node, named after the device rather than the path,
//                  so that two names of one device share the lock
//                  (rcpd_radio_f<dev>_<inode>.lock for any other file)
//   network radio  /var/lock/rcpd_radio_tcp_<host>_<port>.lock, the host and
//                  port of the URL's normal form (osif_net_url_format), so
//                  that socket:// and tcp:// and the host's case share it;
//                  a host too long for NAME_MAX keeps its first characters,
//                  '.' and a 64-bit hash of the normal form in hexadecimal.
//                  Two names of one host (a name, its address) do not.
//
// Each lock file is its owner's alone (0600), and one that another user
// left is replaced (osif_lock_file_open). A taken lock's descriptor belongs
// to the caller until osif_lock_release.
#pragma once

#include <cstdint>

// Takes the lock of the binding path. Returns its descriptor, or -1 with
// the reason traced and noted (the holder's pid when the lock is held).
int32_t rcpd_app_binding_lock_take(const char *pty_path);

// Takes the lock of the radio device (or network radio's URL) at path into
// g_app.radio_lock_fd.
// Returns 0, also when path cannot be looked up (nothing is locked then: the
// device is not there to open either), or -1 when another process holds the
// lock or its file cannot be used.
int32_t rcpd_app_radio_lock_take(const char *path);
// Releases the radio device lock, if taken.
void rcpd_app_radio_lock_release(void);
