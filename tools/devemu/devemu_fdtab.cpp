// Descriptor table, peer connections and path classification of the layer.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/devemu/devemu_layer.h"

namespace {

devemu_real_fns s_real;
pthread_once_t s_real_once = PTHREAD_ONCE_INIT;

// Guards s_table. Never held while waiting for the peer: the peer may run
// on another thread of this process and close descriptors of its own.
pthread_mutex_t s_table_lock = PTHREAD_MUTEX_INITIALIZER;
devemu_fd_entry s_table[DEVEMU_FD_TABLE];

// The query connection: -1 until first use; s_query_pid is the process
// that opened it, so that a forked child opens its own.
pthread_mutex_t s_query_lock = PTHREAD_MUTEX_INITIALIZER;
int s_query_fd = -1;
pid_t s_query_pid;
dev_t s_query_dev;
ino_t s_query_ino;
// Kept clear of the low numbers that the program sees.
constexpr int QUERY_FD_MIN = 900;

template <typename F>
void resolve(F *fn, const char *name) {
  *fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve_all() {
  resolve(&s_real.open, "open");
  resolve(&s_real.openat, "openat");
  resolve(&s_real.close, "close");
  resolve(&s_real.dup, "dup");
  resolve(&s_real.dup2, "dup2");
  resolve(&s_real.dup3, "dup3");
  resolve(&s_real.fcntl, "fcntl");
  resolve(&s_real.ioctl, "ioctl");
}

// A fork must not leave a child with a lock held by a thread it lacks.
void lock_all() {
  pthread_mutex_lock(&s_query_lock);
  pthread_mutex_lock(&s_table_lock);
}
void unlock_all() {
  pthread_mutex_unlock(&s_table_lock);
  pthread_mutex_unlock(&s_query_lock);
}

__attribute__((constructor)) void devemu_layer_init() {
  devemu_real();
  pthread_atfork(lock_all, unlock_all, unlock_all);
}

bool socket_identity(int fd, dev_t *dev, ino_t *ino) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

bool under_root(const char *path) {
  const char *root = getenv(DEVEMU_ROOT_ENV);
  if (root == nullptr || root[0] == '\0' || path[0] != '/') return false;
  size_t n = strlen(root);
  while (n > 1 && root[n - 1] == '/') --n;
  return strncmp(path, root, n) == 0 && path[n] == '/';
}

int connect_peer(bool cloexec) {
  const char *sock_path = getenv(DEVEMU_SOCK_ENV);
  sockaddr_un addr{};
  if (sock_path == nullptr || strlen(sock_path) >= sizeof(addr.sun_path)) {
    errno = ENODEV;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, sock_path, strlen(sock_path) + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | (cloexec ? SOCK_CLOEXEC : 0), 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    devemu_real()->close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

ssize_t send_packet(int fd, const iovec *out, int nout) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec *>(out);
  msg.msg_iovlen = size_t(nout);
  ssize_t n;
  do n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

// The descriptor may be non-blocking (the program set O_NONBLOCK): wait.
ssize_t recv_packet(int fd, const iovec *in, int nin) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec *>(in);
  msg.msg_iovlen = size_t(nin);
  for (;;) {
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
    }
  }
}

// True while s_query_fd is still this process's query socket: the program
// may have closed the number behind the layer's back and reused it.
bool query_fd_ours() {
  dev_t dev;
  ino_t ino;
  return s_query_fd >= 0 && socket_identity(s_query_fd, &dev, &ino) && dev == s_query_dev &&
         ino == s_query_ino;
}

void drop_query_locked() {
  if (query_fd_ours()) devemu_real()->close(s_query_fd);
  s_query_fd = -1;
}

int query_hello(int fd) {
  devemu_hello hello{};
  hello.hdr.op = DEVEMU_OP_HELLO;
  hello.version = DEVEMU_PROTO_VERSION;
  hello.kind = DEVEMU_KIND_QUERY;
  hello.pid = uint32_t(getpid());
  devemu_hello_reply reply{};
  const iovec out{&hello, sizeof(hello)};
  const iovec in{&reply, sizeof(reply)};
  return devemu_call(fd, &out, 1, &in, 1) < 0 ? EIO : reply.hdr.status;
}

int open_query_locked() {
  if (s_query_pid == getpid() && query_fd_ours()) return s_query_fd;
  drop_query_locked();  // stale, or a copy inherited from the parent
  int fd = connect_peer(true);
  if (fd < 0) return -1;
  if (query_hello(fd) != 0) {
    devemu_real()->close(fd);
    errno = ENODEV;
    return -1;
  }
  const int high = devemu_real()->fcntl(fd, F_DUPFD_CLOEXEC, QUERY_FD_MIN);
  if (high >= 0) {  // else a descriptor limit below QUERY_FD_MIN: keep fd
    devemu_real()->close(fd);
    fd = high;
  }
  socket_identity(fd, &s_query_dev, &s_query_ino);
  s_query_fd = fd;
  s_query_pid = getpid();
  return fd;
}

}  // namespace

const devemu_real_fns *devemu_real(void) {
  pthread_once(&s_real_once, resolve_all);
  return &s_real;
}

uint32_t devemu_classify(const char *path) {
  if (path == nullptr || !under_root(path)) return 0;
  if (strstr(path, "/dev/gpio") != nullptr) return DEVEMU_KIND_CHIP;
  const char *base = strrchr(path, '/') + 1;
  return strncmp(base, "spidev", 6) == 0 ? uint32_t(DEVEMU_KIND_SPI) : 0u;
}

ssize_t devemu_call(int fd, const iovec *out, int nout, const iovec *in, int nin) {
  if (send_packet(fd, out, nout) < 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t n = recv_packet(fd, in, nin);
  if (n <= 0 || size_t(n) < sizeof(devemu_hdr)) {
    errno = EIO;
    return -1;
  }
  return n;
}

int devemu_connect(devemu_hello *hello, bool cloexec, uint32_t *token) {
  const int fd = connect_peer(cloexec);
  if (fd < 0) return -1;
  hello->hdr.op = DEVEMU_OP_HELLO;
  hello->version = DEVEMU_PROTO_VERSION;
  hello->pid = uint32_t(getpid());
  devemu_hello_reply reply{};
  const iovec out{hello, sizeof(*hello)};
  const iovec in{&reply, sizeof(reply)};
  int err = 0;
  if (devemu_call(fd, &out, 1, &in, 1) < 0)
    err = EIO;
  else
    err = reply.hdr.status;
  if (err != 0) {
    devemu_real()->close(fd);
    errno = err;
    return -1;
  }
  *token = reply.token;
  return fd;
}

ssize_t devemu_query(const iovec *out, int nout, const iovec *in, int nin) {
  pthread_mutex_lock(&s_query_lock);
  ssize_t n = -1;
  for (int attempt = 0; attempt < 2 && n < 0; ++attempt) {
    const int fd = open_query_locked();
    if (fd < 0) break;
    n = devemu_call(fd, out, nout, in, nin);
    if (n < 0) drop_query_locked();  // the peer restarted, say
  }
  const int err = errno;
  pthread_mutex_unlock(&s_query_lock);
  errno = err;
  return n;
}

bool devemu_lookup(int fd, devemu_fd_entry *entry) {
  if (fd < 0 || fd >= DEVEMU_FD_TABLE) return false;
  pthread_mutex_lock(&s_table_lock);
  bool found = s_table[fd].kind != 0;
  if (found) {
    dev_t dev;
    ino_t ino;
    found = socket_identity(fd, &dev, &ino) && dev == s_table[fd].dev && ino == s_table[fd].ino;
    if (found)
      *entry = s_table[fd];
    else
      s_table[fd].kind = 0;
  }
  pthread_mutex_unlock(&s_table_lock);
  return found;
}

bool devemu_track(int fd, uint32_t kind, uint32_t token, const char *path) {
  devemu_fd_entry e{};
  if (fd < 0 || fd >= DEVEMU_FD_TABLE || !socket_identity(fd, &e.dev, &e.ino)) return false;
  e.kind = kind;
  e.token = token;
  (void)snprintf(e.path, sizeof(e.path), "%s", path);
  pthread_mutex_lock(&s_table_lock);
  s_table[fd] = e;
  pthread_mutex_unlock(&s_table_lock);
  return true;
}

void devemu_forget(int fd) {
  if (fd < 0 || fd >= DEVEMU_FD_TABLE) return;
  pthread_mutex_lock(&s_table_lock);
  s_table[fd].kind = 0;
  pthread_mutex_unlock(&s_table_lock);
}

void devemu_copy(int from, int to) {
  if (from < 0 || from >= DEVEMU_FD_TABLE || to < 0 || to >= DEVEMU_FD_TABLE || from == to) return;
  pthread_mutex_lock(&s_table_lock);
  s_table[to] = s_table[from];
  pthread_mutex_unlock(&s_table_lock);
}

int devemu_close(int fd) {
  if (fd < 0 || fd >= DEVEMU_FD_TABLE) return devemu_real()->close(fd);
  pthread_mutex_lock(&s_table_lock);
  const int rc = devemu_real()->close(fd);
  const int err = errno;
  s_table[fd].kind = 0;
  pthread_mutex_unlock(&s_table_lock);
  errno = err;
  return rc;
}
