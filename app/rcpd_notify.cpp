// Service manager notifications over the NOTIFY_SOCKET datagram socket.
#include "app/rcpd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "app/rcpd_devices.h"
#include "app/rcpd_stats.h"
#include "osif/zb_osif_file.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_time.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

static constexpr uint32_t DUE_MAX_US = RCPD_NOTIFY_NO_DEADLINE - 1;

// Kinds of notification, in the order kept ones are sent.
enum notify_kind : uint8_t {
  NOTIFY_READY,
  NOTIFY_STATUS,
  NOTIFY_WATCHDOG,
  NOTIFY_STOPPING,
  NOTIFY_KINDS
};

static constexpr const char *k_messages[NOTIFY_KINDS] = {"READY=1", nullptr, "WATCHDOG=1",
                                                         "STOPPING=1"};

static constexpr uint64_t STATUS_PERIOD_US = 1000000;
static constexpr size_t STATUS_SIZE = 128;

static constexpr const char *k_radio_states[] = {"closed", "waiting for the radio", "ready",
                                                 "powered down", "link lost"};

// What a STATUS= line tells: the radio's state and its frames each way.
struct notify_status {
  uint8_t radio_state;
  uint64_t from_radio;
  uint64_t to_radio;
  bool operator==(const notify_status &) const = default;
};

// fd is -1 unless NOTIFY_SOCKET named a usable address; period_us is 0
// unless the watchdog is on, and then last_kick is set. The socket is
// connected to the manager's as soon as that exists, so that its wait
// entry becomes writable only when the manager's queue has room again.
struct notify_state {
  int32_t fd;
  sockaddr_un addr;
  socklen_t addr_len;
  const char *name;  // NOTIFY_SOCKET, for the operator's line
  uint64_t period_us;
  timespec last_kick;
  uint8_t connected;
  uint8_t kept;      // bit (1 << kind): kept for a socket that took nothing
  uint32_t dropped;  // kept ones replaced since the last line
  int32_t io_index;  // entry in this iteration's wait table; -1 when none
  // The last STATUS= sent (or kept): its values, when, and its text.
  uint8_t status_told;
  notify_status status;
  timespec status_time;
  char status_text[STATUS_SIZE];
};

static constexpr notify_state NOTIFY_OFF = {-1, {}, 0, nullptr, 0, {}, 0, 0, 0, -1, 0, {}, {}, {}};

static notify_state s_notify = NOTIFY_OFF;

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
  s_notify = NOTIFY_OFF;
}

static const sockaddr *manager_addr(void) {
  return reinterpret_cast<const sockaddr *>(&s_notify.addr);
}

// Connects to the manager's socket once it exists. Sends still name the
// address, so that a manager that bound its socket anew is reached.
static void connect_manager(void) {
  s_notify.connected = connect(s_notify.fd, manager_addr(), s_notify.addr_len) == 0;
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
    s_notify.name = name;
    connect_manager();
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

// One datagram without waiting: 0, 1 when the socket takes nothing now,
// or -(256 + errno) of a failed send.
static int32_t send_now(const char *text) {
  const ssize_t n = sendto(s_notify.fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                           manager_addr(), s_notify.addr_len);
  if (n >= 0) {
    HTRACE_MSG(HTRACE_APP, 3, "notification %s sent", text);
    if (!s_notify.connected) connect_manager();
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The manager is there: connected, the socket polls writable only when
    // the manager's queue has room.
    if (!s_notify.connected) connect_manager();
    return 1;
  }
  const int32_t r = sys_error();
  HTRACE_WARN("notification %s not sent: %d", text, r);
  return r;
}

static const char *message(notify_kind kind) {
  return kind == NOTIFY_STATUS ? s_notify.status_text : k_messages[kind];
}

static void keep(notify_kind kind) {
  const uint8_t bit = uint8_t(1u << kind);
  if (s_notify.kept & bit) s_notify.dropped++;
  s_notify.kept |= bit;
}

static int32_t send_message(notify_kind kind) {
  if (s_notify.fd == -1) return 0;
  // Behind kept ones, so that the manager sees them in order.
  if (s_notify.kept != 0) {
    keep(kind);
    return 0;
  }
  const int32_t r = send_now(message(kind));
  if (r == 1) {
    HTRACE_WARN("notification %s kept: the manager's socket takes nothing now", message(kind));
    keep(kind);
    return 0;
  }
  return r;
}

// Sends what was kept, in order, while the socket takes it.
static void send_kept(void) {
  for (uint8_t kind = 0; kind < NOTIFY_KINDS; ++kind) {
    const uint8_t bit = uint8_t(1u << kind);
    if ((s_notify.kept & bit) == 0) continue;
    if (send_now(message(notify_kind(kind))) == 1) return;
    s_notify.kept &= uint8_t(~bit);
  }
  if (s_notify.dropped == 0) return;
  char line[256];
  const int n = snprintf(line, sizeof line, "rcpd: notifications resumed: %s (%u dropped)\n",
                         s_notify.name, s_notify.dropped);
  if (n > 0) osif_write_if_ready(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : 0);
  HTRACE_WARN("notifications resumed, %u dropped", s_notify.dropped);
  s_notify.dropped = 0;
}

int32_t rcpd_notify_ready(void) {
  return send_message(NOTIFY_READY);
}

int32_t rcpd_notify_stopping(void) {
  return send_message(NOTIFY_STOPPING);
}

bool rcpd_notify_pending(void) {
  return s_notify.kept != 0;
}

uint32_t rcpd_notify_watchdog_due_us(void) {
  if (s_notify.fd == -1 || s_notify.period_us == 0) return RCPD_NOTIFY_NO_DEADLINE;
  const uint64_t elapsed = osif_elapsed_since_us(&s_notify.last_kick);
  if (elapsed >= s_notify.period_us) return 0;
  const uint64_t rest = s_notify.period_us - elapsed;
  return rest > DUE_MAX_US ? DUE_MAX_US : uint32_t(rest);
}

int32_t rcpd_notify_watchdog_kick(void) {
  if (rcpd_notify_watchdog_due_us() != 0) return 0;
  osif_now(&s_notify.last_kick);
  return send_message(NOTIFY_WATCHDOG);
}

static notify_status status_now(void) {
  const rcpd_stats_slot &radio = rcpd_stats_get()->slot[RCPD_STATS_RADIO];
  return {g_app.radio.radio_state, radio.in.frames, radio.out.frames};
}

uint32_t rcpd_notify_status_due_us(void) {
  if (s_notify.fd == -1) return RCPD_NOTIFY_NO_DEADLINE;
  if (!s_notify.status_told) return 0;
  if (status_now() == s_notify.status) return RCPD_NOTIFY_NO_DEADLINE;
  const uint64_t elapsed = osif_elapsed_since_us(&s_notify.status_time);
  return elapsed >= STATUS_PERIOD_US ? 0 : uint32_t(STATUS_PERIOD_US - elapsed);
}

int32_t rcpd_notify_status_step(void) {
  if (rcpd_notify_status_due_us() != 0) return 0;
  const notify_status st = status_now();
  const char *state = st.radio_state < std::size(k_radio_states) ? k_radio_states[st.radio_state]
                                                                 : "in an unknown state";
  snprintf(s_notify.status_text, sizeof s_notify.status_text,
           "STATUS=radio %s: from radio %llu frames, to radio %llu frames", state,
           static_cast<unsigned long long>(st.from_radio),
           static_cast<unsigned long long>(st.to_radio));
  s_notify.status = st;
  s_notify.status_told = 1;
  osif_now(&s_notify.status_time);
  return send_message(NOTIFY_STATUS);
}

int32_t rcpd_notify_wait_entry(pollfd *table, int32_t n) {
  s_notify.io_index = -1;
  if (s_notify.fd == -1 || s_notify.kept == 0 || !s_notify.connected) return n;
  osif_io_entry_set(table, n, s_notify.fd, OSIF_IO_WRITE);
  s_notify.io_index = n;
  return n + 1;
}

void rcpd_notify_after_wait(const pollfd *table) {
  uint32_t actions = 0;
  const bool writable = osif_io_entry_actions(table, s_notify.io_index, &actions);
  // Not connected (the manager's socket was gone when tried): no entry
  // wakes the loop, so whatever wakes it tries again.
  if (s_notify.kept != 0 && (writable || !s_notify.connected)) {
    send_kept();
    // Writable, yet nothing taken: the socket polls the manager it was
    // connected to, which may since have bound its socket anew.
    if (writable && s_notify.kept != 0) connect_manager();
  }
  rcpd_notify_watchdog_kick();
  rcpd_notify_status_step();
}

uint32_t rcpd_notify_due_us(void) {
  const uint32_t watchdog = rcpd_notify_watchdog_due_us();
  const uint32_t status = rcpd_notify_status_due_us();
  return watchdog < status ? watchdog : status;
}
