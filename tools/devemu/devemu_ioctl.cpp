// The spidev and GPIO (ABI v1) requests of emulated descriptors, turned
// into packets for the peer. Unknown requests fail as the kernel's drivers
// fail them: ENOTTY on spidev and on a chip, EINVAL on a line.
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/devemu/devemu_layer.h"

namespace {

// Answers ioctl calls on emulated descriptors by packing the caller's structs into request packets
// and unpacking the reply. SPI settings and transfers go out on the descriptor's own connection. A
// line request on a chip opens a further connection, whose descriptor goes back to the program in
// the request struct. The two functions at the end pick the handler by request or by entry kind,
// and the helpers report failure as ioctl does, with -1 and errno.
static_assert(DEVEMU_LINES_MAX == GPIOHANDLES_MAX);
// The array sizes must agree because offsets, values and labels are copied whole with memcpy, by
// the size of the packet's field, straight out of the kernel structs.
static_assert(DEVEMU_LABEL_MAX == GPIO_MAX_NAME_SIZE);

// Transmit source of records without a transmit buffer, and the sink of
// records without a receive buffer (its content is never read).
const uint8_t s_zeros[DEVEMU_XFER_MAX] = {};
uint8_t s_discard[DEVEMU_XFER_MAX];

int fail(int err) {
  errno = err;
  return -1;
}

// One setting: SPI_SET writes *value, SPI_GET reads it; both return the
// value in effect through *value.
int spi_setting(int fd, uint32_t op, uint32_t field, uint32_t *value) {
  devemu_spi_cfg req{};
  req.hdr.op = op;
  req.field = field;
  req.value = *value;
  devemu_spi_cfg reply{};
  const iovec out{&req, sizeof(req)};
  const iovec in{&reply, sizeof(reply)};
  // Two failures are told apart: the call itself fails with errno already set, while a reply that
  // arrives may carry the peer's errno value in its status. *value changes only on success.
  if (devemu_call(fd, &out, 1, &in, 1) < 0) return -1;
  if (reply.hdr.status != 0) return fail(reply.hdr.status);
  *value = reply.value;
  return 0;
}

int spi_set8(int fd, uint32_t field, const void *arg) {
  // The 8-bit requests pass a pointer to a single byte, so just one byte is read here and widened
  // for the packet.
  uint32_t value = *static_cast<const uint8_t *>(arg);
  return spi_setting(fd, DEVEMU_OP_SPI_SET, field, &value);
}

int spi_set32(int fd, uint32_t field, const void *arg) {
  uint32_t value;
  memcpy(&value, arg, sizeof(value));
  return spi_setting(fd, DEVEMU_OP_SPI_SET, field, &value);
}

int spi_get8(int fd, uint32_t field, void *arg) {
  uint32_t value = 0;
  // A failed read leaves the caller's byte as it was.
  if (spi_setting(fd, DEVEMU_OP_SPI_GET, field, &value) != 0) return -1;
  *static_cast<uint8_t *>(arg) = uint8_t(value);
  return 0;
}

int spi_get32(int fd, uint32_t field, void *arg) {
  uint32_t value = 0;
  if (spi_setting(fd, DEVEMU_OP_SPI_GET, field, &value) != 0) return -1;
  memcpy(arg, &value, sizeof(value));
  return 0;
}

// Buffer addresses mean nothing in another process, so the record carries only whether each buffer
// was given. The data itself travels behind the fixed part of the packet.
devemu_spi_rec to_rec(const spi_ioc_transfer &t) {
  devemu_spi_rec r{};
  r.len = t.len;
  r.speed_hz = t.speed_hz;
  r.delay_usecs = t.delay_usecs;
  r.bits_per_word = t.bits_per_word;
  r.cs_change = t.cs_change;
  r.tx_nbits = t.tx_nbits;
  r.rx_nbits = t.rx_nbits;
  r.word_delay_usecs = t.word_delay_usecs;
  r.has_tx = t.tx_buf != 0;
  r.has_rx = t.rx_buf != 0;
  return r;
}

// One SPI_IOC_MESSAGE(n): the records' buffers are gathered straight into
// the request packet and the reply is scattered straight into them.
// Returns the number of bytes clocked, as spidev does.
int spi_message(int fd, const spi_ioc_transfer *t, unsigned n) {
  if (n == 0) return 0;
  // Checked before the loop, because req.recs, out and in have room for DEVEMU_RECS_MAX records
  // and no more.
  if (n > DEVEMU_RECS_MAX) return fail(EMSGSIZE);
  devemu_spi_xfer req{};
  req.hdr.op = DEVEMU_OP_SPI_XFER;
  req.nrecs = n;
  devemu_hdr reply{};
  iovec out[1 + DEVEMU_RECS_MAX] = {{&req, sizeof(req)}};
  iovec in[1 + DEVEMU_RECS_MAX] = {{&reply, sizeof(reply)}};
  int nio = 1;
  // 64 bits wide, so that large 32-bit lengths cannot wrap the sum back under the limit.
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i) {
    req.recs[i] = to_rec(t[i]);
    total += t[i].len;
    if (total > DEVEMU_XFER_MAX) return fail(EMSGSIZE);
    // An empty record keeps its place in req.recs but gets no iovec. Lengths 3, 0 and 4 give nrecs
    // 3, total 7 and nio 3: the header and two buffers.
    if (t[i].len == 0) continue;
    const void *tx = t[i].tx_buf != 0 ? reinterpret_cast<const void *>(t[i].tx_buf) : s_zeros;
    void *rx = t[i].rx_buf != 0 ? reinterpret_cast<void *>(t[i].rx_buf) : s_discard;
    out[nio] = {const_cast<void *>(tx), t[i].len};
    in[nio] = {rx, t[i].len};
    ++nio;
  }
  req.len = uint32_t(total);
  if (devemu_call(fd, out, nio, in, nio) < 0) return -1;
  // The status is known only once the reply has been scattered, so receive buffers may already
  // have been written when this fails.
  if (reply.status != 0) return fail(reply.status);
  return int(total);
}

// The transfer count is encoded in the size field of the request number, so the parts are compared
// instead of the whole number. A size of two structs means n = 2; a size of zero also passes, and
// spi_message then returns 0.
bool is_spi_message(unsigned long request) {
  return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
         _IOC_DIR(request) == _IOC_WRITE && _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0;
}

// Copies the full array without looking for a terminator, then forces one into the last byte, so a
// label that fills the array loses its last character.
void copy_label(char (&dst)[DEVEMU_LABEL_MAX], const char *src) {
  memcpy(dst, src, DEVEMU_LABEL_MAX);
  dst[DEVEMU_LABEL_MAX - 1] = '\0';
}

// Opens the line request's own connection and records it. Returns the
// new descriptor or -1 with errno.
int request_line(devemu_hello *hello, const devemu_fd_entry *chip) {
  (void)snprintf(hello->path, sizeof(hello->path), "%s", chip->path);
  uint32_t token = 0;
  const int fd = devemu_connect(hello, true, &token);  // line descriptors are close-on-exec
  if (fd < 0) return -1;
  if (!devemu_track(fd, hello->kind, token, chip->path)) {
    // The connection is closed before errno is set, since close may change errno.
    devemu_real()->close(fd);
    return fail(EMFILE);
  }
  return fd;
}

int line_handle_request(const devemu_fd_entry *chip, gpiohandle_request *req) {
  if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return fail(EINVAL);
  devemu_hello hello{};
  hello.kind = DEVEMU_KIND_HANDLE;
  hello.handle_flags = req->flags;
  hello.nlines = req->lines;
  // The whole array is copied whatever the line count; nlines tells the peer how many entries
  // count.
  memcpy(hello.offsets, req->lineoffsets, sizeof(hello.offsets));
  memcpy(hello.values, req->default_values, sizeof(hello.values));
  copy_label(hello.label, req->consumer_label);
  const int fd = request_line(&hello, chip);
  if (fd < 0) return -1;
  // The descriptor is stored only on success; after a failure the caller's struct is unchanged.
  req->fd = fd;
  return 0;
}

int line_event_request(const devemu_fd_entry *chip, gpioevent_request *req) {
  // An event request covers one line, so offset slot 0 is the only one filled.
  devemu_hello hello{};
  hello.kind = DEVEMU_KIND_EVENT;
  hello.handle_flags = req->handleflags;
  hello.event_flags = req->eventflags;
  hello.nlines = 1;
  hello.offsets[0] = req->lineoffset;
  copy_label(hello.label, req->consumer_label);
  const int fd = request_line(&hello, chip);
  if (fd < 0) return -1;
  req->fd = fd;
  return 0;
}

// LINE_GET or LINE_SET on a handle's connection, or by token on the query
// connection for an event line.
int line_values(int fd, const devemu_fd_entry *line, uint32_t op, gpiohandle_data *data) {
  devemu_line_values req{};
  req.hdr.op = op;
  req.token = line->token;
  memcpy(req.values, data->values, sizeof(req.values));
  devemu_line_values reply{};
  const iovec out{&req, sizeof(req)};
  const iovec in{&reply, sizeof(reply)};
  // An event line's own connection carries the edge events that the program reads, so a reply
  // there would mix with them. The query connection is used instead, and the token tells the peer
  // which request is meant.
  const ssize_t n = line->kind == DEVEMU_KIND_EVENT ? devemu_query(&out, 1, &in, 1)
                                                    : devemu_call(fd, &out, 1, &in, 1);
  if (n < 0) return -1;
  if (reply.hdr.status != 0) return fail(reply.hdr.status);
  // The peer sends back the request packet with the line values filled in, so entries beyond the
  // requested lines return as the caller had them.
  if (op == DEVEMU_OP_LINE_GET) memcpy(data->values, reply.values, sizeof(data->values));
  return 0;
}

int chip_ioctl(const devemu_fd_entry *chip, unsigned long request, void *arg) {
  if (request == GPIO_GET_LINEHANDLE_IOCTL)
    return line_handle_request(chip, static_cast<gpiohandle_request *>(arg));
  if (request == GPIO_GET_LINEEVENT_IOCTL)
    return line_event_request(chip, static_cast<gpioevent_request *>(arg));
  return fail(ENOTTY);
}

int line_ioctl(int fd, const devemu_fd_entry *line, unsigned long request, void *arg) {
  auto *data = static_cast<gpiohandle_data *>(arg);
  if (request == GPIOHANDLE_GET_LINE_VALUES_IOCTL)
    return line_values(fd, line, DEVEMU_OP_LINE_GET, data);
  // Event lines are inputs, so a set request on one falls through to EINVAL.
  if (request == GPIOHANDLE_SET_LINE_VALUES_IOCTL && line->kind == DEVEMU_KIND_HANDLE)
    return line_values(fd, line, DEVEMU_OP_LINE_SET, data);
  return fail(EINVAL);
}

}  // namespace

int devemu_spi_ioctl(int fd, const devemu_fd_entry *, unsigned long request, void *arg) {
  switch (request) {
    case SPI_IOC_WR_MODE:
      return spi_set8(fd, DEVEMU_SPI_MODE, arg);
    case SPI_IOC_RD_MODE:
      return spi_get8(fd, DEVEMU_SPI_MODE, arg);
    case SPI_IOC_WR_MODE32:
      return spi_set32(fd, DEVEMU_SPI_MODE32, arg);
    case SPI_IOC_RD_MODE32:
      return spi_get32(fd, DEVEMU_SPI_MODE32, arg);
    case SPI_IOC_WR_BITS_PER_WORD:
      return spi_set8(fd, DEVEMU_SPI_BITS, arg);
    case SPI_IOC_RD_BITS_PER_WORD:
      return spi_get8(fd, DEVEMU_SPI_BITS, arg);
    case SPI_IOC_WR_MAX_SPEED_HZ:
      return spi_set32(fd, DEVEMU_SPI_SPEED, arg);
    case SPI_IOC_RD_MAX_SPEED_HZ:
      return spi_get32(fd, DEVEMU_SPI_SPEED, arg);
    case SPI_IOC_WR_LSB_FIRST:
      return spi_set8(fd, DEVEMU_SPI_LSB, arg);
    case SPI_IOC_RD_LSB_FIRST:
      return spi_get8(fd, DEVEMU_SPI_LSB, arg);
    default:
      break;
  }
  // SPI_IOC_MESSAGE(n) has a different number for each n and cannot be a case label, so it is
  // recognised after the switch.
  if (!is_spi_message(request)) return fail(ENOTTY);
  return spi_message(fd, static_cast<const spi_ioc_transfer *>(arg),
                     unsigned(_IOC_SIZE(request) / sizeof(spi_ioc_transfer)));
}

int devemu_gpio_ioctl(int fd, const devemu_fd_entry *entry, unsigned long request, void *arg) {
  // A chip descriptor only hands out line requests; the other kinds that arrive here are the
  // handles and event lines it handed out.
  if (entry->kind == DEVEMU_KIND_CHIP) return chip_ioctl(entry, request, arg);
  return line_ioctl(fd, entry, request, arg);
}
