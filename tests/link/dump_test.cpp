// Frame dumps on the console log: SPI blocks, SPI summaries, Spinel frames
// raw and decoded, and the per-NLI history printed when a stack leaves.
#include "link/rcpd_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kiv_trace.h"
#include "link_support.h"

namespace {

using lines = std::vector<std::string>;

// Waits until the wall clock has moved on, so that frames stored one after
// the other never share a time stamp.
void next_stamp() {
  timespec a, b;
  clock_gettime(CLOCK_REALTIME, &a);
  do {
    clock_gettime(CLOCK_REALTIME, &b);
  } while (a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec);
}

// The history is merged by time, so frames with equal stamps would have no defined order. Tests
// that rely on the order must store through this function.
void store(uint8_t direction, const bytes &frame) {
  next_stamp();
  dump_spinel_frame(direction, frame.data(), uint32_t(frame.size()));
}

// Many tests below use this as their expected text. The exact wording is pinned in
// spinel_frames_decoded alone.
std::string decoded(uint8_t direction, const bytes &frame) {
  char str[SPINEL_STR_SIZE];
  spinel_frame_to_str(str, direction, frame.data(), uint32_t(frame.size()));
  return str;
}

// The decoded part of a "stored frame [hh:mm:ss.mmm] " line, or nothing.
bool stored_frame_text(const std::string &line, std::string *text) {
  static const std::string head = "stored frame [", form = "00:00:00.000] ";
  // Head and time stamp are 14 characters each, so a line under 28 cannot match, and the loop
  // below stays inside the line.
  if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + form.size()) {
    return false;
  }
  // A '0' in the form stands for any digit; the other characters must match exactly.
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = line[head.size() + i];
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    if (form[i] == '0' ? !isdigit(static_cast<unsigned char>(c)) : c != form[i]) return false;
  }
  *text = line.substr(head.size() + form.size());
  return true;
}

// The decoded parts of the "stored frame" lines; every line must be one.
lines stored_frames(const lines &printed) {
  lines out;
  for (const std::string &l : printed) {
    std::string text;
    // A line that does not match fails the test but still adds an empty string, so the later
    // entries keep their positions.
    EXPECT_TRUE(stored_frame_text(l, &text)) << l;
    out.push_back(text);
  }
  return out;
}

// Printing also empties the history, so a second call returns only what was stored in between.
lines dump_history() {
  console_capture out;
  dump_stored_frames();
  return stored_frames(texts(out.lines()));
}

// The history, kiv_out and the environment belong to the whole process. Each test therefore starts
// with an empty history, the console on and DUMP_SPINEL unset.
class dump : public testing::Test {
 protected:
  void SetUp() override {
    // With the console off the leftovers are dropped without being printed.
    kiv_out = 0;
    dump_stored_frames();  // empties what earlier tests left
    kiv_out = 1;
    unsetenv("DUMP_SPINEL");
  }
  // Runs after a failed ASSERT too, so a test that switched the console off and returned early
  // does not silence the next one.
  void TearDown() override {
    unsetenv("DUMP_SPINEL");
    kiv_out = 1;
  }
};

// 21 bytes are one full row and five bytes of a second, whose eleven free places are filled with
// ".." in the hex part and "." in the text part.
TEST_F(dump, spi_block_of_21_bytes) {
  bytes block(21);
  block[0] = 0x1F;
  block[1] = 0x20;
  block[2] = 0x7E;
  block[3] = 0x7F;
  // Goes on from 0x45, 'E', so the second row starts at 0x51, 'Q'.
  for (size_t i = 4; i < block.size(); ++i) block[i] = uint8_t(0x41 + i);
  console_capture out;
  dump_spi_frame(1, block.data(), uint32_t(block.size()));
  const std::vector<console_line> printed = out.lines();
  EXPECT_EQ(texts(printed),
            (lines{" ============================[SPI-TX len=021]============================",
                   " | 1F 20 7E 7F 45 46 47 48 | 49 4A 4B 4C 4D 4E 4F 50 | . ~.EFGHIJKLMNOP",
                   " | 51 52 53 54 55 .. .. .. | .. .. .. .. .. .. .. .. | QRSTU...........",
                   " ------------------------------------------------------------------------"}));
  for (const console_line &l : printed) EXPECT_EQ(l.level, 4u);
}

TEST_F(dump, spi_block_direction_and_console_off) {
  const bytes block(32, 0x00);
  {
    console_capture out;
    dump_spi_frame(0, block.data(), uint32_t(block.size()));
    const lines t = texts(out.lines());
    // Header, two rows and footer: a length that divides by 16 must not add an empty row.
    ASSERT_EQ(t.size(), 4u);  // two full rows
    EXPECT_EQ(t[0], " ============================[SPI-RX len=032]============================");
  }
  kiv_out = 0;
  console_capture out;
  dump_spi_frame(0, block.data(), uint32_t(block.size()));
  EXPECT_TRUE(out.lines().empty());
}

// The receive summary also takes the transmit block, because an empty transaction is judged from
// both sides: no reset flag and no data in either.
TEST_F(dump, spi_summaries) {
  struct row {
    const char *name;
    bytes tx;
    bytes reply;  // at offset 16 of the receive block
    bool from_isr;
    std::vector<console_line> expected;
  };
  const bytes spinel = {0x80, 0x06};
  // The header byte 0x82 differs from 0x02 by the reset flag. Ordinary lines have level 3. Level 0
  // marks a reply of 300 bytes where the host accepts 48, and an exchange that carried nothing. A
  // reset by the host alone is enough to suppress the latter.
  const row rows[] = {
      {"frame both ways",
       spi_frame(0x02, 48, 4, {0x81}),
       spi_frame(0x02, 48, 2, spinel),
       false,
       {{3, "SPI TX: H:02 ACCEPT:48 DATA:4, SPINEL: 81..."},
        {3, "SPI RX: H:02 ACCEPT:48 DATA:2, SPINEL: 80..."}}},
      {"reply too long for the host",
       spi_frame(0x02, 48, 0),
       spi_frame(0x02, 48, 300, spinel),
       false,
       {{3, "SPI TX: H:02 ACCEPT:48 DATA:0"},
        {0, "SPI RX: H:02 ACCEPT:48 DATA:300, DISCARDED SPINEL: 80..."}}},
      {"both reset",
       spi_frame(0x82, 48, 0),
       spi_frame(0x82, 100, 0),
       false,
       {{3, "SPI TX: H:82 ACCEPT:48 DATA:0, Host RESET"},
        {3, "SPI RX: H:82 ACCEPT:100 DATA:0, Device RESET"}}},
      {"empty, from the interrupt",
       spi_frame(0x02, 48, 0),
       spi_frame(0x02, 48, 0),
       true,
       {{3, "SPI TX: H:02 ACCEPT:48 DATA:0"},
        {3, "SPI RX: H:02 ACCEPT:48 DATA:0"},
        {0, "SPI Empty transaction, no reset flag (00, 00), no data (0, 0), from ISR"}}},
      {"empty, host reset",
       spi_frame(0x82, 48, 0),
       spi_frame(0x02, 48, 0),
       false,
       {{3, "SPI TX: H:82 ACCEPT:48 DATA:0, Host RESET"}, {3, "SPI RX: H:02 ACCEPT:48 DATA:0"}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The reply is followed by 64 bytes of 0xFF, so a value taken from behind it would stand out.
    const bytes block = concat(late(16, r.reply), bytes(64, 0xFF));
    console_capture out;
    dump_spi_tx_summary(r.tx.data());
    dump_spi_rx_summary(r.tx.data(), block.data(), r.from_isr);
    const std::vector<console_line> got = out.lines();
    // Stops here on a wrong number of lines, since the loop indexes both lists.
    ASSERT_EQ(got.size(), r.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, r.expected[i].text);
      EXPECT_EQ(got[i].level, r.expected[i].level) << got[i].text;
    }
  }
}

TEST_F(dump, spinel_frames_decoded) {
  struct row {
    const char *name;
    uint8_t direction;
    bytes frame;
    const char *text;
  };
  // Bits 4 and 5 of the first byte are the NLI: 0x80 and 0x81 are 0, 0x90 is 1, 0xB0 is 3. Only
  // NLI 0 is decoded in full here. The second byte is the command; 23 is the last one with a name,
  // and 24 prints in hex as "Unknown 18". An empty frame reads as if both bytes were zero.
  const row rows[] = {
      {"empty", 1, {}, "SPINEL TX(000): Thread {tid: 00, cmd: NOOP, payload [ ]}"},
      {"thread set",
       1,
       {0x81, 0x03, 0x37, 0x00},
       "SPINEL TX(004): Thread {tid: 81, cmd: PROP_VAL_SET, payload [ 37 00 ]}"},
      {"thread, no payload",
       0,
       {0x80, 0x06},
       "SPINEL RX(002): Thread {tid: 80, cmd: PROP_VAL_IS , payload [ ]}"},
      {"last command",
       0,
       {0x80, 23, 0xAB},
       "SPINEL RX(003): Thread {tid: 80, cmd: PROP_VALUE_MULTI_ARE, payload [ AB ]}"},
      {"unknown command 0x30",
       1,
       {0x80, 0x30, 0x01},
       "SPINEL TX(003): Thread {tid: 80, cmd: Unknown 30, payload [ 01 ]}"},
      {"first unknown command",
       1,
       {0x80, 24},
       "SPINEL TX(002): Thread {tid: 80, cmd: Unknown 18, payload [ ]}"},
      {"keep-alive", 0, {0xB0, 0x06, 0x01}, "SPINEL RX(003): KeepAlive..."},
      {"NLI 1", 1, {0x90, 0x02}, "SPINEL TX(002): ???..."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decoded(r.direction, r.frame), r.text);
  }
}

// NLI 2 frames go to the MAC-split printer from offset 5 on, through a
// zero-padded copy: a frame shorter than the printer's window reads
// exactly like the same frame padded with zeros.
TEST_F(dump, macsplit_frames_never_read_past_their_end) {
  // Up to length 5 nothing is left behind the offset, at 6 a single byte, at 40 thirty-five.
  for (size_t len : {size_t(1), size_t(3), size_t(5), size_t(6), size_t(40)}) {
    SCOPED_TRACE(len);
    for (uint8_t direction : {0, 1}) {
      bytes frame(len, 0x00);
      // 0xA0 is NLI 2, the one that takes the MAC-split path.
      frame[0] = 0xA0;
      for (size_t i = 1; i < len; ++i) frame[i] = uint8_t(i * 13);
      bytes window(KIV_MACSPLIT_MIN_FRAME_BUF, 0x00);
      // The longest frame writes up to index 34, so KIV_MACSPLIT_MIN_FRAME_BUF must be at least
      // 35.
      for (size_t i = 5; i < len; ++i) window[i - 5] = frame[i];
      char expected[SPINEL_STR_SIZE];
      const int at = snprintf(expected, sizeof(expected),
                              "SPINEL %sX(%03d): ", direction ? "T" : "R", int(len));
      // The printer is called directly for the expected tail, so this test checks which bytes
      // reach it and not its wording. It writes behind the prefix and gets only the space that
      // remains.
      kiv_fill_macsplit_buf(expected + at, int32_t(sizeof(expected) - size_t(at)), direction,
                            window.data());
      // The frame alone on the heap: a read past it is caught.
      EXPECT_EQ(decoded(direction, frame), expected);
    }
  }
}

TEST_F(dump, decoded_line_stays_within_its_buffer) {
  // Behind the first byte and the command are 4089 payload bytes, at three characters each 12267,
  // more than the line may hold.
  bytes frame(4091, 0xEE);
  frame[0] = 0x80;
  char buf[SPINEL_STR_SIZE + 16];
  memset(buf, 'Z', sizeof(buf));
  spinel_frame_to_str(buf, 1, frame.data(), uint32_t(frame.size()));
  // The line is cut with its terminator in the last place of the buffer, and the byte after that
  // keeps its 'Z'.
  EXPECT_EQ(strlen(buf), SPINEL_STR_SIZE - 1);
  EXPECT_EQ(buf[SPINEL_STR_SIZE], 'Z');
}

// The value is a set of bits. 3 prints two lines for each frame, raw and then decoded, before the
// next frame, and stores nothing because bit 4 is clear.
TEST_F(dump, dump_spinel_3_prints_hex_then_decoded) {
  setenv("DUMP_SPINEL", "3", 1);
  const bytes a = {0x81, 0x03, 0x37, 0x00};
  const bytes b = {0xB0, 0x06};
  console_capture out;
  store(1, a);
  store(0, b);
  const std::vector<console_line> printed = out.lines();
  EXPECT_EQ(texts(printed), (lines{"SPINEL TX(004): 81 03 37 00 ", decoded(1, a),
                                   "SPINEL RX(002): B0 06 ", decoded(0, b)}));
  for (const console_line &l : printed) EXPECT_EQ(l.level, 4u);
  EXPECT_TRUE(dump_history().empty());
}

TEST_F(dump, dump_spinel_4_stores_silently) {
  setenv("DUMP_SPINEL", "4", 1);
  const bytes a = {0x81, 0x03, 0x37, 0x00};
  const bytes b = {0x82, 0x06, 0x01};
  {
    console_capture out;
    store(1, a);
    store(0, b);
    EXPECT_TRUE(out.lines().empty());
  }
  EXPECT_EQ(dump_history(), (lines{decoded(1, a), decoded(0, b)}));
  EXPECT_TRUE(dump_history().empty());  // printed once, then gone
}

TEST_F(dump, nothing_stored_without_bit_4) {
  kiv_out = 0;  // bit 2 alone would print the frame
  // The null entry must come first: it relies on SetUp having removed the variable, and nothing
  // removes it between rounds. The cast gives the list one element type.
  for (const char *value : {static_cast<const char *>(nullptr), "0", "2"}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) setenv("DUMP_SPINEL", value, 1);
    store(1, {0x81, 0x02, 0x01});
    EXPECT_TRUE(dump_history().empty());
  }
}

// All frames are NLI 0 and so share one ring. The 33rd pushes out the first, which is why frame 0
// is not expected. The third byte makes each text different.
TEST_F(dump, history_keeps_the_last_32_frames_oldest_first) {
  setenv("DUMP_SPINEL", "4", 1);
  lines expected;
  for (int i = 0; i < 33; ++i) {
    const bytes frame = {0x81, 0x06, uint8_t(i)};
    store(0, frame);
    if (i > 0) expected.push_back(decoded(0, frame));
  }
  EXPECT_EQ(dump_history(), expected);
  // The rings go on where they were.
  const bytes more = {0x81, 0x06, 0xEE};
  // After a full turn and a print, one new frame must come out alone, without any of the old ones.
  store(0, more);
  EXPECT_EQ(dump_history(), lines{decoded(0, more)});
}

TEST_F(dump, history_of_several_nlis_is_merged_by_time) {
  setenv("DUMP_SPINEL", "4", 1);
  // The frames of one NLI are not adjacent, so printing ring after ring would give another order
  // than the one expected.
  const uint8_t order[] = {0, 3, 3, 0, 1, 3, 0, 0, 1};
  lines expected;
  int n = 0;
  for (uint8_t nli : order) {
    // NLI 1 and 3 decode without content: the length tells them apart.
    bytes frame(size_t(2 + n++), 0x00);
    // The shift binds before the or: NLI 3 gives 0x80 | 0x30 = 0xB0.
    frame[0] = uint8_t(0x80 | nli << 4);
    frame[1] = 0x06;
    // n has already been increased, so the first frame has direction 1 and length 2. The expected
    // text below uses the same n and must stay in step.
    store(n % 2, frame);
    expected.push_back(decoded(n % 2, frame));
  }
  EXPECT_EQ(dump_history(), expected);
}

}  // namespace
