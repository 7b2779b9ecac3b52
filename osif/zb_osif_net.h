// A radio reached over the network: the URL that names it and the TCP
// connection to the bridge that carries its UART's bytes.
//
//   socket://HOST:PORT   or   tcp://HOST:PORT      (the scheme in any case)
//
//   HOST  a name (letters, digits, '-', '.', '_'), a dotted IPv4 address,
//         or an IPv6 address in brackets, a zone after '%' ([fe80::1%eth0])
//   PORT  decimal, 1 to 65535
//
// Nothing may follow the port (no path, no query), and the whole URL fits
// a device record's path (255 characters).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Longest host name the lookup takes (a DNS name), and its buffer.
inline constexpr size_t OSIF_NET_HOST_MAX = 253;
// Longest URL: a device record's path without its NUL.
inline constexpr size_t OSIF_NET_URL_MAX = 255;

// A connection attempt waits for each address at most this long, and all
// of them together at most OSIF_NET_CONNECT_MS. A connect that is waited
// for (osif_net_connect) holds its caller meanwhile, so both stay well
// below the service watchdog's period.
inline constexpr uint32_t OSIF_NET_CONNECT_ADDR_MS = 2000;
inline constexpr uint32_t OSIF_NET_CONNECT_MS = 4000;
// Addresses of one host that a connect tries; a lookup that gives more
// keeps the first ones.
inline constexpr size_t OSIF_NET_ADDR_MAX = 8;

// Keep-alive of the connection: a peer that has gone (powered off, cable
// pulled) without closing it is found within KEEPIDLE + KEEPINTVL *
// KEEPCNT seconds of silence, and bytes it does not acknowledge fail the
// connection after OSIF_NET_USER_TIMEOUT_MS.
inline constexpr int OSIF_NET_KEEPIDLE_S = 5;
inline constexpr int OSIF_NET_KEEPINTVL_S = 2;
inline constexpr int OSIF_NET_KEEPCNT = 3;
inline constexpr unsigned OSIF_NET_USER_TIMEOUT_MS =
    1000u * (OSIF_NET_KEEPIDLE_S + OSIF_NET_KEEPINTVL_S * OSIF_NET_KEEPCNT);

// Why a text is no radio URL.
enum class osif_net_url_fault : uint8_t {
  none,
  not_network,  // neither socket:// nor tcp://
  too_long,     // longer than OSIF_NET_URL_MAX
  no_host,
  bad_host,     // a character no host name has, or a name too long
  bad_address,  // in brackets, but no IPv6 address
  no_port,
  bad_port,    // not only digits
  port_range,  // 0, or above 65535
};

struct osif_net_url {
  // The host without brackets, as the lookup takes it: lower case, an
  // address in its shortest form.
  char host[OSIF_NET_HOST_MAX + 1];
  uint16_t port;
  bool literal;  // host is an IPv4 or IPv6 address, not a name
  bool ipv6;     // host is an IPv6 address (written in brackets)
};

// The text starts with a network radio's scheme.
bool osif_net_url_is(const char *text);

// Reads a radio URL into url. none on success; url is unchanged otherwise.
osif_net_url_fault osif_net_url_parse(const char *text, osif_net_url *url);

// What is wrong, for the command line's message ("no port").
const char *osif_net_url_fault_text(osif_net_url_fault fault);

// The URL's normal form, "tcp://HOST:PORT" ("tcp://[::1]:PORT"), which is
// the same for every spelling of one URL. The length it needs (as
// snprintf).
int osif_net_url_format(const osif_net_url *url, char *buf, size_t size);

// A connect to the addresses of a host, tried one after the other in the
// order the lookup gave them, each on a socket of its own that takes the
// same descriptor number, so that the caller's descriptor stays valid
// from the first address to the last. Written by the functions below
// only. Invariant: current < count while the connect is under way; the
// bounds are the current address's share of OSIF_NET_CONNECT_ADDR_MS and
// OSIF_NET_CONNECT_MS.
struct osif_net_connecting {
  struct address {
    sockaddr_storage addr;
    socklen_t len;
    int family;
  };
  std::array<address, OSIF_NET_ADDR_MAX> addrs;
  uint32_t count;                      // addresses the lookup gave
  uint32_t current;                    // the address tried now
  timespec started;                    // when the first address was tried
  timespec current_since;              // when the current address was tried
  uint32_t current_limit_ms;           // the current address's bound
  int err;                             // the last failure; 0 while none
  char subject[OSIF_NET_URL_MAX + 1];  // named by the failure line
};

// Where a connect stands after a call.
enum class osif_net_progress : uint8_t {
  pending,    // the descriptor's writability, or the bound, moves it on
  connected,  // the descriptor is connected
  failed,     // no address took it: err says why, the failure line is noted
};

// Looks the host of url up into c, forgetting any earlier connect of c; a
// host name with getaddrinfo, which blocks for as long as the system's
// resolver takes. 0, or -(256 + errno) with the failure line noted under
// subject: EHOSTUNREACH when the name has no address.
int32_t osif_net_lookup(const osif_net_url *url, const char *subject, osif_net_connecting *c);

// Starts the connect of c to its first address; one that fails at once
// gives way to the next. Unless it failed, *fd gets the descriptor:
// non-blocking, close-on-exec, with TCP_NODELAY and the keep-alive above.
// The caller owns it from then on, also when a later step fails.
osif_net_progress osif_net_connect_start(osif_net_connecting *c, int32_t *fd);

// Moves the connect of c on fd: reported tells that a wait for fd's
// writability ended on it (connected, or refused); otherwise only a bound
// that has run out moves it. An address that failed or ran out of time
// (ETIMEDOUT) gives way to the next, whose socket takes fd's number; when
// none is left, or all the time is spent, the connect has failed with the
// last error.
osif_net_progress osif_net_connect_step(osif_net_connecting *c, int32_t fd, bool reported);

// Microseconds until the current address's bound runs out (0: now).
uint32_t osif_net_connect_due_us(const osif_net_connecting *c);

// Connects to url and waits for it within the bounds, without blocking
// signals: osif_net_lookup into c, then the steps until the connect is
// made or has failed. Returns the descriptor, which the caller owns, or
// -(256 + errno) with the failure line noted under subject: as the steps
// fail, and EINTR when a stop signal (ZB_OSIF_IS_EXIT) ended the wait.
int32_t osif_net_connect(const osif_net_url *url, const char *subject, osif_net_connecting *c);

// A failed read or write on the connection with this errno means it has
// gone: reset, timed out (keep-alive), or its path lost.
bool osif_net_connection_lost(int err);
