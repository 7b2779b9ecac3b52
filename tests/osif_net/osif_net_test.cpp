// A network radio's URL as the command line and the link read it, and the
// connection made to it, against real sockets on the loopback.
#include "osif/zb_osif_net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "osif/zb_osif_fail.h"

namespace {

// ---- Reading URLs ----

struct url_case {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in its table.
  const char *name;
  std::string text;
  const char *host;  // as the lookup takes it
  uint16_t port;
  // True for a numeric address, false for a name that has to be looked up.
  bool literal;
  const char *normal;  // osif_net_url_format
};

// GoogleTest finds this through the argument's namespace and prints the case name instead of the
// struct's bytes.
void PrintTo(const url_case &c, std::ostream *os) {
  *os << c.name;
}

class NetUrlReads : public testing::TestWithParam<url_case> {};

// Parses the text, compares each field, then formats the parsed URL again, so the normal form is
// checked as made from the fields and not from the original text.
TEST_P(NetUrlReads, IntoHostPortAndNormalForm) {
  const url_case &c = GetParam();
  osif_net_url url{};
  ASSERT_EQ(osif_net_url_parse(c.text.c_str(), &url), osif_net_url_fault::none);
  EXPECT_STREQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.literal, c.literal);
  // Larger than the 255 characters a URL may have, so the normal form is not cut.
  char normal[300];
  osif_net_url_format(&url, normal, sizeof normal);
  EXPECT_STREQ(normal, c.normal);
}

// Both schemes are accepted in either case and come out as tcp, and names are lowered. An IPv6
// host is stored without its brackets and in its shortest form, so 2001:DB8:0:0::0:1 becomes
// 2001:db8::1; the brackets return only in the normal form. A port is decimal even with zeros in
// front: 00080 is 80.
const url_case READ_CASES[] = {
    {"Ipv4", "tcp://192.168.1.20:6638", "192.168.1.20", 6638, true, "tcp://192.168.1.20:6638"},
    {"NameInCapitals", "SOCKET://Zigbee-Bridge.LAN:20108", "zigbee-bridge.lan", 20108, false,
     "tcp://zigbee-bridge.lan:20108"},
    {"Ipv6Shortened", "tcp://[2001:DB8:0:0::0:1]:65535", "2001:db8::1", 65535, true,
     "tcp://[2001:db8::1]:65535"},
    {"Ipv6WithZone", "socket://[fe80::1%eth0]:1", "fe80::1%eth0", 1, true,
     "tcp://[fe80::1%eth0]:1"},
    {"PortWithLeadingZeros", "tcp://radio_1:00080", "radio_1", 80, false, "tcp://radio_1:80"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetUrlReads, testing::ValuesIn(READ_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The longest URL, 255 characters, has room for a name of 247.
TEST(NetUrl, LongestNameIsRead) {
  // Six characters of scheme, 247 of host and two for the port part make 255. One more h gives the
  // Over255Characters case below.
  const std::string host(247, 'h');
  osif_net_url url{};
  ASSERT_EQ(osif_net_url_parse(("tcp://" + host + ":1").c_str(), &url), osif_net_url_fault::none);
  EXPECT_EQ(url.host, host);
}

struct fault_case {
  const char *name;
  std::string text;
  osif_net_url_fault fault;
};

void PrintTo(const fault_case &c, std::ostream *os) {
  *os << c.name;
}

class NetUrlRefuses : public testing::TestWithParam<fault_case> {};

TEST_P(NetUrlRefuses, WithItsFault) {
  const fault_case &c = GetParam();
  osif_net_url url{};
  // A marker value: a refused URL must leave the caller's struct alone, even when the fault lies
  // behind a part that could be read.
  url.port = 7;
  EXPECT_EQ(osif_net_url_parse(c.text.c_str(), &url), c.fault);
  EXPECT_EQ(url.port, 7);  // untouched
}

using F = osif_net_url_fault;
// A port that is absent or empty is no_port, one with a character that is no digit is bad_port,
// and a number outside 1 to 65535 is port_range. The 23-digit port must be caught before it can
// wrap into a valid number. Several colons without brackets count as a malformed address, not as a
// bad host name.
const fault_case FAULT_CASES[] = {
    {"OtherScheme", "http://host:80", F::not_network},
    {"DevicePath", "/dev/ttyACM0", F::not_network},
    {"NoPort", "tcp://host", F::no_port},
    {"EmptyPort", "tcp://host:", F::no_port},
    {"NoHost", "tcp://:6638", F::no_host},
    {"PortZero", "tcp://host:0", F::port_range},
    {"PortAbove16Bits", "tcp://host:65536", F::port_range},
    {"PortBeyondAnyInteger", "tcp://host:99999999999999999999999", F::port_range},
    {"PathAfterPort", "tcp://host:6638/", F::bad_port},
    {"LetterInPort", "tcp://host:66o8", F::bad_port},
    {"NegativePort", "tcp://host:-1", F::bad_port},
    {"SlashInHost", "tcp://a/b:80", F::bad_host},
    {"UserInfo", "tcp://user@host:80", F::bad_host},
    {"BlankInHost", "tcp://ho st:80", F::bad_host},
    {"Ipv6WithoutBrackets", "tcp://::1:80", F::bad_address},
    {"UnclosedBracket", "tcp://[::1:80", F::bad_address},
    {"NoIpv6InBrackets", "tcp://[host]:80", F::bad_address},
    {"EmptyZone", "tcp://[fe80::1%]:80", F::bad_address},
    {"BracketsWithoutPort", "tcp://[::1]80", F::no_port},
    {"Over255Characters", "tcp://" + std::string(248, 'h') + ":1", F::too_long},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetUrlRefuses, testing::ValuesIn(FAULT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Connecting ----

// A socket bound to a loopback port the kernel chose: listening, or not
// (connects are refused).
struct loopback_server {
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname tells
  // which. If a step fails, url.port stays 0, which the tests check before they connect. Without
  // listen the port is still taken by this socket, so no other server can turn up there and
  // accept.
  explicit loopback_server(bool listening, int backlog = 4) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        (!listening || listen(fd, backlog) == 0) &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      url.port = ntohs(a.sin_port);
    }
    snprintf(url.host, sizeof url.host, "127.0.0.1");
    // The host is numeric, so url is filled in as a parse of the same text would leave it.
    url.literal = true;
    // Built last, since it needs the port found above; the failure line quotes it.
    text = "tcp://127.0.0.1:" + std::to_string(url.port);
  }
  ~loopback_server() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  osif_net_url url{};
  std::string text;
  osif_net_connecting connecting{};  // a client's connect to it
};

// Gives -1 when the option cannot be read, which differs from the values expected below.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

TEST(NetConnect, GivesANonBlockingConnectionWithNoDelayAndKeepAlive) {
  loopback_server server(true);
  ASSERT_NE(server.url.port, 0);
  // Nobody calls accept: the kernel completes the connection while it waits in the listen queue.
  const int32_t fd = osif_net_connect(&server.url, server.text.c_str(), &server.connecting);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), OSIF_NET_KEEPIDLE_S);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), OSIF_NET_KEEPINTVL_S);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), OSIF_NET_KEEPCNT);
  // The constant is cast because option returns a signed int.
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), int(OSIF_NET_USER_TIMEOUT_MS));
  close(fd);
}

// The result carries the errno as -(256 + errno); on Linux ECONNREFUSED is 111, which gives -367.
// The failure line has to quote the URL text as passed in, not only the error.
TEST(NetConnect, RefusedIsTheOpeningsFailure) {
  loopback_server server(false);
  ASSERT_NE(server.url.port, 0);
  // Cleared so that the line compared below can only come from this connect.
  osif_fail_clear();
  EXPECT_EQ(osif_net_connect(&server.url, server.text.c_str(), &server.connecting),
            -(256 + ECONNREFUSED));
  EXPECT_EQ(std::string(osif_fail_line()),
            "rcpd: cannot open the radio device: " + server.text + ": Connection refused");
}

// A bridge whose queue is full takes no connection: the wait ends at its
// bound instead of the kernel's minutes of retries.
TEST(NetConnect, HostThatDoesNotAnswerTimesOut) {
  // On Linux a backlog of 0 still queues one connection, so one client is enough to fill it.
  loopback_server server(true, 0);
  ASSERT_NE(server.url.port, 0);
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.url.port);
  // Takes the only place in the queue and is never accepted. The kernel then drops further
  // connection requests without an answer, so the next client has to wait.
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(osif_net_connect(&server.url, server.text.c_str(), &server.connecting),
            -(256 + ETIMEDOUT));
  close(filler);
}

}  // namespace
