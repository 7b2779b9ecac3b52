// Inside of the preloaded emulation layer (librcpd_devemu.so): the table of
// emulated descriptors, the connection helpers and the ioctl emulation.
// Nothing here allocates; the table is static.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "tools/devemu/devemu_proto.h"

// Descriptors at or above this number are never emulated (select's limit).
inline constexpr int DEVEMU_FD_TABLE = 1024;

// What the layer knows of one emulated descriptor. An entry is trusted only
// while the descriptor still names the same socket (dev, ino): a close the
// layer did not see (close_range, exec) cannot make it answer for a file.
struct devemu_fd_entry {
  uint32_t kind;   // devemu_kind; 0: not emulated
  uint32_t token;  // HANDLE, EVENT: the peer's name for the request
  dev_t dev;
  ino_t ino;
  char path[DEVEMU_PATH_MAX];  // SPI, CHIP: node path; HANDLE, EVENT: chip path
};

// The C library's functions behind the interposed ones.
struct devemu_real_fns {
  int (*open)(const char *, int, ...);
  int (*openat)(int, const char *, int, ...);
  int (*close)(int);
  int (*dup)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*fcntl)(int, int, ...);
  int (*ioctl)(int, unsigned long, ...);
};
// Resolved on first use; never null afterwards.
const devemu_real_fns *devemu_real(void);

// DEVEMU_KIND_SPI or DEVEMU_KIND_CHIP for a path the layer emulates, else 0.
uint32_t devemu_classify(const char *path);

// Opens a connection to the peer and sends hello; on success returns the
// connection's descriptor and the peer's token. On failure returns -1 with
// errno set (the peer's answer, or ENODEV when there is no peer).
int devemu_connect(devemu_hello *hello, bool cloexec, uint32_t *token);
// Sends one packet gathered from out and receives the reply scattered into
// in. Returns the reply's length, or -1 with errno (EIO when the peer went).
ssize_t devemu_call(int fd, const iovec *out, int nout, const iovec *in, int nin);
// Round trip on the process's query connection (opened on first use and
// again after a fork). Same result as devemu_call.
ssize_t devemu_query(const iovec *out, int nout, const iovec *in, int nin);

// Table operations, all under the table lock.
bool devemu_lookup(int fd, devemu_fd_entry *entry);
// Records fd; false (and fd untouched) when it is beyond the table.
bool devemu_track(int fd, uint32_t kind, uint32_t token, const char *path);
void devemu_forget(int fd);
void devemu_copy(int from, int to);
// Calls the real close and forgets fd in one step under the lock.
int devemu_close(int fd);

// Emulates one ioctl on an emulated descriptor; result as ioctl's.
int devemu_spi_ioctl(int fd, const devemu_fd_entry *entry, unsigned long request, void *arg);
int devemu_gpio_ioctl(int fd, const devemu_fd_entry *entry, unsigned long request, void *arg);
