// Service manager notifications over the NOTIFY_SOCKET datagram socket.
#include "app/rcpd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr char MSG_READY[] = "READY=1";
static constexpr char MSG_STOPPING[] = "STOPPING=1";
static constexpr char MSG_WATCHDOG[] = "WATCHDOG=1";
static constexpr uint32_t DUE_MAX_US = RCPD_NOTIFY_NO_DEADLINE - 1;

// fd is -1 unless NOTIFY_SOCKET named a usable address; period_us is 0
// unless the watchdog is on, and then last_kick is set.
struct notify_state {
  int32_t fd;
  sockaddr_un addr;
  socklen_t addr_len;
  uint64_t period_us;
  timespec last_kick;
};

static notify_state s_notify = {-1, {}, 0, 0, {}};

static int32_t sys_error(void) {
  return errno == 0 ? 0 : -(256 + errno);
}

// Fills the address from NOTIFY_SOCKET. Returns false when it is unusable.
static bool set_address(const char *name) {
  notify_state *n = &s_notify;
  const size_t len = strlen(name);
  memset(&n->addr, 0, sizeof(n->addr));
  n->addr.sun_family = AF_UNIX;
  if (name[0] == '@') {
    // Abstract name: a leading zero byte, then the name; no terminator.
    if (len < 2 || len > sizeof(n->addr.sun_path)) return false;
    memcpy(n->addr.sun_path + 1, name + 1, len - 1);
    n->addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + len);
    return true;
  }
  if (name[0] != '/' || len >= sizeof(n->addr.sun_path)) return false;
  memcpy(n->addr.sun_path, name, len);
  n->addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + len + 1);
  return true;
}

// Half of WATCHDOG_USEC in microseconds (at least 1), or 0 when the
// watchdog is off or meant for another process.
static uint64_t watchdog_period(void) {
  const char *usec = getenv("WATCHDOG_USEC");
  if (usec == nullptr || usec[0] < '0' || usec[0] > '9') return 0;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(usec, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0) return 0;
  const char *pid = getenv("WATCHDOG_PID");
  if (pid != nullptr) {
    errno = 0;
    const unsigned long long p = strtoull(pid, &end, 10);
    if (errno != 0 || *end != '\0' || p != static_cast<unsigned long long>(getpid())) return 0;
  }
  return v / 2 != 0 ? v / 2 : 1;
}

void rcpd_notify_close(void) {
  if (s_notify.fd != -1) close(s_notify.fd);
  s_notify = notify_state{-1, {}, 0, 0, {}};
}

int32_t rcpd_notify_init(void) {
  HTRACE_MSG(HTRACE_APP, 1, ">rcpd_notify_init");
  rcpd_notify_close();
  const char *name = getenv("NOTIFY_SOCKET");
  int32_t r = 0;
  if (name == nullptr || name[0] == '\0') {
    HTRACE_MSG(HTRACE_APP, 1, "<rcpd_notify_init %d", r);
    return r;
  }
  if (!set_address(name)) {
    HTRACE_WARN("NOTIFY_SOCKET '%s' is not a usable socket address, no notifications", name);
    r = -23;
  } else {
    s_notify.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s_notify.fd < 0) {
      r = sys_error();
      s_notify.fd = -1;
      HTRACE_WARN("notification socket failed: %d", r);
    }
  }
  if (s_notify.fd != -1) {
    s_notify.period_us = watchdog_period();
    if (s_notify.period_us != 0) osif_now(&s_notify.last_kick);
    HTRACE_MSG(HTRACE_APP, 1, "notifications to %s, watchdog every %llu(us)", name,
               static_cast<unsigned long long>(s_notify.period_us));
  }
  HTRACE_MSG(HTRACE_APP, 1, "<rcpd_notify_init %d", r);
  return r;
}

bool rcpd_notify_enabled(void) {
  return s_notify.fd != -1;
}

static int32_t send_message(const char *text, size_t len) {
  if (s_notify.fd == -1) return 0;
  const sockaddr *to = reinterpret_cast<const sockaddr *>(&s_notify.addr);
  if (sendto(s_notify.fd, text, len, MSG_NOSIGNAL, to, s_notify.addr_len) < 0) {
    const int32_t r = sys_error();
    HTRACE_WARN("notification %s not sent: %d", text, r);
    return r;
  }
  HTRACE_MSG(HTRACE_APP, 3, "notification %s sent", text);
  return 0;
}

int32_t rcpd_notify_ready(void) {
  return send_message(MSG_READY, sizeof(MSG_READY) - 1);
}

int32_t rcpd_notify_stopping(void) {
  return send_message(MSG_STOPPING, sizeof(MSG_STOPPING) - 1);
}

uint32_t rcpd_notify_watchdog_due_us(void) {
  if (s_notify.fd == -1 || s_notify.period_us == 0) return RCPD_NOTIFY_NO_DEADLINE;
  timespec now;
  osif_now(&now);
  const uint64_t elapsed = osif_elapsed_us(&s_notify.last_kick, &now);
  if (elapsed >= s_notify.period_us) return 0;
  const uint64_t rest = s_notify.period_us - elapsed;
  return rest > DUE_MAX_US ? DUE_MAX_US : uint32_t(rest);
}

int32_t rcpd_notify_watchdog_kick(void) {
  if (rcpd_notify_watchdog_due_us() != 0) return 0;
  osif_now(&s_notify.last_kick);
  return send_message(MSG_WATCHDOG, sizeof(MSG_WATCHDOG) - 1);
}
