/*
 * Reads radio URLs into one normal form and opens TCP connections to the hosts they name. Parsing
 * works on the text alone; a lookup then fills an osif_net_connecting with addresses, and that
 * structure carries the whole state of the attempt from call to call. A caller can drive the
 * attempt itself, with a start and then a step after each wait, or use the blocking connect, which
 * runs the same start and steps around its own wait. The lookup has to come before the start, and
 * the start before the first step. Errors travel as an errno in the structure's err field and
 * leave the int32_t functions as -(256 + errno).
 */
#include "osif/zb_osif_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osif/zb_osif_fail.h"
#include "osif/zb_osif_ipc.h"
#include "osif/zb_osif_time.h"
#include "osif/zb_unix.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_osif_net";

namespace {

constexpr std::array<const char *, 2> SCHEMES = {"socket://", "tcp://"};
constexpr uint32_t PORT_MAX = 65535;
constexpr char OPEN_FAILED[] = "cannot open the radio device";

size_t scheme_length(const char *text) {
  for (const char *s : SCHEMES) {
    const size_t n = strlen(s);
    if (strncasecmp(text, s, n) == 0) return n;
  }
  return 0;
}

bool name_char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// True for an empty range, so the callers test for an empty name or zone themselves.
bool all_name_chars(const char *from, const char *to) {
  for (const char *p = from; p < to; ++p) {
    if (!name_char(*p)) return false;
  }
  return true;
}

// The port after the host: ':' and only digits, 1 to 65535.
osif_net_url_fault read_port(const char *text, uint16_t *port) {
  // After a bracketed address any character may follow, so "[::1]8888" ends here as well as
  // "[::1]" and "[::1]:".
  if (*text != ':' || text[1] == '\0') return osif_net_url_fault::no_port;
  uint32_t value = 0;
  for (const char *p = text + 1; *p != '\0'; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return osif_net_url_fault::bad_port;
    // The value stops growing once it is past the limit, so a long run of digits cannot wrap round
    // into a valid port: the largest value reached is 65535 * 10 + 9 = 655359. The loop still runs
    // to the end, so "999999x" is reported as bad_port rather than port_range.
    if (value <= PORT_MAX) value = value * 10 + uint32_t(*p - '0');
  }
  if (value == 0 || value > PORT_MAX) return osif_net_url_fault::port_range;
  *port = uint16_t(value);
  return osif_net_url_fault::none;
}

// "[ADDR%ZONE]": an IPv6 address in its shortest form, the zone (an
// interface's name or number) kept as written. *end gets the character
// after the closing bracket.
osif_net_url_fault read_ipv6(const char *text, osif_net_url *url, const char **end) {
  const char *close = strchr(text, ']');
  if (close == nullptr) return osif_net_url_fault::bad_address;
  // The search stops at the bracket, so a '%' behind it is not taken for the start of a zone.
  const char *percent = static_cast<const char *>(memchr(text, '%', size_t(close - text)));
  const char *addr_end = percent != nullptr ? percent : close;
  char addr[INET6_ADDRSTRLEN];
  // The 1 taken off is the opening bracket: for "[fe80::1%eth0]" the address has 7 characters.
  const size_t addr_len = size_t(addr_end - text - 1);
  // An address that fills the buffer is refused too, as the NUL needs the last byte.
  if (addr_len == 0 || addr_len >= sizeof addr) return osif_net_url_fault::bad_address;
  memcpy(addr, text + 1, addr_len);
  addr[addr_len] = '\0';
  in6_addr a{};
  if (inet_pton(AF_INET6, addr, &a) != 1) return osif_net_url_fault::bad_address;
  // A '%' directly before the bracket is an empty zone and is refused.
  if (percent != nullptr && (percent + 1 == close || !all_name_chars(percent + 1, close))) {
    return osif_net_url_fault::bad_address;
  }
  // Writing the parsed address back gives every spelling one text: "0:0:0:0:0:0:0:1" becomes
  // "::1".
  if (inet_ntop(AF_INET6, &a, url->host, sizeof url->host) == nullptr) {
    return osif_net_url_fault::bad_address;
  }
  if (percent != nullptr) {
    const size_t used = strlen(url->host);
    // The length counts the '%' itself, so "%eth0" adds 5 characters to the 7 of "fe80::1" and the
    // host becomes "fe80::1%eth0". The zone bypasses inet_pton, which does not take one, and is
    // appended unchanged because interface names are case-sensitive.
    const size_t zone_len = size_t(close - percent);
    if (used + zone_len > OSIF_NET_HOST_MAX) return osif_net_url_fault::bad_address;
    memcpy(url->host + used, percent, zone_len);
    url->host[used + zone_len] = '\0';
  }
  url->literal = true;
  url->ipv6 = true;
  *end = close + 1;
  return osif_net_url_fault::none;
}

// A host name or a dotted IPv4 address, up to the first ':'.
osif_net_url_fault read_name(const char *text, osif_net_url *url, const char **end) {
  const char *colon = strchr(text, ':');
  const char *name_end = colon != nullptr ? colon : text + strlen(text);
  const size_t len = size_t(name_end - text);
  // More than one colon: an IPv6 address without its brackets.
  if (colon != nullptr && strchr(colon + 1, ':') != nullptr) return osif_net_url_fault::bad_address;
  if (len == 0) return osif_net_url_fault::no_host;
  if (len > OSIF_NET_HOST_MAX || !all_name_chars(text, name_end)) {
    return osif_net_url_fault::bad_host;
  }
  for (size_t i = 0; i < len; ++i)
    url->host[i] = char(tolower(static_cast<unsigned char>(text[i])));
  url->host[len] = '\0';
  in_addr a{};
  // inet_pton takes four decimal parts and nothing shorter, so "10.1" stays a name and goes to the
  // resolver as one.
  url->literal = inet_pton(AF_INET, url->host, &a) == 1;
  url->ipv6 = false;
  if (url->literal) inet_ntop(AF_INET, &a, url->host, sizeof url->host);
  *end = name_end;
  return osif_net_url_fault::none;
}

// ---- Connecting ----

struct socket_option {
  int level;
  int name;
  int value;
};

// Applied before the connect, so they hold from the first packet. With the values of the header, a
// silent peer is given up after 5 + 2 * 3 = 11 seconds, and unacknowledged bytes fail the
// connection after the same 11000 ms.
constexpr std::array<socket_option, 6> OPTIONS = {{
    {IPPROTO_TCP, TCP_NODELAY, 1},  // a frame leaves at once, not with the next one
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, OSIF_NET_KEEPIDLE_S},
    {IPPROTO_TCP, TCP_KEEPINTVL, OSIF_NET_KEEPINTVL_S},
    {IPPROTO_TCP, TCP_KEEPCNT, OSIF_NET_KEEPCNT},
    {IPPROTO_TCP, TCP_USER_TIMEOUT, int(OSIF_NET_USER_TIMEOUT_MS)},
}};

// 0, or the errno of the option that could not be set.
int set_options(int fd) {
  for (const socket_option &o : OPTIONS) {
    if (setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      const int err = errno;  // the trace may change errno
      HTRACE_ERR("setsockopt %d/%d failed, errno: %d", o.level, o.name, err);
      return err;
    }
  }
  return 0;
}

// The errno of a failed osif_io_wait.
int wait_errno(int32_t r) {
  if (r == -23) return EMFILE;  // a descriptor select cannot hold
  const int err = osif_fail_errno(r);
  // A failure without an errno becomes EIO, because wait_step returns 0 for success and a failed
  // wait must not look like one.
  return err != 0 ? err : EIO;
}

// A socket for the current address, with the options set, under fd's
// number once fd is one: the descriptor, or -1 with c->err set.
int32_t open_socket(osif_net_connecting *c, int32_t fd) {
  const osif_net_connecting::address &a = c->addrs[c->current];
  const int s = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    c->err = errno;
    return -1;
  }
  c->err = set_options(s);
  // For the first address there is no number to keep, so the new socket is handed out as it is.
  if (c->err == 0 && fd < 0) return s;
  // A later address's socket takes the number the caller holds.
  if (c->err == 0 && dup3(s, fd, O_CLOEXEC) < 0) c->err = errno;
  // After a successful dup3 this drops the spare number. After a failure it drops the unused
  // socket, and fd still refers to the previous address's one.
  close(s);
  return c->err == 0 ? fd : -1;
}

// Starts the connect to the current address with a bound of limit_ms.
// pending or connected, or failed with c->err for this address.
osif_net_progress begin_address(osif_net_connecting *c, int32_t *fd, uint32_t limit_ms) {
  // The bound and its start are set before the socket is opened, so osif_net_connect_due_us is
  // right as soon as this returns pending.
  c->current_limit_ms = limit_ms;
  osif_now(&c->current_since);
  const int32_t s = open_socket(c, *fd);
  // *fd is left as it was, so a descriptor the caller already holds stays open and stays the
  // caller's.
  if (s < 0) return osif_net_progress::failed;
  *fd = s;
  const osif_net_connecting::address &a = c->addrs[c->current];
  if (connect(s, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0) {
    return osif_net_progress::connected;
  }
  c->err = errno;
  // A signal during connect leaves it running, as EINPROGRESS does.
  if (c->err == EINPROGRESS || c->err == EINTR) {
    c->err = 0;
    return osif_net_progress::pending;
  }
  return osif_net_progress::failed;
}

void trace_address(const osif_net_connecting *c, int32_t fd) {
  HTRACE_MSG(HTRACE_COMMON, 1, "connect to address of family %d: fd %d, errno %d",
             c->addrs[c->current].family, fd, c->err);
}

// From the current address on, the first whose connect does not fail at
// once; failed when none is left or the time is spent.
osif_net_progress begin_from_current(osif_net_connecting *c, int32_t *fd) {
  for (;;) {
    const uint64_t spent_ms = osif_elapsed_since_us(&c->started) / 1000;
    // Measured from the start of the whole attempt, not of this address. Two addresses that each
    // use up 2000 ms leave nothing for a third, which is not tried.
    if (spent_ms >= OSIF_NET_CONNECT_MS) {
      c->err = ETIMEDOUT;
      break;
    }
    // With 3500 ms spent, the next address gets the remaining 500 ms instead of its full 2000. The
    // test above keeps the difference over 0.
    const uint64_t left_ms = OSIF_NET_CONNECT_MS - spent_ms;
    const osif_net_progress p = begin_address(
        c, fd, uint32_t(left_ms < OSIF_NET_CONNECT_ADDR_MS ? left_ms : OSIF_NET_CONNECT_ADDR_MS));
    if (p == osif_net_progress::pending) return p;
    trace_address(c, *fd);
    if (p == osif_net_progress::connected) return p;
    // current stays on the last address when the list ends, which keeps current < count, and err
    // keeps that address's error for the failure line.
    if (c->current + 1 >= c->count) break;
    c->current++;
  }
  osif_fail_note(OPEN_FAILED, c->subject, c->err, nullptr);
  HTRACE_ERR("failed to connect to %s, errno: %d", c->subject, c->err);
  return osif_net_progress::failed;
}

// The outcome of the current address's connect, which the wait reported.
int connect_result(int32_t fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the result of a non-blocking connect: 0 once it is made, else the errno a
  // blocking connect would have given. Writability alone does not tell the two apart.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Waits for fd's writability within the current bound; other signals
// than the stop signals (SIGUSR1) only end one wait. 0 when the wait
// reported fd or its time ran out, else the errno: EINTR for a stop signal.
int wait_step(const osif_net_connecting *c, int32_t fd, bool *reported) {
  for (;;) {
    pollfd entry;
    osif_io_table_reset(&entry, 1);
    osif_io_entry_set(&entry, 0, fd, OSIF_IO_WRITE);
    // The remaining time is worked out anew in each round, so repeated signals cannot stretch the
    // address's bound.
    const int32_t r = osif_io_wait(&entry, 1, osif_net_connect_due_us(c));
    if (r == -(256 + EINTR)) {
      if (ZB_OSIF_IS_EXIT()) return EINTR;
      continue;
    }
    if (r < 0) return wait_errno(r);
    *reported = r > 0;
    return 0;
  }
}

}  // namespace

bool osif_net_url_is(const char *text) {
  return text != nullptr && scheme_length(text) != 0;
}

osif_net_url_fault osif_net_url_parse(const char *text, osif_net_url *url) {
  const size_t scheme = text != nullptr ? scheme_length(text) : 0;
  if (scheme == 0) return osif_net_url_fault::not_network;
  if (strlen(text) > OSIF_NET_URL_MAX) return osif_net_url_fault::too_long;
  // Filled apart from the caller's url and copied at the end, so a fault found late, such as a bad
  // port, leaves that one untouched.
  osif_net_url parsed{};
  const char *host = text + scheme;
  const char *end = nullptr;
  osif_net_url_fault f =
      *host == '[' ? read_ipv6(host, &parsed, &end) : read_name(host, &parsed, &end);
  if (f == osif_net_url_fault::none) f = read_port(end, &parsed.port);
  if (f == osif_net_url_fault::none) *url = parsed;
  return f;
}

const char *osif_net_url_fault_text(osif_net_url_fault fault) {
  switch (fault) {
    case osif_net_url_fault::none:
      return "no fault";
    case osif_net_url_fault::not_network:
      return "it starts with neither socket:// nor tcp://";
    case osif_net_url_fault::too_long:
      return "longer than 255 characters";
    case osif_net_url_fault::no_host:
      return "no host";
    case osif_net_url_fault::bad_host:
      return "the host is no host name (letters, digits, '-', '.', '_')";
    case osif_net_url_fault::bad_address:
      return "no IPv6 address in brackets ([::1])";
    case osif_net_url_fault::no_port:
      return "no port";
    case osif_net_url_fault::bad_port:
      return "the port is no number";
    case osif_net_url_fault::port_range:
      return "the port is out of range [1; 65535]";
  }
  return "unknown fault";
}

int osif_net_url_format(const osif_net_url *url, char *buf, size_t size) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port; the result
  // can be parsed again.
  return snprintf(buf, size, url->ipv6 ? "tcp://[%s]:%u" : "tcp://%s:%u", url->host,
                  unsigned(url->port));
}

int32_t osif_net_lookup(const osif_net_url *url, const char *subject, osif_net_connecting *c) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_net_lookup host %s port %u", url->host, unsigned(url->port));
  *c = osif_net_connecting{};
  snprintf(c->subject, sizeof c->subject, "%s", subject);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A literal address is converted without asking a name server, so it cannot block on one. The
  // port is always numeric, so no service names are looked up.
  hints.ai_flags = AI_NUMERICSERV | (url->literal ? AI_NUMERICHOST : 0);
  char port[8];
  snprintf(port, sizeof port, "%u", unsigned(url->port));
  addrinfo *list = nullptr;
  const int rc = getaddrinfo(url->host, port, &hints, &list);
  if (rc != 0) {
    // errno has a meaning for EAI_SYSTEM alone. Other resolver codes are no errno values: they
    // become EHOSTUNREACH for the caller, and the failure line gets 0 with the resolver's own text
    // as the hint.
    const int err = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    char hint[128];
    snprintf(hint, sizeof hint, "host name lookup: %s", gai_strerror(rc));
    osif_fail_note(OPEN_FAILED, subject, rc == EAI_SYSTEM ? err : 0, hint);
    HTRACE_ERR("lookup of %s failed: %d", url->host, rc);
    c->err = err;
    HTRACE_MSG(HTRACE_COMMON, 1, "<osif_net_lookup %d", -(256 + err));
    return -(256 + err);
  }
  for (const addrinfo *ai = list; ai != nullptr && c->count < c->addrs.size(); ai = ai->ai_next) {
    // An entry too large for the storage is passed over before count moves, so the kept addresses
    // have no gaps.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    osif_net_connecting::address &a = c->addrs[c->count++];
    memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
  }
  freeaddrinfo(list);
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_net_lookup %u addresses", unsigned(c->count));
  return 0;
}

osif_net_progress osif_net_connect_start(osif_net_connecting *c, int32_t *fd) {
  *fd = -1;
  c->current = 0;
  c->err = EHOSTUNREACH;
  osif_now(&c->started);
  if (c->count == 0) {
    osif_fail_note(OPEN_FAILED, c->subject, c->err, nullptr);
    return osif_net_progress::failed;
  }
  const osif_net_progress p = begin_from_current(c, fd);
  // An address that failed in connect leaves its socket under *fd. It is closed here because a
  // failed start hands no descriptor to the caller, unlike a failed step.
  if (p == osif_net_progress::failed && *fd >= 0) {
    close(*fd);
    *fd = -1;
  }
  return p;
}

osif_net_progress osif_net_connect_step(osif_net_connecting *c, int32_t fd, bool reported) {
  if (!reported && osif_net_connect_due_us(c) != 0) return osif_net_progress::pending;
  // A report wins over the clock: a connect that completed just as its bound ran out still counts
  // as made.
  c->err = reported ? connect_result(fd) : ETIMEDOUT;
  trace_address(c, fd);
  if (c->err == 0) return osif_net_progress::connected;
  if (c->current + 1 < c->count) {
    c->current++;
    // begin_from_current writes through its pointer, but with a valid number it stores the same
    // one back, so the caller's fd needs no update.
    int32_t same = fd;
    return begin_from_current(c, &same);
  }
  osif_fail_note(OPEN_FAILED, c->subject, c->err, nullptr);
  HTRACE_ERR("failed to connect to %s, errno: %d", c->subject, c->err);
  return osif_net_progress::failed;
}

uint32_t osif_net_connect_due_us(const osif_net_connecting *c) {
  const uint64_t limit_us = uint64_t(c->current_limit_ms) * 1000;
  const uint64_t spent_us = osif_elapsed_since_us(&c->current_since);
  // The result fits 32 bits, as a bound is at most 2000 ms, that is 2000000 microseconds.
  return spent_us >= limit_us ? 0 : uint32_t(limit_us - spent_us);
}

int32_t osif_net_connect(const osif_net_url *url, const char *subject, osif_net_connecting *c) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">osif_net_connect host %s port %u", url->host, unsigned(url->port));
  int32_t fd = -1;
  int32_t r = osif_net_lookup(url, subject, c);
  osif_net_progress p = r == 0 ? osif_net_connect_start(c, &fd) : osif_net_progress::failed;
  while (p == osif_net_progress::pending) {
    bool reported = false;
    const int err = wait_step(c, fd, &reported);
    if (err != 0) {
      // Failures of the lookup, the start and the steps are noted where they occur; a failed wait
      // is noted here, so the operator gets one line either way.
      c->err = err;
      osif_fail_note(OPEN_FAILED, subject, err, nullptr);
      HTRACE_ERR("failed to connect to %s, errno: %d", subject, err);
      p = osif_net_progress::failed;
      break;
    }
    p = osif_net_connect_step(c, fd, reported);
  }
  if (p == osif_net_progress::failed) {
    // Open here after a failed step or wait. A failed start has already closed its socket and set
    // fd to -1.
    if (fd >= 0) close(fd);
    r = -(256 + c->err);
  } else {
    r = fd;
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<osif_net_connect %d", r);
  return r;
}

bool osif_net_connection_lost(int err) {
  // Errors that say nothing about the peer, such as EAGAIN and EINTR, fall to the default and
  // leave the connection in use.
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case ETIMEDOUT:
    case ENOTCONN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}
