// The C library entry points that the layer interposes. Every open entry
// point (the fortified ones included) sends emulated paths to the peer and
// everything else to the C library; close, dup and fcntl keep the table in
// step with the descriptors; ioctl on an emulated descriptor is answered by
// the emulation, on any other by the kernel.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "tools/devemu/devemu_layer.h"

#define DEVEMU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Opens an emulated node or chip; kind is what devemu_classify said.
int open_emulated(const char *path, int flags, uint32_t kind) {
  devemu_hello hello{};
  hello.kind = kind;
  hello.open_flags = uint32_t(flags);
  if (snprintf(hello.path, sizeof(hello.path), "%s", path) >= int(sizeof(hello.path))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  uint32_t token = 0;
  const int fd = devemu_connect(&hello, (flags & O_CLOEXEC) != 0, &token);
  if (fd < 0) return -1;
  if (!devemu_track(fd, kind, token, path)) {
    devemu_real()->close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

int open_at(int dirfd, const char *path, int flags, mode_t mode) {
  const uint32_t kind = devemu_classify(path);
  if (kind != 0) return open_emulated(path, flags, kind);
  if (dirfd == AT_FDCWD) return devemu_real()->open(path, flags, mode);
  return devemu_real()->openat(dirfd, path, flags, mode);
}

int dup_tracked(int old, int fd) {
  if (fd >= 0) devemu_copy(old, fd);
  return fd;
}

}  // namespace

DEVEMU_EXPORT int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return open_at(AT_FDCWD, path, flags, mode);
}

DEVEMU_EXPORT int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return open_at(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

DEVEMU_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return open_at(dirfd, path, flags, mode);
}

DEVEMU_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  return open_at(dirfd, path, flags | O_LARGEFILE, mode);
}

// The fortified entry points (_FORTIFY_SOURCE): never with O_CREAT.
DEVEMU_EXPORT int __open_2(const char *path, int flags) {
  return open_at(AT_FDCWD, path, flags, 0);
}
DEVEMU_EXPORT int __open64_2(const char *path, int flags) {
  return open_at(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}
DEVEMU_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  return open_at(dirfd, path, flags, 0);
}
DEVEMU_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
  return open_at(dirfd, path, flags | O_LARGEFILE, 0);
}

DEVEMU_EXPORT int close(int fd) {
  return devemu_close(fd);
}

DEVEMU_EXPORT int dup(int old) noexcept {
  return dup_tracked(old, devemu_real()->dup(old));
}

DEVEMU_EXPORT int dup2(int old, int fd) noexcept {
  return dup_tracked(old, devemu_real()->dup2(old, fd));
}

DEVEMU_EXPORT int dup3(int old, int fd, int flags) noexcept {
  return dup_tracked(old, devemu_real()->dup3(old, fd, flags));
}

// Every fcntl command passes one int or one pointer, or nothing.
DEVEMU_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  const int rc = devemu_real()->fcntl(fd, cmd, arg);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) return dup_tracked(fd, rc);
  return rc;
}

DEVEMU_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

DEVEMU_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  devemu_fd_entry entry;
  if (!devemu_lookup(fd, &entry)) return devemu_real()->ioctl(fd, request, arg);
  if (entry.kind == DEVEMU_KIND_SPI) return devemu_spi_ioctl(fd, &entry, request, arg);
  return devemu_gpio_ioctl(fd, &entry, request, arg);
}

// Lets a program see that it runs on the layer: dlsym(RTLD_DEFAULT, ...).
DEVEMU_EXPORT const uint32_t rcpd_devemu_layer = DEVEMU_PROTO_VERSION;
