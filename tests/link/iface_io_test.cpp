// The interface I/O step with its callbacks, and the SPI adapters between
// the link record and the combined device's rings.
#include "link/rcpd_iface_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "link/rcpd_spi_link.h"
#include "link_support.h"
#include "osif/zb_osif_ipc.h"

namespace {

// Index 0 is the oldest queued byte, and reading through rcpd_rb_at leaves the ring as it was, so
// a test can look at it between two steps.
bytes ring_bytes(const rcpd_rb *rb) {
  bytes out;
  for (uint32_t k = 0; k < rb->used; ++k) out.push_back(rcpd_rb_at(rb, k));
  return out;
}

// The result of each put is not looked at, so callers keep the total within RCPD_RB_SIZE.
void ring_put(rcpd_rb *rb, const bytes &b) {
  for (uint8_t v : b) rcpd_rb_put(rb, v);
}

// A device whose callbacks log what they were asked to do.
struct fake_device {
  std::vector<std::string> calls;
  bytes written;
  // Handed out from its start by every read and never used up, so two reads in a row deliver the
  // same bytes.
  bytes input = {0x7E, 0x01, 0x02};
  int32_t take = -1;  // bytes a write takes; -1: all offered
  // A nonzero result is returned as it stands, before any byte is copied.
  int32_t read_result = 0;
  int32_t write_result = 0;
};
// The callbacks ignore the interface they are given and keep their state here instead; SetUp
// replaces it, so no log or script carries over.
fake_device g_fake;

// Returns take even when it exceeds len, which lets a test claim more than was offered: with take
// 5 and 3 bytes queued, 3 bytes are copied but 5 are reported.
int32_t fake_write(rcpd_iface *, const uint8_t *src, uint16_t len) {
  g_fake.calls.push_back("write");
  if (g_fake.write_result != 0) return g_fake.write_result;
  const uint16_t n = g_fake.take < 0 ? len : uint16_t(g_fake.take);
  g_fake.written.insert(g_fake.written.end(), src, src + std::min(n, len));
  return n;
}

int32_t fake_read(rcpd_iface *, uint8_t *dst, uint16_t max_len) {
  g_fake.calls.push_back("read");
  if (g_fake.read_result != 0) return g_fake.read_result;
  const size_t n = std::min<size_t>(max_len, g_fake.input.size());
  memcpy(dst, g_fake.input.data(), n);
  return int32_t(n);
}

class iface_io : public testing::Test {
 protected:
  // Also called directly by the tests that loop over rows, since the framework runs it only once
  // per test. The head is cleared before the interface is initialised with its address.
  void SetUp() override {
    g_fake = fake_device{};
    head_ = rcpd_dev_head{};
    head_.fd = -1;
    rcpd_iface_init(&dev_, &head_);
    g_rcpd_config.is_spi = 0;
    g_rcpd_config.pcap_enabled = 0;
    spi_double_reset();
    spi_ctx_init(7);
  }
  rcpd_iface *io() { return &dev_.io; }

  rcpd_dev_head head_;
  rcpd_dev_iface dev_;
};

TEST_F(iface_io, both_ways_writes_first_then_reads) {
  ring_put(&dev_.tx, {1, 2, 3, 4});
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ | OSIF_IO_WRITE, fake_read, fake_write), 0);
  EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"write", "read"}));
  EXPECT_EQ(g_fake.written, (bytes{1, 2, 3, 4}));
  EXPECT_EQ(dev_.tx.used, 0u);
  EXPECT_EQ(ring_bytes(&dev_.rx), g_fake.input);
}

TEST_F(iface_io, one_bit_one_side) {
  ring_put(&dev_.tx, {1, 2});
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ, fake_read, fake_write), 0);
  EXPECT_EQ(g_fake.calls, std::vector<std::string>{"read"});
  // The error bit asks for nothing of its own: the log grows by the write alone and the step still
  // returns 0.
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_WRITE | OSIF_IO_ERROR, fake_read, fake_write), 0);
  EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"read", "write"}));
}

TEST_F(iface_io, partial_write_leaves_the_rest_at_the_front) {
  ring_put(&dev_.tx, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // A short write counts as success. With 3 of 10 bytes taken, only those 3 leave the ring, and
  // the second step offers the bytes from 4 on, so the output has neither a gap nor a repeat.
  g_fake.take = 3;
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_WRITE, fake_read, fake_write), 0);
  EXPECT_EQ(ring_bytes(&dev_.tx), (bytes{4, 5, 6, 7, 8, 9, 10}));
  g_fake.take = -1;
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_WRITE, fake_read, fake_write), 0);
  EXPECT_EQ(g_fake.written, (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(dev_.tx.used, 0u);
}

// A failed write or flush ends the step before the read.
TEST_F(iface_io, failed_write_or_flush_skips_the_read) {
  struct row {
    const char *name;
    // Failures have the form -(256 + errno). The step turns them into its own small codes: -1 for
    // EPIPE, -5 for EIO.
    int32_t write_result;
    int32_t take;
    const char *trace;
    int32_t result;
  };
  const row rows[] = {
      {"write error", -(256 + EPIPE), -1, "failed to write, error: -1", -1},
      // Gone, as a read's end of file says: the same code either way.
      {"device gone", -(256 + EIO), -1, "failed to write, error: -5", -5},
      {"took more than queued", 0, 5, "failed to flush, error: -1", -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    ring_put(&dev_.tx, {1, 2, 3});
    g_fake.write_result = r.write_result;
    g_fake.take = r.take;
    trace_log log;
    EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ | OSIF_IO_WRITE, fake_read, fake_write), r.result);
    EXPECT_EQ(g_fake.calls, std::vector<std::string>{"write"});
    // All three bytes are still queued, also in the row where the callback claimed 5: a count
    // above what the ring holds removes nothing.
    EXPECT_EQ(dev_.tx.used, 3u);
    EXPECT_TRUE(log.has(r.trace));
  }
}

TEST_F(iface_io, full_receive_ring_blocks_the_owner_and_succeeds) {
  while (dev_.rx.used < RCPD_RB_SIZE) rcpd_rb_put(&dev_.rx, 0x55);
  trace_log log;
  // With no room the read callback is not even called. The -22 shows up only in the trace; the
  // caller gets 0 and learns of the stall from rx_blocked.
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ, fake_read, fake_write), 0);
  EXPECT_TRUE(g_fake.calls.empty());
  EXPECT_EQ(head_.rx_blocked, 1);
  EXPECT_TRUE(log.has("failed to read, error: -22"));
}

TEST_F(iface_io, other_read_errors_are_returned) {
  g_fake.read_result = -(256 + EAGAIN);
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ, fake_read, fake_write), -1);
  g_fake.read_result = -(256 + EIO);
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ, fake_read, fake_write), -5);
  // Only a lack of room marks the owner as blocked; a failing read must not, or the two could not
  // be told apart.
  EXPECT_EQ(head_.rx_blocked, 0);
}

TEST_F(iface_io, pseudo_terminal_closed_by_its_client_reads_as_end) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A host without pseudo-terminals skips the test instead of failing it, and a master that was
  // opened but could not be set up is closed first.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  head_.fd = master;
  // None of these bytes is a newline, which a terminal's default output processing would turn into
  // two bytes on the way to the master.
  const bytes frame = {0x7E, 0x81, 0x02, 0x7E};
  ASSERT_EQ(write(slave, frame.data(), frame.size()), ssize_t(frame.size()));
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ, rcpd_ipc_read_cb, rcpd_ipc_write_cb), 0);
  EXPECT_EQ(ring_bytes(&dev_.rx), frame);
  close(slave);
  // Once the last slave descriptor is closed, Linux fails the master's read with EIO, which comes
  // back as the same -5 as in the test above.
  EXPECT_EQ(rcpd_iface_io(io(), OSIF_IO_READ, rcpd_ipc_read_cb, rcpd_ipc_write_cb), -5);
  close(master);
}

// ---- SPI: the write side decodes into the pending frame ----

TEST_F(iface_io, spi_frame_split_across_two_steps) {
  g_rcpd_config.is_spi = 1;
  const bytes frame = {0x81, 0x03, 0x7E, 0x11, 0x22};
  const bytes enc = hdlc_encode(frame);
  const size_t half = enc.size() / 2;
  ring_put(&dev_.tx, bytes(enc.begin(), enc.begin() + long(half)));
  trace_log log;
  EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_WRITE, rcpd_spi_read, rcpd_spi_write_cb), 0);
  // The first half leaves the ring although no frame is complete: the decoder keeps its state in
  // the link record between steps, so the bytes need not be offered again.
  EXPECT_EQ(dev_.tx.used, 0u);
  EXPECT_EQ(g_spi.tx_pending, 0);
  EXPECT_TRUE(log.has("We got only part of HDLC packet"));

  ring_put(&dev_.tx, bytes(enc.begin() + long(half), enc.end()));
  EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_WRITE, rcpd_spi_read, rcpd_spi_write_cb), 0);
  ASSERT_EQ(g_spi.tx_pending, 1);
  EXPECT_EQ(g_spi.tx_payload_size, frame.size());
  // The payload starts at offset 5, behind the room for the flag and the two 16-bit lengths of the
  // SPI header.
  EXPECT_EQ(bytes(g_spi.tx_buf + 5, g_spi.tx_buf + 5 + frame.size()), frame);
  EXPECT_EQ(g_spi.tx_buf[5 + frame.size()], 0xFF);  // where the FCS was collected
  EXPECT_TRUE(log.has("Got SPINEL packet. HDLC size: " + std::to_string(enc.size() - half) +
                      ", SPINEL size: 5"));
}

TEST_F(iface_io, spi_takes_one_frame_and_leaves_the_next_in_the_ring) {
  g_rcpd_config.is_spi = 1;
  const bytes first = hdlc_encode({0x81, 0x02, 0x01});
  const bytes second = hdlc_encode({0x82, 0x02, 0x02});
  // Place the ring so that the first frame wraps past the end.
  dev_.tx.head = dev_.tx.tail = RCPD_RB_SIZE - 3;
  ring_put(&dev_.tx, concat(first, second));
  EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_WRITE, rcpd_spi_read, rcpd_spi_write_cb), 0);
  // The first step is offered only the 3 bytes before the ring's end, too few for a frame. The
  // second continues at the ring's start and stops at the closing flag, so the next frame stays
  // queued whole.
  EXPECT_EQ(g_spi.tx_pending, 0);
  EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_WRITE, rcpd_spi_read, rcpd_spi_write_cb), 0);
  ASSERT_EQ(g_spi.tx_pending, 1);
  EXPECT_EQ(g_spi.tx_buf[5], 0x81);
  EXPECT_EQ(ring_bytes(&dev_.tx), second);
}

// ---- SPI: the read side encodes the accepted payload ----

TEST_F(iface_io, spi_payload_waits_for_room_in_the_receive_ring) {
  g_rcpd_config.is_spi = 1;
  const bytes payload = {0x80, 0x06, 0x7E, 0x01, 0x02, 0x03};
  const bytes enc = hdlc_encode(payload);
  // The offset of 3 shows that the payload is read through rx_frame and not from the start of the
  // buffer.
  g_spi.rx_frame = g_spi.rx_buf + 3;
  memcpy(g_spi.rx_frame + 5, payload.data(), payload.size());
  g_spi.rx_payload_size = uint16_t(payload.size());

  while (rcpd_rb_free(&dev_.rx) > enc.size() - 1) rcpd_rb_put(&dev_.rx, 0x55);
  const uint32_t used = dev_.rx.used;
  trace_log log;
  EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_READ, rcpd_spi_read, rcpd_spi_write_cb), 0);
  EXPECT_EQ(head_.rx_blocked, 1);
  EXPECT_EQ(g_spi.rx_payload_size, payload.size());
  EXPECT_EQ(dev_.rx.used, used);
  EXPECT_TRUE(log.has("failed to read, error: -22"));

  // Exactly the encoded length free is enough.
  rcpd_rb_drop(&dev_.rx, 1);
  EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_READ, rcpd_spi_read, rcpd_spi_write_cb), 0);
  EXPECT_EQ(g_spi.rx_payload_size, 0);
  EXPECT_EQ(dev_.rx.used, RCPD_RB_SIZE);
  const bytes all = ring_bytes(&dev_.rx);
  EXPECT_EQ(bytes(all.end() - long(enc.size()), all.end()), enc);
}

// A payload whose encoding exceeds a whole ring could never be placed; it
// is dropped so that the exchanges go on.
TEST_F(iface_io, spi_payload_larger_than_any_ring_is_dropped) {
  g_rcpd_config.is_spi = 1;
  struct row {
    const char *name;
    size_t len;
    uint8_t filler;
    bool fits;
  };
  // Two flags and a two-byte FCS come on top of the payload: 2044 bytes give 2048, which still
  // fits, and 2048 give at least 2052. Escaping doubles a byte, so 1099 fillers of 0x7E and the
  // header byte already take 2199.
  const row rows[] = {
      {"2044 plain bytes", 2044, 0x01, true},
      {"2048 plain bytes", 2048, 0x01, false},
      {"1100 escaped bytes", 1100, 0x7E, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    // SetUp has just switched SPI off again.
    g_rcpd_config.is_spi = 1;
    bytes payload(r.len, r.filler);
    payload[0] = 0x80;
    g_spi.rx_frame = g_spi.rx_buf;
    memcpy(g_spi.rx_frame + 5, payload.data(), payload.size());
    g_spi.rx_payload_size = uint16_t(payload.size());
    trace_log log;
    EXPECT_EQ(rcpd_iface_io_ring(io(), OSIF_IO_READ, rcpd_spi_read, rcpd_spi_write_cb), 0);
    EXPECT_EQ(g_spi.rx_payload_size, 0);
    // Dropping is not a stall: reporting one would make the owner wait for room that could never
    // be enough.
    EXPECT_EQ(head_.rx_blocked, 0);
    if (r.fits) {
      EXPECT_EQ(ring_bytes(&dev_.rx), hdlc_encode(payload));
    } else {
      EXPECT_EQ(dev_.rx.used, 0u);
      EXPECT_TRUE(log.has("does not fit a ring"));
    }
  }
}

}  // namespace
