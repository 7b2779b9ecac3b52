/* Buffer rows and stack-signal lines. */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kiv_test_support.h"
#include "kiv_trace.h"

namespace {

/* ---- Buffer rows ------------------------------------------------------- */

std::string addr(const void *p) {
  // Rows carry the address of their first byte, known only at run time, so the expected text is
  // built with %p.
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// Byte i is 'A' + i, so up to 62 bytes are all printable and each shows its position.
std::vector<uint8_t> bytes_0_to(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; i++) data[i] = uint8_t('A' + i);
  return data;
}

// Sixteen bytes make a row and a started row counts: 17 bytes give two. Zero and negative lengths,
// down to INT32_MIN, print nothing.
TEST(PrintBuf, RowCountFollowsTheLength) {
  std::vector<uint8_t> data = bytes_0_to(40);
  for (auto [len, rows] :
       {std::pair{0, 0}, {-1, 0}, {INT32_MIN, 0}, {1, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}}) {
    auto lines = kiv_capture([&] { kiv_print_buf(data.data(), len, "p"); });
    EXPECT_EQ(lines.size(), size_t(rows)) << len;
    for (const kiv_console_line &line : lines) EXPECT_EQ(line.colour, KIV_GREEN);
  }
  auto off = kiv_capture([&] {
    kiv_out = 0;
    kiv_print_buf(data.data(), 16, "p");
    // kiv_out is global and outlives the test, so it is switched back on here.
    kiv_out = 1;
  });
  EXPECT_TRUE(off.empty());
}

TEST(PrintBuf, RowsOfHexAndText) {
  /* Printable bytes stand as themselves, all others as '.'. */
  std::vector<uint8_t> data = bytes_0_to(20);
  // These bytes sit on both sides of the printable range: 0x1F and 0x7F just outside it, 0x20 and
  // 0x7E its first and last members.
  data[1] = 0x1F;
  data[2] = 0x7F;
  data[3] = 0x20;
  data[4] = 0x7E;
  data[5] = 0x0A;
  data[17] = 0xFF;
  auto msgs = kiv_capture_msgs([&] { kiv_print_buf(data.data(), 20, "buf %d", 7); });
  // ASSERT, because both entries are indexed next.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "buf 7 " + addr(data.data()) +
                         ": 41 1f 7f 20 7e 0a 47 48 49 4a 4b 4c 4d 4e 4f 50 A.. ~.GHIJKLMNOP");
  /* The second row: four bytes, twelve three-space gaps, four characters
   * and twelve spaces. */
  EXPECT_EQ(msgs[1], "buf 7 " + addr(data.data() + 16) + ": 51 ff 53 54 " + std::string(36, ' ') +
                         "Q.ST" + std::string(12, ' '));
}

TEST(PrintBuf, LongPrefixIsCutCleanly) {
  std::vector<uint8_t> data = bytes_0_to(16);
  std::string prefix(2000, 'x');
  auto msgs = kiv_capture_msgs([&] { kiv_print_buf(data.data(), 16, "%s", prefix.c_str()); });
  ASSERT_EQ(msgs.size(), 1u);
  // The line ends after 1023 characters, all of them prefix: the address, the hex and the text no
  // longer fit, and the message must still end properly.
  EXPECT_EQ(msgs[0], std::string(1023, 'x'));
}

/* ---- Signal lines ------------------------------------------------------ */

std::string format_status(const std::string &text, int status, const char *list) {
  char line[256];
  snprintf(line, sizeof line, text.c_str(), status, list);
  return line;
}

std::string sig_prefix(unsigned sig) {
  char text[32];
  snprintf(text, sizeof text, "signal %02u: ", sig);
  return text;
}

// A status other than 0 selects the short form, which must not read the record: all 256 signals
// are printed with a null one.
TEST(PrintSignal, EveryNumberInItsShortForm) {
  std::map<unsigned, std::string> texts;
  for (const kiv_row &row : kiv_read_table("signals.tsv")) {
    texts[unsigned(kiv_key(row.at(0)))] = row.at(1);
  }
  ASSERT_EQ(texts.size(), 46u);
  for (unsigned status : {1u, 5u, 0xFFu}) {
    auto lines = kiv_capture([&] {
      for (unsigned sig = 0; sig < 0x100; sig++)
        kiv_print_signal(uint8_t(sig), uint8_t(status), nullptr);
    });
    // One line for each signal, so the index of a line is its signal number. The comparison below
    // relies on this.
    ASSERT_EQ(lines.size(), 256u);
    for (unsigned sig = 0; sig < 0x100; sig++) {
      auto it = texts.find(sig);
      char unknown[96];
      // Signals without a row have a form of their own: no colon after the number, and the status
      // at the end.
      snprintf(unknown, sizeof unknown, "signal %02u ??? Unknown signal ???, status %u", sig,
               status);
      // The list is passed as an empty string, since no parameters are printed here.
      std::string want = it == texts.end()
                             ? unknown
                             : sig_prefix(sig) + format_status(it->second, int(status), "");
      EXPECT_EQ(lines[sig].msg, want) << sig;
      EXPECT_EQ(lines[sig].colour, KIV_MAGENTA);
    }
  }
}

struct signal_case {
  uint8_t sig;
  std::vector<uint8_t> params; /* after the 4-byte header */
  const char *msg;
};

TEST(PrintSignal, SuccessfulSignalsPrintTheirParameters) {
  // Stored with the lowest byte first, so it prints reversed, as F102030405060708 for signal 68.
  const std::vector<uint8_t> lng = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0xF1};
  // Puts the parameters of a signal behind the eight-byte address.
  auto with_long = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> p = lng;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  // Parameters are given in record order, which is not always print order. For signal 48 the tail
  // 34 12 03 04 78 56 is addr 1234, status 3, tc_action 4 and parent 5678, yet the parent is
  // printed second. For signal 2 the eight bytes between address and capacity are not printed.
  const signal_case cases[] = {
      {0, {}, "signal 00: ZDO DEFAULT_START, status 0"},
      {1, {}, "signal 01: ZDO SKIP_STARTUP, status 0, []"},
      {5, {}, "signal 05: BDB DEVICE_FIRST_START, status 0, []"},
      {10, {}, "signal 10: BDB STEERING, status 0, []"},
      {2,
       {0x2B, 0x1A, 1, 2, 3, 4, 5, 6, 7, 8, 0x8E},
       "signal 02: ZDO DEVICE_ANNCE, status 0, device joined [addr 1A2B, capacity 142]"},
      {12,
       {0xF2},
       "signal 12: BDB FINDING_AND_BINDING_TARGET_FINISHED, status 0, [endpoint ID 242]"},
      {13, {3}, "signal 13: BDB FINDING_AND_BINDING_INITIATOR_FINISHED, status 0, [status: 3]"},
      {47, with_long({0xCD, 0xAB, 2, 9}),
       "signal 47: ZDO DEVICE_AUTHORIZED, status 0, [addr ABCD, type 2, status 9]"},
      {48, with_long({0x34, 0x12, 3, 4, 0x78, 0x56}),
       "signal 48: ZDO DEVICE_UPDATE, status 0, device updated [addr 1234, parent 5678, status 3, "
       "tc_action 4]"},
      {52,
       {7, 0xEF, 0xBE, 0x21},
       "signal 52: NLME STATUS_INDICATION, status 0, [addr BEEF, unkcmd 33, status 7]"},
      {59, {0xB4}, "signal 59: NWK PERMIT_JOIN_STATUS, status 0, [duration: 180]"},
      {66, with_long({0x0D, 0xF0}),
       "signal 66: ZDO DEVICE_UNAVAILABLE, status 0, [device addr F00D]"},
      {68, lng, "signal 68: DEBUG TCLK_READY, status 0, [remote addr F102030405060708]"},
  };
  for (const signal_case &c : cases) {
    // The header is filled with 0xEE, which none of the expected texts contain, so reading a
    // parameter too early shows. Nothing follows the last parameter.
    std::vector<uint8_t> record(4 + c.params.size(), 0xEE); /* header, then the parameters */
    std::copy(c.params.begin(), c.params.end(), record.begin() + 4);
    auto msgs = kiv_capture_msgs([&] { kiv_print_signal(c.sig, 0, record.data()); });
    ASSERT_EQ(msgs.size(), 1u) << int(c.sig);
    EXPECT_EQ(msgs[0], c.msg);
  }
}

// The record is present, yet a failed signal prints no bracketed list. Signal 7 is unknown and
// stays so with status 0.
TEST(PrintSignal, OtherStatusesAndNoConsole) {
  std::vector<uint8_t> record(32, 0x11);
  auto msgs = kiv_capture_msgs([&] {
    kiv_print_signal(2, 1, record.data());
    kiv_print_signal(1, 5, record.data());
    kiv_print_signal(7, 0, record.data());
    kiv_print_signal(68, 0xFF, record.data());
    // Must add no line: the expected list has just the four signals before it.
    kiv_print_zdo_data();
    /* With the console off the record is not read: a null one is safe. */
    kiv_out = 0;
    kiv_print_signal(2, 0, nullptr);
    kiv_out = 1;
  });
  const std::vector<std::string> want = {
      "signal 02: ZDO DEVICE_ANNCE, status 1",
      "signal 01: ZDO SKIP_STARTUP, status 5",
      "signal 07 ??? Unknown signal ???, status 0",
      "signal 68: DEBUG TCLK_READY, status 255",
  };
  EXPECT_EQ(msgs, want);
}

}  // namespace
