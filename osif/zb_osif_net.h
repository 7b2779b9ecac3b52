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

#include <cstddef>
#include <cstdint>

// Longest host name the lookup takes (a DNS name), and its buffer.
inline constexpr size_t OSIF_NET_HOST_MAX = 253;
// Longest URL: a device record's path without its NUL.
inline constexpr size_t OSIF_NET_URL_MAX = 255;

// A connection attempt waits for each address at most this long, and all
// of them together at most OSIF_NET_CONNECT_MS: the main loop is held
// meanwhile, so both stay well below the service watchdog's period.
inline constexpr uint32_t OSIF_NET_CONNECT_ADDR_MS = 2000;
inline constexpr uint32_t OSIF_NET_CONNECT_MS = 4000;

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

// Connects to url: each address of its host in the order the lookup gives
// them, without blocking signals, each for at most OSIF_NET_CONNECT_ADDR_MS
// and all for at most OSIF_NET_CONNECT_MS. A host name is looked up with
// getaddrinfo, which blocks for as long as the system's resolver takes. The
// connection is non-blocking, close-on-exec, with TCP_NODELAY and the
// keep-alive above. Returns the descriptor, which the caller owns, or
// -(256 + errno) with the failure line noted under subject: the last
// address's error (ETIMEDOUT when its time ran out), EINTR when a stop
// signal (ZB_OSIF_IS_EXIT) ended the wait, EHOSTUNREACH when the name has
// no address.
int32_t osif_net_connect(const osif_net_url *url, const char *subject);

// A failed read or write on the connection with this errno means it has
// gone: reset, timed out (keep-alive), or its path lost.
bool osif_net_connection_lost(int err);
