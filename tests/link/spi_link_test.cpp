// The SPI exchange against a recording spidev double: the host frame, the
// exchange size and clock, locating and classifying the radio's reply,
// the release of a pending frame, the property rewrite and the wake-up
// tracking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/rcpd_app.h"
#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "kiv_trace.h"
#include "link/rcpd_radio.h"
#include "link/rcpd_spi_link.h"
#include "link_support.h"

namespace {

// Never opened: the double of the transfer ignores its descriptor.
constexpr int32_t FAKE_FD = 7;
constexpr uint32_t FAST_HZ = 8000000;

uint16_t le16(const bytes &b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}

bytes slice(const bytes &b, size_t from, size_t n) {
  return bytes(b.begin() + long(from), b.begin() + long(from + n));
}

// A Spinel frame of n bytes on NLI 0 with TID 1: header, PROP_VAL_GET, filler.
bytes frame_of(size_t n, uint8_t hdr = 0x81) {
  // The filler wraps at 256, so index 37 gives 259 - 256 = 3. Varying bytes expose a payload that
  // was shifted or cut, which a constant would hide.
  bytes f(n);
  if (n > 0) f[0] = hdr;
  if (n > 1) f[1] = 0x02;
  for (size_t i = 2; i < n; ++i) f[i] = uint8_t(i * 7);
  return f;
}

// Feeds the stack bytes to the write callback as the ring would offer
// them, in pieces of at most piece bytes, until a frame is pending or the
// bytes run out. Returns the bytes consumed.
size_t feed(const bytes &stream, size_t piece) {
  size_t at = 0;
  while (at < stream.size() && !g_spi.tx_pending) {
    const size_t n = std::min(piece, stream.size() - at);
    const int32_t r = rcpd_spi_write_cb(nullptr, stream.data() + at, uint16_t(n));
    EXPECT_GE(r, 0);
    // A result of 0 or less would leave the position where it is and repeat the loop forever.
    if (r <= 0) break;
    at += size_t(r);
  }
  return at;
}

class spi_link : public testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    unsetenv("DUMP_SPI");
    unsetenv("DUMP_SPINEL");
  }

  // The record as the combined device leaves it right after opening.
  static void fresh() {
    // Table tests call this for each row, so everything a row may change is set again here, the
    // link record last.
    spi_double_reset();
    unsetenv("DUMP_SPI");
    unsetenv("DUMP_SPINEL");
    g_rcpd_config.is_spi = 1;
    rcpd_radio_select(rcpd_radio_kind::spi);
    g_rcpd_config.spi_speed_hz = FAST_HZ;
    g_rcpd_config.spi_cs_delay_us = 20;
    g_rcpd_config.pcap_enabled = 0;
    kiv_out = 1;
    spi_ctx_init(FAKE_FD);
  }

  // One exchange answered by reply (all 0xFF when empty).
  static int32_t exchange(const bytes &reply) {
    g_spi_double.replies.push_back(reply);
    return spi_transaction(false);
  }

  // The first valid reply ends the host reset.
  static void leave_reset() {
    // Until a valid reply arrives, exchanges carry the reset flag and run on the slow clock; tests
    // of normal traffic get past that first.
    ASSERT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
    ASSERT_EQ(g_spi.host_reset, 0);
  }

  // Makes frame the pending payload, as taken from a stack's ring.
  static void queue(const bytes &frame) {
    const bytes enc = hdlc_encode(frame);
    // The whole encoding goes in at once and must be consumed at once. Call it only while no frame
    // is pending, since the record holds a single one.
    ASSERT_EQ(rcpd_spi_write_cb(nullptr, enc.data(), uint16_t(enc.size())), int32_t(enc.size()));
    ASSERT_EQ(g_spi.tx_pending, 1);
    ASSERT_EQ(g_spi.tx_payload_size, frame.size());
  }

  // The reference lasts only until the next exchange, which appends to the vector and may move its
  // elements.
  static const spi_xfer &last() { return g_spi_double.xfers.back(); }
};

TEST_F(spi_link, first_exchange_announces_the_host_reset_slowly) {
  ASSERT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  const spi_xfer &x = last();
  // The smallest exchange: a body of 48, the 5 header bytes and 16 bytes of room for a late reply,
  // 69 in all.
  EXPECT_EQ(x.len, 69u);
  EXPECT_EQ(x.speed_hz, 1000000u);
  // 0x82 is the frame pattern 0x02 with the reset bit 0x80 set. The accept length is 48 and no
  // data is announced.
  EXPECT_EQ(slice(x.tx, 0, 5), spi_frame(0x82, 48, 0));
  EXPECT_EQ(slice(x.tx, 5, 63), bytes(63, 0xFF));
  EXPECT_EQ(x.tx[68], 0x00);
  // The reset bit wakes the radio: MOSI held low, the long delay.
  EXPECT_EQ(g_spi_double.calls, (std::vector{spi_call::wake_low, spi_call::transfer}));
  EXPECT_EQ(x.delay_us, 4000);

  ASSERT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(last().tx[0], 0x02);
  EXPECT_EQ(last().speed_hz, FAST_HZ);
  EXPECT_EQ(last().delay_us, 20);
  // Index 2 is the first call of the second exchange, which puts the data line back to normal
  // before it transfers.
  EXPECT_EQ(g_spi_double.calls.at(2), spi_call::wake_normal);
  EXPECT_EQ(g_spi.wake, 0);
}

TEST_F(spi_link, slow_clock_lasts_until_the_next_valid_reply) {
  leave_reset();
  g_spi.slow_clock = 1;
  EXPECT_EQ(exchange({}), -4);
  EXPECT_EQ(last().speed_hz, 1000000u);
  // The clock is chosen before the reply is known, so the exchange that brings the valid reply
  // still runs slowly and only the one after it is fast.
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(last().speed_hz, 1000000u);
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(last().speed_hz, FAST_HZ);
}

TEST_F(spi_link, pending_frame_sizes_the_exchange) {
  leave_reset();
  const bytes frame = frame_of(100);
  queue(frame);
  ASSERT_EQ(exchange(spi_frame(0x02, 100, 0)), 0);
  const spi_xfer &x = last();
  // 100 bytes of payload plus 21: 5 for the header and 16 of room. Of those 16, 15 read 0xFF and
  // the last one reads 0x00 as clocked out. The accept length rises to 100 as well, because the
  // body is that long in both directions.
  EXPECT_EQ(x.len, 121u);
  EXPECT_EQ(slice(x.tx, 0, 5), spi_frame(0x02, 100, 100));
  EXPECT_EQ(slice(x.tx, 5, 100), frame);
  EXPECT_EQ(slice(x.tx, 105, 15), bytes(15, 0xFF));
  EXPECT_EQ(g_spi.tx_pending, 0);
}

TEST_F(spi_link, largest_frame_fills_the_buffers_exactly) {
  leave_reset();
  const bytes frame = frame_of(SPI_BUF_SIZE - SPI_EXTRA_BYTES);  // 4075
  queue(frame);
  ASSERT_EQ(exchange(spi_frame(0x02, 2048, 0)), 0);
  EXPECT_EQ(last().len, SPI_BUF_SIZE);
  EXPECT_EQ(slice(last().tx, 5, frame.size()), frame);
  // The double recorded 0x00 in this place; in the buffer itself the filler must be back.
  EXPECT_EQ(g_spi.tx_buf[SPI_BUF_SIZE - 1], 0xFF);
}

TEST_F(spi_link, frame_too_long_for_an_exchange_is_refused_and_the_next_goes_on) {
  trace_log log;
  const bytes small = frame_of(6, 0x82);
  // One byte more than the largest frame: 4076 + 21 = 4097. The decoder has to drop it and still
  // recognise the frame that follows in the same stream.
  bytes stream = hdlc_encode(frame_of(4076));
  const bytes second = hdlc_encode(small);
  stream.insert(stream.end(), second.begin(), second.end());

  // The ring offers at most 2048 contiguous bytes at a time.
  EXPECT_EQ(feed(stream, 2048), stream.size());
  EXPECT_TRUE(log.has("Stack frame of 4076 bytes does not fit an SPI exchange"));
  EXPECT_TRUE(log.has("We got only part of HDLC packet"));
  ASSERT_EQ(g_spi.tx_pending, 1);
  EXPECT_EQ(g_spi.tx_payload_size, small.size());
  EXPECT_EQ(bytes(g_spi.tx_buf + 5, g_spi.tx_buf + 5 + small.size()), small);
  // Not a byte of the refused frame may stay behind the short payload, as the filler would
  // otherwise be clocked out with it.
  EXPECT_TRUE(std::all_of(g_spi.tx_buf + 5 + small.size(), std::end(g_spi.tx_buf),
                          [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(spi_link, reply_sixteen_bytes_late_is_found_and_taken) {
  leave_reset();
  trace_log log;
  const bytes payload = {0x80, 0x06, 0x01, 0x02};
  ASSERT_EQ(exchange(late(16, spi_frame(0x02, 48, 4, payload))), 0);
  EXPECT_EQ(g_spi.rx_frame - g_spi.rx_buf, 16);
  EXPECT_EQ(g_spi.extra_bytes, 16);
  EXPECT_EQ(g_spi.rx_payload_size, 4);
  EXPECT_EQ(bytes(g_spi.rx_frame + 5, g_spi.rx_frame + 9), payload);
  EXPECT_TRUE(log.has("Skipped 16 heading FFs, new slave_rx 54 hdr 0x2 extra_bytes 16"));
}

// A late reply is taken only when its whole payload was clocked in; the
// search for its header stays within the clocked bytes however late the
// radio was seen to answer before.
TEST_F(spi_link, late_reply_stays_within_the_clocked_bytes) {
  struct row {
    const char *name;
    uint16_t extra_bytes;  // seen before
    size_t lead;
    uint16_t data;
    int32_t result;
    uint16_t taken;
    uint16_t extra_after;
  };
  // With 69 bytes clocked, a lead of 16, the header and 48 bytes of data end exactly at 69; a lead
  // of 17 needs 70. A header alone fits up to a lead of 64. At 65 it is not found, and the
  // lateness seen before stays at 40.
  const row rows[] = {
      {"whole payload clocked in", 0, 16, 48, 0, 48, 16},
      {"last payload byte missing", 0, 17, 48, 0, 0, 17},
      {"payload cut by the end", 0, 30, 40, 0, 0, 30},
      {"header ends at the last byte", 40, 64, 0, 0, 0, 64},
      {"header would end past it", 40, 65, 0, -4, 0, 40},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    leave_reset();
    g_spi.extra_bytes = r.extra_bytes;
    // Bytes beyond the exchange that a read past it would pick up.
    std::fill(std::begin(g_spi.rx_buf), std::end(g_spi.rx_buf), 0x5A);
    const bytes payload = frame_of(r.data, 0x80);
    EXPECT_EQ(exchange(late(r.lead, spi_frame(0x02, 48, r.data, payload))), r.result);
    EXPECT_EQ(last().len, 69u);
    EXPECT_EQ(g_spi.rx_payload_size, r.taken);
    EXPECT_EQ(g_spi.extra_bytes, r.extra_after);
    if (r.result == 0) {
      EXPECT_EQ(g_spi.rx_frame - g_spi.rx_buf, long(r.lead));
      // A payload left behind keeps its announced length here, so that the next exchange can be
      // made long enough; one that was taken clears it.
      EXPECT_EQ(g_spi.slave_data_size, r.taken ? 0 : r.data);
    }
  }
}

TEST_F(spi_link, reply_of_only_0xff_is_bad) {
  leave_reset();
  trace_log log;
  EXPECT_EQ(exchange({}), -4);
  // 65 is the first offset at which a 5-byte header would run past the 69 bytes clocked.
  EXPECT_TRUE(log.has("After attempt to skip heading FFs consider packet broken, i 65"));
  EXPECT_TRUE(log.has("Bad rx packet, hdr 0xff"));
  EXPECT_TRUE(log.has("Garbage in SPI header : FF FF FF FF FF"));
  EXPECT_EQ(g_spi.io_timeout_us, 0u);
  EXPECT_EQ(g_spi.rx_payload_size, 0);
}

// Replies that refuse the exchange, with a 100-byte frame pending and an
// earlier announcement of 60 bytes.
TEST_F(spi_link, refused_replies) {
  // The pending frame is longer than the earlier announcement, so it sets the exchange size, and
  // the two values can be told apart in what slave_data_size holds afterwards.
  constexpr uint16_t kept = 60, body = 100;
  struct row {
    const char *name;
    bytes reply;
    uint16_t slave_data_size;
    const char *trace;
  };
  // The announcement ends in one of three ways. Replies with no usable header keep it at 60, a
  // busy radio clears it to 0, and a header with a wrong pattern or a length above 2048 sets it to
  // the body length of 100.
  const row rows[] = {
      {"nothing driven", {}, kept, "Bad rx packet, hdr 0xff"},
      {"zero flag", spi_frame(0x00, 48, 0), kept, "Bad rx packet, hdr 0x0"},
      {"doubled pattern",
       {0x02, 0x02, 0x00, 0x00, 0x00},
       kept,
       "Frame is broken (starts with 0x2 0x2)"},
      {"busy", spi_frame(0x02, 0, 0), 0, "Valid frame indicating radio is busy and has no data"},
      {"busy with a bad pattern", spi_frame(0x01, 0, 0), body,
       "Frame is broken: hdr 0x1 max_rx 0 data len 0"},
      {"bad pattern", spi_frame(0x03, 48, 0), body,
       "Frame is broken: hdr 0x3 max_rx 48 data len 0"},
      {"accept 2049", spi_frame(0x02, 2049, 0), body,
       "Frame is broken: hdr 0x2 max_rx 2049 data len 0"},
      {"data 2049", spi_frame(0x02, 100, 2049), body,
       "Frame is broken: hdr 0x2 max_rx 100 data len 2049"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    leave_reset();
    queue(frame_of(100));
    g_spi.slave_data_size = kept;
    trace_log log;
    EXPECT_EQ(exchange(r.reply), -4);
    EXPECT_EQ(last().len, body + 21u);
    EXPECT_EQ(g_spi.slave_data_size, r.slave_data_size);
    EXPECT_EQ(g_spi.tx_pending, 1);
    EXPECT_EQ(g_spi.tx_refused_count, 1u);
    EXPECT_EQ(g_spi.rx_payload_size, 0);
    EXPECT_EQ(g_spi.io_timeout_us, 0u);
    EXPECT_TRUE(log.has(r.trace));
    EXPECT_TRUE(log.has("tx_refused_count 1k"));
  }
}

TEST_F(spi_link, pending_frame_waits_for_a_long_enough_accept_length) {
  leave_reset();
  const bytes frame = frame_of(100);
  queue(frame);
  trace_log log;
  // The exchange is valid and returns 0, yet a radio that accepts 99 bytes cannot have taken 100,
  // so the frame stays pending. This does not count as a refusal: only the two replies of 0xFF
  // after it bring the count to 2.
  EXPECT_EQ(exchange(spi_frame(0x02, 99, 0)), 0);
  EXPECT_EQ(g_spi.tx_pending, 1);
  EXPECT_EQ(exchange({}), -4);
  EXPECT_EQ(exchange({}), -4);
  EXPECT_EQ(g_spi.tx_refused_count, 2u);
  EXPECT_FALSE(log.has("tx 100 bytes ok"));
  // Sent again unchanged every time.
  EXPECT_EQ(slice(last().tx, 0, 105), concat(spi_frame(0x02, 100, 100), frame));

  EXPECT_EQ(exchange(spi_frame(0x02, 100, 0)), 0);
  EXPECT_TRUE(log.has("tx 100 bytes ok"));
  EXPECT_EQ(g_spi.tx_pending, 0);
  EXPECT_EQ(g_spi.tx_payload_size, 0);
  EXPECT_EQ(g_spi.tx_refused_count, 0u);
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(slice(last().tx, 0, 5), spi_frame(0x02, 48, 0));
  // With nothing pending or announced, the size falls back to the minimum of 69.
  EXPECT_EQ(last().len, 69u);
}

TEST_F(spi_link, announcement_too_long_sizes_the_next_exchange) {
  leave_reset();
  // A payload of 300 cannot fit in 69 bytes, so this exchange only learns its length. The next one
  // is 300 + 21 = 321 bytes long and also offers to accept 300.
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 300)), 0);
  EXPECT_EQ(g_spi.rx_payload_size, 0);
  EXPECT_EQ(g_spi.slave_data_size, 300);

  const bytes payload = frame_of(300, 0x80);
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 300, payload)), 0);
  EXPECT_EQ(last().len, 321u);
  EXPECT_EQ(le16(last().tx, 1), 300);
  EXPECT_EQ(g_spi.rx_payload_size, 300);
  EXPECT_EQ(g_spi.slave_data_size, 0);

  rcpd_dev_iface dev;
  rcpd_iface_init(&dev, nullptr);
  ASSERT_EQ(rcpd_spi_read(&dev.io), 0);
  // Reading the array from its start is right only because the ring is new and nothing in it has
  // wrapped.
  bytes ring(dev.rx.data, dev.rx.data + dev.rx.used);
  EXPECT_EQ(ring, hdlc_encode(payload));
  EXPECT_EQ(g_spi.rx_payload_size, 0);
}

TEST_F(spi_link, reply_with_the_reset_bit_is_taken) {
  leave_reset();
  trace_log log;
  // The reset bit is reported but does not make the frame invalid, so its payload is taken as
  // usual.
  EXPECT_EQ(exchange(spi_frame(0x82, 48, 3, {0x80, 0x06, 0x00})), 0);
  EXPECT_TRUE(log.has("Slave did reset"));
  EXPECT_EQ(g_spi.rx_payload_size, 3);
}

// PROP_VAL_IS 0x3D03 on NLI 0 with TID 0, where a reply 16 bytes late has
// its Spinel frame: taken in a short exchange, left in a longer one.
TEST_F(spi_link, noop_reply_is_taken_only_in_a_short_exchange) {
  setenv("DUMP_SPI", "4", 1);
  // The property number is packed seven bits at a time, low group first: 0x83 carries 3 and 0x7A
  // carries 122, and 122 * 128 + 3 = 0x3D03.
  const bytes noop = late(16, spi_frame(0x02, 100, 5, {0x80, 0x06, 0x83, 0x7A, 0x01}));
  leave_reset();
  {
    console_capture out;
    EXPECT_EQ(exchange(noop), 0);
    EXPECT_EQ(g_spi.rx_payload_size, 5);
    EXPECT_EQ(texts(out.lines()),
              (std::vector<std::string>{"no-op spinel, rcv hdr: 0x02 datalen 0x05"}));
  }
  // Marks the first payload as consumed, so that the second result cannot come from it. The queued
  // frame then lengthens the exchange from 69 to 121 bytes.
  g_spi.rx_payload_size = 0;
  queue(frame_of(100));
  console_capture out;
  EXPECT_EQ(exchange(noop), 0);
  EXPECT_EQ(g_spi.rx_payload_size, 0);
  // The five bytes were clocked in but not taken, and their length is kept for the next exchange.
  // The stack's frame is released all the same, since the radio accepts 100.
  EXPECT_EQ(g_spi.slave_data_size, 5);
  EXPECT_EQ(g_spi.tx_pending, 0);
  EXPECT_EQ(texts(out.lines()),
            (std::vector<std::string>{"no-op spinel, rcv hdr: 0x02 datalen 0x05",
                                      "NOOP - wait next transfer"}));
}

TEST_F(spi_link, soft_reset_sets_from_a_stack_become_0x3d03) {
  struct row {
    const char *name;
    bytes frame;
    bytes sent;
  };
  // Only a set (0x03) on NLI 0 with a nonzero TID is rewritten, and only for the packed numbers
  // 0x80 0x7A and 0x8F 0x7A. The header byte holds 0x80, the NLI in bits 4 and 5 and the TID in
  // the low four, so 0x8F is TID 15 and 0x91 is NLI 1.
  const row rows[] = {
      {"mode, TID 1", {0x81, 0x03, 0x80, 0x7A, 0x01}, {0x81, 0x03, 0x83, 0x7A, 0x01}},
      {"threshold, TID 15",
       {0x8F, 0x03, 0x8F, 0x7A, 0x64, 0x00},
       {0x8F, 0x03, 0x83, 0x7A, 0x64, 0x00}},
      {"the daemon's own, TID 0", {0x80, 0x03, 0x80, 0x7A, 0x01}, {0x80, 0x03, 0x80, 0x7A, 0x01}},
      {"NLI 1", {0x91, 0x03, 0x80, 0x7A, 0x01}, {0x91, 0x03, 0x80, 0x7A, 0x01}},
      {"a get", {0x81, 0x02, 0x80, 0x7A}, {0x81, 0x02, 0x80, 0x7A}},
      {"another property", {0x81, 0x03, 0x81, 0x7A, 0x01}, {0x81, 0x03, 0x81, 0x7A, 0x01}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    leave_reset();
    queue(r.frame);
    EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
    EXPECT_EQ(slice(last().tx, 5, r.sent.size()), r.sent);
    // The rewrite changes one byte in place, so the announced length must stay that of the queued
    // frame.
    EXPECT_EQ(le16(last().tx, 3), r.frame.size());
  }
}

// Thread's sleep requests (property 0x37 on NLI 0) switch the wake-up of
// the radio before NLI 0 frames.
TEST_F(spi_link, thread_sleep_request_makes_the_next_frame_wake_the_radio) {
  leave_reset();
  const bytes ok = spi_frame(0x02, 48, 0);
  queue({0x81, 0x03, 0x37, 0x01});  // stay awake
  ASSERT_EQ(exchange(ok), 0);
  EXPECT_EQ(g_spi.wake_delay_us, 0);
  EXPECT_EQ(g_spi.thread_asleep, 0);

  queue({0x81, 0x02, 0x01});
  // Cleared after queueing, so that the check sees the calls of this one exchange.
  g_spi_double.calls.clear();
  ASSERT_EQ(exchange(ok), 0);
  // With Thread awake, neither kind of wake-up call is made and the short delay stays.
  EXPECT_EQ(g_spi_double.calls, std::vector{spi_call::transfer});
  EXPECT_EQ(last().delay_us, 20);

  queue({0x81, 0x03, 0x37, 0x00});  // may sleep
  ASSERT_EQ(exchange(ok), 0);
  // The long delay is set once the request has gone out; it first matters for the next frame to
  // NLI 0.
  EXPECT_EQ(g_spi.wake_delay_us, 4000);
  EXPECT_EQ(g_spi.thread_asleep, 1);

  queue({0x82, 0x02, 0x01});
  g_spi_double.calls.clear();
  ASSERT_EQ(exchange(ok), 0);
  EXPECT_EQ(g_spi_double.calls, (std::vector{spi_call::wake_low, spi_call::transfer}));
  EXPECT_GE(last().delay_us, 4000);

  // An exchange without a frame has nobody to wake, so the data line returns to normal and the
  // delay to 20.
  g_spi_double.calls.clear();
  ASSERT_EQ(exchange(ok), 0);
  EXPECT_EQ(g_spi_double.calls, (std::vector{spi_call::wake_normal, spi_call::transfer}));
  EXPECT_EQ(last().delay_us, 20);
}

TEST_F(spi_link, refused_mosi_switch_is_not_tried_again) {
  // The exchange goes on without the switch. The failure is remembered in mode32_ok, so the second
  // exchange makes no wake-up call, not even the one that would restore the line.
  g_spi_double.wakeup_result = -(256 + EINVAL);
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(g_spi.mode32_ok, 0);
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(g_spi_double.calls,
            (std::vector{spi_call::wake_low, spi_call::transfer, spi_call::transfer}));
}

// MAC-split calls on NLI 2 that end the sleep tracking: the MAC-split frame
// starts at payload offset 5; its call type is at its offset 5.
TEST_F(spi_link, macsplit_reset_or_wake_attribute_ends_the_sleep_tracking) {
  auto macsplit = [](uint8_t first, uint16_t call, uint8_t attr, uint8_t attr_len) {
    // 0xA0 is NLI 2 with TID 0. With these 5 bytes in front, the call type lies at payload offsets
    // 10 and 11, low byte first.
    bytes f = {0xA0, 0x03, 0x00, 0x00, 0x00};
    bytes m(14, 0x00);
    m[0] = first;
    m[5] = uint8_t(call);
    m[6] = uint8_t(call >> 8);
    m[11] = attr;
    m[13] = attr_len;
    return concat(f, m);
  };
  struct row {
    const char *name;
    bytes frame;
    bool wakes;
  };
  // The tracking ends for call 5, or for call 4 on attribute 0x52 with a value of at least one
  // byte. A first byte of 4 is too small to be accepted, and the last row is only 10 bytes long,
  // so reading its call type would go past the frame.
  const row rows[] = {
      {"reset request", macsplit(5, 5, 0, 0), true},
      {"set of 0x52", macsplit(5, 4, 0x52, 1), true},
      {"set of 0x52, no value", macsplit(5, 4, 0x52, 0), false},
      {"set of another attribute", macsplit(5, 4, 0x53, 1), false},
      {"frame length 4", macsplit(4, 5, 0, 0), false},
      {"ends before the call type", bytes{0xA0, 0x03, 0x00, 0x00, 0x00, 0x09, 0, 0, 0, 0}, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fresh();
    leave_reset();
    queue(r.frame);
    ASSERT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
    EXPECT_EQ(g_spi.macsplit_asleep, r.wakes ? 0 : 1);
    // Without such a call the radio still counts as asleep, and the long delay for waking it
    // remains.
    EXPECT_EQ(g_spi.wake_delay_us, r.wakes ? 0 : 4000);
  }
}

TEST_F(spi_link, chip_select_line_moves_the_delay_out_of_the_transfer) {
  // Any descriptor that accepts writes will do as the line here; what counts is that it is not
  // negative.
  g_spi.cs_gpio.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(g_spi.cs_gpio.fd, 0);
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  EXPECT_EQ(last().delay_us, 4000);  // waking
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 0)), 0);
  // With a line of its own the usual 20 is no longer passed to the transfer, while the 4000 for
  // waking still is.
  EXPECT_EQ(last().delay_us, 0);
  close(g_spi.cs_gpio.fd);
  // The link record is global, so a later test must not find the number of a closed descriptor in
  // it.
  g_spi.cs_gpio.fd = -1;
}

TEST_F(spi_link, failed_transfer_uses_nothing_of_the_reply) {
  leave_reset();
  queue(frame_of(10));
  g_spi_double.transfer_result = -(256 + EIO);
  trace_log log;
  EXPECT_EQ(exchange(spi_frame(0x02, 48, 4, {0x80, 0x06, 0x00, 0x00})), -(256 + EIO));
  EXPECT_TRUE(log.has("do_spi_transfer error -261"));
  EXPECT_EQ(g_spi.tx_pending, 1);
  // A failed transfer is an error and not a refusal, so the count stays at 0 while the frame
  // remains pending for another try.
  EXPECT_EQ(g_spi.tx_refused_count, 0u);
  EXPECT_EQ(g_spi.rx_payload_size, 0);
}

// Two records per exchange of equal length: the larger of the two frames
// (header and data), at most 2048 bytes.
TEST_F(spi_link, capture_records_both_frames_at_equal_length) {
  const std::string path = link_env::dir() + "/spi.pcap";
  ASSERT_EQ(rcpd_capture_open(&g_rcpd_config.capture, path.c_str()), 0);
  g_rcpd_config.pcap_enabled = 1;
  leave_reset();  // record pair 1
  queue(frame_of(10));
  const bytes reply = spi_frame(0x02, 48, 30, frame_of(30, 0x80));
  ASSERT_EQ(exchange(reply), 0);  // pair 2: 35 bytes
  g_spi.rx_payload_size = 0;
  // The announced length is out of range and the exchange is refused, yet both frames are still
  // recorded, cut to 2048 bytes.
  ASSERT_EQ(exchange(spi_frame(0x02, 48, 0xFFFF)), -4);  // pair 3: cut at 2048
  // Closing writes out what the stream still buffers, which has to happen before the file is read
  // below.
  fclose(g_rcpd_config.capture.stream);
  g_rcpd_config.capture.stream = nullptr;
  g_rcpd_config.pcap_enabled = 0;

  std::ifstream in(path, std::ios::binary);
  const bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct rec {
    uint32_t len;
    uint8_t iface, direction;
    bytes data;
  };
  std::vector<rec> recs;
  // A capture file starts with a 24-byte header. Each record has 16 bytes of its own header, with
  // the stored length at offset 8, and then 38 bytes ahead of the frame, 54 in all. Two bytes of
  // the length are enough, as no record here exceeds 2048 + 38.
  for (size_t at = 24; at + 54 <= file.size();) {
    const uint32_t len = uint32_t(le16(file, at + 8)) - 38;
    recs.push_back({len, file[at + 20], file[at + 21], slice(file, at + 54, len)});
    at += 54 + len;
  }
  ASSERT_EQ(recs.size(), 6u);
  const uint32_t lens[] = {5, 5, 35, 35, 2048, 2048};
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].len, lens[i]);
    EXPECT_EQ(recs[i].iface, 1);
    // The host's frame comes first in each pair with direction 1, the radio's second with
    // direction 2.
    EXPECT_EQ(recs[i].direction, i % 2 ? 2 : 1);
  }
  // The host's frame has only 15 bytes, so 20 bytes of filler bring it to the 35 of the reply.
  EXPECT_EQ(recs[2].data, concat(concat(spi_frame(0x02, 48, 10), frame_of(10)), bytes(20, 0xFF)));
  EXPECT_EQ(recs[3].data, reply);
}

// With DUMP_SPI set, the summaries frame each exchange and a failed one
// adds its own line and the receive block.
TEST_F(spi_link, console_lines_of_an_exchange) {
  leave_reset();
  setenv("DUMP_SPI", "1", 1);
  {
    console_capture out;
    // The summary reads the reply where one 16 bytes late would be.
    EXPECT_EQ(exchange(late(16, spi_frame(0x02, 48, 0))), 0);
    EXPECT_EQ(texts(out.lines()),
              (std::vector<std::string>{
                  "SPI TX: H:02 ACCEPT:48 DATA:0", "SPI RX: H:02 ACCEPT:48 DATA:0",
                  "SPI Empty transaction, no reset flag (00, 00), no data (0, 0)"}));
  }
  {
    console_capture out;
    EXPECT_EQ(exchange({}), -4);
    const std::vector<console_line> lines = out.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2].text, "spi_transfer Bad rx packet, header: FF");
    // Level 1 is the yellow entry of the colour table.
    EXPECT_EQ(lines[2].level, 1u);
    // The receive block as clocked in: 69 bytes, five rows.
    EXPECT_EQ(lines[3].text,
              " ============================[SPI-RX len=069]============================");
    // Three lines and the title come first, then 69 bytes at 16 a row, which makes four full rows
    // and one of 5, then one closing line.
    EXPECT_EQ(lines.size(), 4u + 5u + 1u);
  }
  // At 3 the transmit block is printed as well as the receive block, each exactly once.
  setenv("DUMP_SPI", "3", 1);
  console_capture out;
  EXPECT_EQ(exchange({}), -4);  // twice as long: the search widens after a miss
  const std::vector<std::string> t = texts(out.lines());
  EXPECT_EQ(
      std::count_if(t.begin(), t.end(),
                    [](const std::string &s) { return s.find("[SPI-RX len=138]") != s.npos; }),
      1);
  EXPECT_EQ(
      std::count_if(t.begin(), t.end(),
                    [](const std::string &s) { return s.find("[SPI-TX len=138]") != s.npos; }),
      1);
}

}  // namespace
