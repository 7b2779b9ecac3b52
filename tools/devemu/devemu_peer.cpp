// Peer side of the device emulation layer (see devemu_peer.h).
#include "tools/devemu/devemu_peer.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Plays the devices at the other end of a Unix packet socket. The first packet of a connection,
// its HELLO, fixes whether it stands for an SPI node, a chip, a line request or a query channel,
// and later packets are answered from the state in devemu_peer. A serving round polls without the
// lock, then takes it, serves at most one packet per ready connection and accepts newcomers last.
// The setters and getters at the end use the same state under the same lock. Callbacks run with
// the lock held, and rounds must not overlap, because each one closes the dead connections of the
// last.
constexpr uint32_t MODE_MASK_ALL = 0x3FFFF;  // user mode bits and SPI_MOSI_IDLE_LOW
constexpr uint32_t DEFAULT_SPEED_HZ = 1000000;
// The largest packet is an exchange: its fixed part followed by the transmit bytes of all records.
constexpr size_t PACKET_MAX = sizeof(devemu_spi_xfer) + DEVEMU_XFER_MAX;

// Settings are kept by node path and not by connection, so a program that closes a node and opens
// it again finds what it wrote before.
struct spi_node {
  uint32_t mode = 0;
  uint32_t bits = 8;
  uint32_t speed_hz = DEFAULT_SPEED_HZ;
  uint32_t lsb = 0;
};

// A connection is marked dead when the program's side is gone, and erased
// (and closed) only at the start of the next serving round: the packet
// being served may hold a reference to it.
struct connection {
  // Owned by the connection; closed by sweep_dead or by devemu_peer_destroy.
  int fd = -1;
  uint32_t kind = 0;  // 0 until its HELLO
  std::string path;
  // Set when a line request is granted; 0 on other connections.
  uint32_t token = 0;
  bool dead = false;
};

// A granted handle or event request.
struct line_request {
  uint32_t kind;
  int fd;  // its connection
  std::string chip;
  // The position in this list is the index into the values array of line packets.
  std::vector<uint32_t> offsets;
  bool output;
  uint32_t event_flags;
  std::string label;
};

struct line_state {
  int level = -1;       // -1: never requested nor set
  uint32_t holder = 0;  // token of the request holding it, 0: free
};

using line_key = std::pair<std::string, uint32_t>;

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

struct devemu_peer {
  // Recursive because callbacks run while it is held and may call the setters and getters from the
  // same thread.
  std::recursive_mutex lock;
  devemu_peer_ops ops{};
  std::string sock_path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // wakes the serving thread for devemu_peer_destroy
  std::thread thread;
  // Atomic because the serving thread reads it without the lock.
  std::atomic<bool> stop{false};

  // 0 means no limit.
  uint32_t max_speed_hz = 0;
  uint32_t mode_mask = MODE_MASK_ALL;
  uint32_t bufsiz = 4096;
  uint32_t line_count = 64;
  std::map<std::string, int> refused_opens;
  std::map<line_key, int> refused_lines;

  // Serving code holds references into this vector, so it may grow or shrink only between packets.
  std::vector<connection> conns;
  std::map<std::string, spi_node> nodes;
  std::map<line_key, line_state> lines;
  std::map<uint32_t, line_request> requests;
  // Starts at 1 because 0 marks a free line in line_state::holder, and so a search for holder 0
  // finds no request.
  uint32_t next_token = 1;
  std::map<uint32_t, devemu_speed_count> counts;
  // Receive buffer shared by all connections. The transmit bytes handed to the spi callback lie
  // inside it and last only until the next packet is read.
  std::vector<uint8_t> packet = std::vector<uint8_t>(PACKET_MAX);
};

namespace {

// A name without '/' stands for any path ending in it.
bool name_matches(const std::string &name, const std::string &path) {
  // For example, "gpiochip0" matches "/dev/gpiochip0" but not "/dev/gpiochip01", while
  // "/dev/gpiochip0" matches only itself.
  if (name.find('/') != std::string::npos) return name == path;
  return base_name(path) == name;
}

// Finds the state of a line named by the program (a full path): an entry
// that the API created under the chip's bare name is taken over.
line_state &program_line(devemu_peer *p, const std::string &chip, uint32_t offset) {
  auto it = p->lines.find({chip, offset});
  if (it != p->lines.end()) return it->second;
  auto bare = p->lines.find({base_name(chip), offset});
  line_state state;
  if (bare != p->lines.end()) {
    state = bare->second;
    p->lines.erase(bare);
  }
  return p->lines[{chip, offset}] = state;
}

// Finds the state of a line named through the API.
line_state &api_line(devemu_peer *p, const std::string &chip, uint32_t offset) {
  // With a bare name the first match in key order wins, so chips that share a last path component
  // need full paths to be told apart.
  for (auto &[key, state] : p->lines)
    if (key.second == offset && name_matches(chip, key.first)) return state;
  // Even a plain query creates the entry, free and with level -1.
  return p->lines[{chip, offset}];
}

// Serves both refusal tables; for the table of opens the key is a path alone and offset is
// ignored. Returns the errno value to answer with, or 0 when nothing matches.
template <typename K>
int refused(const std::map<K, int> &table, const std::string &path, uint32_t offset) {
  for (const auto &[key, err] : table) {
    if constexpr (std::is_same_v<K, std::string>) {
      if (name_matches(key, path)) return err;
    } else {
      if (key.second == offset && name_matches(key.first, path)) return err;
    }
  }
  return 0;
}

void notify_line(devemu_peer *p, uint32_t what, const line_request &req, uint32_t offset,
                 int level) {
  if (p->ops.line == nullptr) return;
  // The strings belong to the request, so a callback that needs them after it returns has to copy
  // them.
  devemu_line_change c{
      what, req.chip.c_str(), offset, req.label.c_str(), uint8_t(req.output), uint8_t(level)};
  p->ops.line(p->ops.ctx, &c);
}

// The result is dropped: a program that has gone is noticed when its connection is read.
// MSG_NOSIGNAL keeps a send to such a connection from raising SIGPIPE in this process.
void send_packet(int fd, const void *data, size_t len, int flags = 0) {
  ssize_t n;
  do n = send(fd, data, len, MSG_NOSIGNAL | flags);
  while (n < 0 && errno == EINTR);
}

void reply_status(int fd, uint32_t op, int status) {
  devemu_hdr h{op, status};
  send_packet(fd, &h, sizeof(h));
}

void release_request(devemu_peer *p, uint32_t token) {
  auto it = p->requests.find(token);
  if (it == p->requests.end()) return;
  // The request is moved out and erased before the callbacks run, so they find it gone while its
  // strings are still alive.
  const line_request req = std::move(it->second);
  p->requests.erase(it);
  for (uint32_t off : req.offsets) {
    line_state &s = program_line(p, req.chip, off);
    // Only the holder is cleared; the level stays for the next request or query.
    s.holder = 0;
    notify_line(p, DEVEMU_LINE_RELEASED, req, off, s.level);
  }
}

// Safe to repeat: the release and its callbacks happen once. The descriptor stays open, so its
// number cannot be given to a new connection during the round.
void mark_dead(devemu_peer *p, connection &c) {
  if (c.dead) return;
  c.dead = true;
  if (c.kind == DEVEMU_KIND_HANDLE || c.kind == DEVEMU_KIND_EVENT) release_request(p, c.token);
}

void sweep_dead(devemu_peer *p) {
  // The predicate also closes the descriptor, which works because remove_if applies it exactly
  // once to each element.
  auto dead = [](const connection &c) {
    if (c.dead) close(c.fd);
    return c.dead;
  };
  p->conns.erase(std::remove_if(p->conns.begin(), p->conns.end(), dead), p->conns.end());
}

// Marks the connections whose last descriptor the program has closed. A
// program closes a line before it asks for it again, so this runs before
// any request is granted: a line is never busy for a closed descriptor.
void reap_closed(devemu_peer *p) {
  for (connection &c : p->conns) {
    if (c.dead) continue;
    pollfd pf{c.fd, POLLIN, 0};
    char probe;
    // A hangup alone is not enough, because packets sent before the close may still be queued. The
    // peek finds them without consuming them, and the connection stays alive until they have been
    // served.
    if (poll(&pf, 1, 0) == 1 && (pf.revents & (POLLHUP | POLLERR)) != 0 &&
        recv(pf.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) <= 0)
      mark_dead(p, c);
  }
}

// Looks at all the lines before grant_line_request changes one, so a refused request leaves no
// line half taken. For each line the range comes first, then a configured refusal, then whether it
// is held.
int check_line_request(devemu_peer *p, const devemu_hello &h) {
  if (h.nlines == 0 || h.nlines > DEVEMU_LINES_MAX) return EINVAL;
  const bool in = (h.handle_flags & GPIOHANDLE_REQUEST_INPUT) != 0;
  const bool out = (h.handle_flags & GPIOHANDLE_REQUEST_OUTPUT) != 0;
  if (in && out) return EINVAL;
  // Event requests cannot drive the line, and may ask for no flags other than the two edges.
  if (h.kind == DEVEMU_KIND_EVENT &&
      (out || (h.event_flags & ~uint32_t(GPIOEVENT_REQUEST_BOTH_EDGES)) != 0))
    return EINVAL;
  for (uint32_t i = 0; i < h.nlines; ++i) {
    if (h.offsets[i] >= p->line_count) return EINVAL;
    if (const int err = refused(p->refused_lines, h.path, h.offsets[i])) return err;
    if (program_line(p, h.path, h.offsets[i]).holder != 0) return EBUSY;
  }
  return 0;
}

int grant_line_request(devemu_peer *p, connection &c, const devemu_hello &h) {
  reap_closed(p);
  if (const int err = check_line_request(p, h)) return err;
  line_request req{h.kind,
                   c.fd,
                   h.path,
                   {},
                   (h.handle_flags & GPIOHANDLE_REQUEST_OUTPUT) != 0,
                   h.event_flags,
                   std::string(h.label, strnlen(h.label, DEVEMU_LABEL_MAX))};
  req.offsets.assign(h.offsets, h.offsets + h.nlines);
  // Tokens are handed out in sequence, and the connection keeps its own so that mark_dead can
  // release the request.
  c.token = p->next_token++;
  for (uint32_t i = 0; i < h.nlines; ++i) {
    line_state &s = program_line(p, req.chip, h.offsets[i]);
    s.holder = c.token;
    // An output starts at the requested value, with anything non-zero taken as 1. An input keeps
    // the level it had, or reads 1 if the line was never touched.
    if (req.output)
      s.level = h.values[i] != 0;
    else if (s.level < 0)
      s.level = 1;
  }
  auto &stored = p->requests[c.token] = std::move(req);
  // A second loop, so that the first callback already finds every line held and the request
  // stored.
  for (uint32_t i = 0; i < h.nlines; ++i)
    notify_line(p, DEVEMU_LINE_REQUESTED, stored, h.offsets[i],
                program_line(p, stored.chip, h.offsets[i]).level);
  return 0;
}

int accept_hello(devemu_peer *p, connection &c, const devemu_hello &h) {
  if (h.version != DEVEMU_PROTO_VERSION) return EPROTO;
  c.path.assign(h.path, strnlen(h.path, sizeof(h.path)));
  switch (h.kind) {
    case DEVEMU_KIND_SPI:
    case DEVEMU_KIND_CHIP:
      if (const int err = refused(p->refused_opens, c.path, 0)) return err;
      // try_emplace leaves an existing node alone, so reopening does not reset its settings.
      if (h.kind == DEVEMU_KIND_SPI) p->nodes.try_emplace(c.path);
      return 0;
    case DEVEMU_KIND_HANDLE:
    case DEVEMU_KIND_EVENT:
      return grant_line_request(p, c, h);
    case DEVEMU_KIND_QUERY:
      return 0;
    default:
      return EINVAL;
  }
}

void serve_hello(devemu_peer *p, connection &c, const uint8_t *data, size_t len) {
  devemu_hello h{};
  int err = EPROTO;
  if (len == sizeof(h)) {
    memcpy(&h, data, sizeof(h));
    // The path is used as a C string further on, so it is terminated here whatever the packet
    // held.
    h.path[sizeof(h.path) - 1] = '\0';
    err = accept_hello(p, c, h);
  }
  // After a refusal the kind stays 0, and the connection is then answered for nothing but another
  // HELLO.
  if (err == 0) c.kind = h.kind;
  devemu_hello_reply r{{DEVEMU_OP_HELLO, err}, c.token};
  send_packet(c.fd, &r, sizeof(r));
}

// Applies one settings write; returns 0 or the errno value.
int spi_write_setting(devemu_peer *p, spi_node &n, uint32_t field, uint32_t value) {
  switch (field) {
    case DEVEMU_SPI_MODE:
      // The 8-bit request replaces the low byte and keeps the rest: mode 0x300 with a write of
      // 0x01 becomes 0x301. The merged value then passes the same mask check as a 32-bit write.
      value = (n.mode & ~0xFFu) | (value & 0xFFu);
      [[fallthrough]];
    case DEVEMU_SPI_MODE32:
      if ((value & ~p->mode_mask) != 0) return EINVAL;
      n.mode = value;
      return 0;
    case DEVEMU_SPI_BITS:
      if (value > 32) return EINVAL;
      // 0 stands for the default word size and is stored as 8, so a read never returns 0.
      n.bits = value == 0 ? 8 : value;
      return 0;
    case DEVEMU_SPI_SPEED:
      if (p->max_speed_hz != 0 && value > p->max_speed_hz) return EINVAL;
      n.speed_hz = value;
      return 0;
    case DEVEMU_SPI_LSB:
      n.lsb = value != 0;
      return 0;
    default:
      return EINVAL;
  }
}

uint32_t spi_read_setting(const spi_node &n, uint32_t field) {
  switch (field) {
    case DEVEMU_SPI_MODE:
      return n.mode & 0xFFu;
    case DEVEMU_SPI_MODE32:
      return n.mode;
    case DEVEMU_SPI_BITS:
      return n.bits;
    case DEVEMU_SPI_SPEED:
      return n.speed_hz;
    default:
      return n.lsb;
  }
}

void serve_spi_cfg(devemu_peer *p, connection &c, uint32_t op, const uint8_t *data, size_t len) {
  devemu_spi_cfg req{};
  if (len != sizeof(req)) return reply_status(c.fd, op, EPROTO);
  memcpy(&req, data, sizeof(req));
  spi_node &n = p->nodes[c.path];
  int err = 0;
  if (op == DEVEMU_OP_SPI_SET) {
    err = spi_write_setting(p, n, req.field, req.value);
    // The callback hears of refused writes too, with the error, and gets the value as asked for
    // and not as stored.
    if (p->ops.spi_write != nullptr) {
      devemu_spi_write w{c.path.c_str(), req.field, req.value, err};
      p->ops.spi_write(p->ops.ctx, &w);
    }
  }
  // The reply carries the value now in effect: a bits write of 0 comes back as 8, and after a
  // refused write the old value comes back.
  devemu_spi_cfg r{{op, err}, req.field, spi_read_setting(n, req.field)};
  send_packet(c.fd, &r, sizeof(r));
}

// Checks an exchange packet; returns 0 or the errno value of the reply.
int check_xfer(const devemu_peer *p, const devemu_spi_xfer &x, size_t len) {
  // nrecs has to be checked before the loop uses it as a bound on recs.
  if (x.nrecs == 0 || x.nrecs > DEVEMU_RECS_MAX || len != sizeof(x) + x.len) return EPROTO;
  // A 64-bit sum, so that record lengths cannot wrap round to match x.len.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < x.nrecs; ++i) sum += x.recs[i].len;
  if (sum != x.len) return EPROTO;
  return x.len > p->bufsiz ? EMSGSIZE : 0;
}

void count_xfer(devemu_peer *p, const devemu_xfer &x) {
  // Bytes are added for each record, but an exchange counts once per distinct speed. Records of 2,
  // 3 and 4 bytes at 1 MHz, 500 kHz and 1 MHz add 6 bytes and one exchange at 1 MHz, and 3 bytes
  // and one exchange at 500 kHz.
  uint32_t counted[DEVEMU_RECS_MAX];
  uint32_t ncounted = 0;
  for (uint32_t i = 0; i < x.nrecs; ++i) {
    const uint32_t hz = x.recs[i].speed_hz;
    devemu_speed_count &c = p->counts[hz];
    c.speed_hz = hz;
    c.bytes += x.recs[i].asked.len;
    if (std::find(counted, counted + ncounted, hz) != counted + ncounted) continue;
    counted[ncounted++] = hz;
    ++c.exchanges;
  }
}

void serve_xfer(devemu_peer *p, connection &c, const uint8_t *data, size_t len) {
  devemu_spi_xfer req{};
  if (len < sizeof(req)) return reply_status(c.fd, DEVEMU_OP_SPI_XFER, EPROTO);
  memcpy(&req, data, sizeof(req));
  if (const int err = check_xfer(p, req, len)) return reply_status(c.fd, DEVEMU_OP_SPI_XFER, err);
  const spi_node &n = p->nodes[c.path];
  // Receive bytes that the callback does not write, or all of them when there is no callback, read
  // as 0xFF.
  std::vector<uint8_t> reply(sizeof(devemu_hdr) + req.len, 0xFF);
  devemu_xfer x{c.path.c_str(),
                n.mode,
                n.speed_hz,
                req.nrecs,
                {},
                req.len,
                data + sizeof(req),
                reply.data() + sizeof(devemu_hdr)};
  // Fills in each record's start within the payload and its effective speed, where 0 means the
  // node's speed. Lengths 3 and 4 give offsets 0 and 3; off has to advance before i, as it uses
  // the current record's length.
  for (uint32_t i = 0, off = 0; i < req.nrecs; off += req.recs[i].len, ++i)
    x.recs[i] = {req.recs[i], req.recs[i].speed_hz != 0 ? req.recs[i].speed_hz : n.speed_hz, off};
  count_xfer(p, x);
  // The callback writes received bytes through x straight into the reply. On an error the reply
  // keeps its full length and only the status differs.
  const int err = p->ops.spi != nullptr ? p->ops.spi(p->ops.ctx, &x) : 0;
  const devemu_hdr h{DEVEMU_OP_SPI_XFER, err};
  memcpy(reply.data(), &h, sizeof(h));
  send_packet(c.fd, reply.data(), reply.size());
}

// LINE_GET or LINE_SET; a handle's connection may only name its own request.
int line_values(devemu_peer *p, const connection &c, devemu_line_values &v) {
  auto it = p->requests.find(v.token);
  if (it == p->requests.end() || (c.kind == DEVEMU_KIND_HANDLE && v.token != c.token)) return EBADF;
  line_request &req = it->second;
  // Levels can be set only on a request made for output.
  if (v.hdr.op == DEVEMU_OP_LINE_SET && !req.output) return EPERM;
  v.nlines = uint32_t(req.offsets.size());
  for (uint32_t i = 0; i < v.nlines; ++i) {
    line_state &s = program_line(p, req.chip, req.offsets[i]);
    if (v.hdr.op == DEVEMU_OP_LINE_GET) {
      v.values[i] = uint8_t(s.level);
    } else if (s.level != (v.values[i] != 0)) {
      s.level = v.values[i] != 0;
      notify_line(p, DEVEMU_LINE_LEVEL, req, req.offsets[i], s.level);
    }
  }
  return 0;
}

void serve_line(devemu_peer *p, connection &c, uint32_t op, const uint8_t *data, size_t len) {
  devemu_line_values v{};
  if (len != sizeof(v)) return reply_status(c.fd, op, EPROTO);
  memcpy(&v, data, sizeof(v));
  v.hdr.status = line_values(p, c, v);
  // A failed request does not echo the caller's values back.
  if (v.hdr.status != 0) memset(v.values, 0, sizeof(v.values));
  send_packet(c.fd, &v, sizeof(v));
}

void serve_packet(devemu_peer *p, connection &c, const uint8_t *data, size_t len) {
  devemu_hdr h{};
  if (len < sizeof(h)) return;
  memcpy(&h, data, sizeof(h));
  // Until a HELLO succeeds, other packets are dropped without an answer.
  if (c.kind == 0) {
    if (h.op == DEVEMU_OP_HELLO) serve_hello(p, c, data, len);
    return;
  }
  const bool spi = c.kind == DEVEMU_KIND_SPI;
  const bool line = c.kind == DEVEMU_KIND_HANDLE || c.kind == DEVEMU_KIND_QUERY;
  if (spi && (h.op == DEVEMU_OP_SPI_SET || h.op == DEVEMU_OP_SPI_GET))
    serve_spi_cfg(p, c, h.op, data, len);
  else if (spi && h.op == DEVEMU_OP_SPI_XFER)
    serve_xfer(p, c, data, len);
  else if (line && (h.op == DEVEMU_OP_LINE_GET || h.op == DEVEMU_OP_LINE_SET))
    serve_line(p, c, h.op, data, len);
  else if (c.kind != DEVEMU_KIND_EVENT)
    reply_status(c.fd, h.op, EINVAL);
}

void accept_all(devemu_peer *p) {
  for (;;) {
    // The listener is non-blocking, so accept fails once the queue is empty and ends the loop. The
    // accepted sockets do block, which is why reads pass MSG_DONTWAIT.
    const int fd = accept4(p->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connection c;
    c.fd = fd;
    p->conns.push_back(std::move(c));
  }
}

// Reads and serves one packet of the connection.
void serve_connection(devemu_peer *p, connection &c, int *served) {
  const ssize_t n = recv(c.fd, p->packet.data(), p->packet.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // A result of 0 means that the program closed its end; other errors end the connection too.
  if (n <= 0) return mark_dead(p, c);
  serve_packet(p, c, p->packet.data(), size_t(n));
  ++*served;
}

int serve_ready(devemu_peer *p, const std::vector<pollfd> &fds) {
  int served = 0;
  // fds[0] is the listening socket, fds[1] the wake pipe, then the
  // connections as they stood when poll began.
  std::vector<int> ready;
  for (size_t i = 2; i < fds.size(); ++i)
    if (fds[i].revents != 0) ready.push_back(fds[i].fd);
  for (int fd : ready) {
    for (connection &c : p->conns) {
      // Looked up afresh each time, as serving one connection can mark others dead through
      // reap_closed.
      if (c.fd != fd || c.dead) continue;
      serve_connection(p, c, &served);
      break;
    }
  }
  // Accepted last, because adding to conns may move its elements while references are in use.
  // Newcomers are first polled in the next round.
  if (fds[0].revents != 0) accept_all(p);
  return served;
}

// Each round waits without a time limit, so a stop request is seen only after something wakes
// poll.
void serve_thread(devemu_peer *p) {
  while (!p->stop.load()) devemu_peer_serve(p, -1);
}

int make_listener(const char *sock_path) {
  sockaddr_un addr{};
  if (strlen(sock_path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, sock_path, strlen(sock_path) + 1);
  struct stat st;
  // A socket file left by an earlier run would make bind fail. Anything that is not a socket is
  // left in place, and bind then reports the error.
  if (lstat(sock_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sock_path);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    // errno is saved across close so that the caller sees the reason for the failure.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

// Returns null with errno set on failure. The callback table is copied, but what ctx points to has
// to outlive the peer.
devemu_peer *devemu_peer_create(const char *sock_path, const devemu_peer_ops *ops) {
  const int fd = make_listener(sock_path);
  if (fd < 0) return nullptr;
  auto *p = new devemu_peer;
  if (pipe2(p->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    close(fd);
    unlink(sock_path);
    delete p;
    errno = err;
    return nullptr;
  }
  p->listen_fd = fd;
  p->sock_path = sock_path;
  if (ops != nullptr) p->ops = *ops;
  return p;
}

void devemu_peer_destroy(devemu_peer *p) {
  if (p == nullptr) return;
  // The flag is set before the wake byte is written; otherwise the thread could wake, find stop
  // still false and go back to waiting.
  p->stop.store(true);
  if (p->thread.joinable()) {
    const char b = 0;
    ssize_t n = write(p->wake[1], &b, 1);
    (void)n;
    p->thread.join();
  }
  // Connections are closed without release callbacks. No round may be running in another thread at
  // this point.
  for (const connection &c : p->conns) close(c.fd);
  close(p->listen_fd);
  close(p->wake[0]);
  close(p->wake[1]);
  unlink(p->sock_path.c_str());
  delete p;
}

int devemu_peer_serve(devemu_peer *p, int timeout_ms) {
  std::vector<pollfd> fds;
  {
    // The lock covers only the building of the list, so setters and getters need not wait while
    // poll sleeps.
    std::lock_guard<std::recursive_mutex> g(p->lock);
    fds.push_back({p->listen_fd, POLLIN, 0});
    fds.push_back({p->wake[0], POLLIN, 0});
    sweep_dead(p);
    for (const connection &c : p->conns) fds.push_back({c.fd, POLLIN, 0});
  }
  const int rc = poll(fds.data(), fds.size(), timeout_ms);
  // An interrupted wait counts as a round with nothing served; other errors come back as negative
  // errno values. Otherwise the result is the number of packets served, which is 0 if there were
  // only newcomers.
  if (rc < 0) return errno == EINTR ? 0 : -errno;
  if (rc == 0) return 0;
  std::lock_guard<std::recursive_mutex> g(p->lock);
  return serve_ready(p, fds);
}

int devemu_peer_start(devemu_peer *p) {
  if (p->thread.joinable()) return -EBUSY;
  p->thread = std::thread(serve_thread, p);
  return 0;
}

void devemu_peer_set_max_speed(devemu_peer *p, uint32_t hz) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  // Applies to later writes; a speed already stored in a node stays.
  p->max_speed_hz = hz;
}

void devemu_peer_set_mode_mask(devemu_peer *p, uint32_t accepted) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  p->mode_mask = accepted;
}

void devemu_peer_set_bufsiz(devemu_peer *p, uint32_t bytes) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  p->bufsiz = bytes;
}

void devemu_peer_set_line_count(devemu_peer *p, uint32_t count) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  p->line_count = count;
}

void devemu_peer_refuse_line(devemu_peer *p, const char *chip, uint32_t offset, int err) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  // An err of 0 lifts the refusal, but only under the same spelling: one set for a bare name is
  // not removed by the full path. Lines already granted are not affected.
  if (err == 0)
    p->refused_lines.erase({chip, offset});
  else
    p->refused_lines[{chip, offset}] = err;
}

void devemu_peer_refuse_open(devemu_peer *p, const char *path, int err) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  if (err == 0)
    p->refused_opens.erase(path);
  else
    p->refused_opens[path] = err;
}

// Queues one edge event on every event descriptor of the line that asked
// for the edge; a full descriptor drops it, as the kernel's queue does.
static void send_edge(devemu_peer *p, const std::string &chip, uint32_t offset, int level) {
  // Matches the new level to the edge flag, so level 1 reaches requests for rising edges and level
  // 0 those for falling edges.
  const uint32_t edge = level ? GPIOEVENT_REQUEST_RISING_EDGE : GPIOEVENT_REQUEST_FALLING_EDGE;
  gpioevent_data ev{};
  ev.timestamp = now_ns();
  ev.id = level ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
  for (const auto &[token, req] : p->requests) {
    if (req.kind != DEVEMU_KIND_EVENT || (req.event_flags & edge) == 0) continue;
    if (req.chip == chip && req.offsets[0] == offset)
      send_packet(req.fd, &ev, sizeof(ev), MSG_DONTWAIT);
  }
}

int devemu_peer_set_input(devemu_peer *p, const char *chip, uint32_t offset, int level) {
  if (level != 0 && level != 1) return -EINVAL;
  std::lock_guard<std::recursive_mutex> g(p->lock);
  for (auto &[key, state] : p->lines) {
    if (key.second != offset || !name_matches(chip, key.first)) continue;
    const auto held = p->requests.find(state.holder);
    // A line that the program drives as an output cannot be changed from outside.
    if (held != p->requests.end() && held->second.output) return -EBUSY;
    // An untouched line counts as high, the level an input request would give it. Edges are sent
    // only on a change: going from 1 to 0 sends a falling edge, and setting 0 again sends nothing.
    const int before = state.level < 0 ? 1 : state.level;
    state.level = level;
    if (before != level) send_edge(p, key.first, offset, level);
    return 0;
  }
  // No entry matches, so no request holds the line and no edge is due; the level waits for the
  // first request.
  p->lines[{chip, offset}].level = level;
  return 0;
}

int devemu_peer_get_level(devemu_peer *p, const char *chip, uint32_t offset) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  // Returns -1 for a line that was never requested nor set.
  return api_line(p, chip, offset).level;
}

int devemu_peer_line_held(devemu_peer *p, const char *chip, uint32_t offset) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  // Closed connections are looked for first, so a line the program has just closed counts as free
  // even before the next serving round.
  reap_closed(p);
  return api_line(p, chip, offset).holder != 0;
}

uint32_t devemu_peer_open_count(devemu_peer *p, uint32_t kind) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  reap_closed(p);
  uint32_t n = 0;
  for (const connection &c : p->conns) n += !c.dead && c.kind == kind;
  return n;
}

uint32_t devemu_peer_clocked(devemu_peer *p, devemu_speed_count *out, uint32_t max) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  uint32_t i = 0;
  for (const auto &[hz, c] : p->counts) {
    // Entries come in ascending order of speed. Counting goes on past max, so with three speeds
    // and max 2 two entries are written and 3 is returned, which tells the caller how much room is
    // needed.
    if (i < max) out[i] = c;
    ++i;
  }
  return i;
}

void devemu_peer_reset_counts(devemu_peer *p) {
  std::lock_guard<std::recursive_mutex> g(p->lock);
  p->counts.clear();
}
