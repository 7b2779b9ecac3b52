/* Error code names and the error lines. */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "kiv_test_support.h"
#include "kiv_trace.h"

namespace {

TEST(ErrorNames, EveryCodeOfTheTableFileAndNoOther) {
  std::map<int32_t, std::string> named;
  for (const kiv_row &row : kiv_read_table("error_names.tsv")) {
    named[int32_t(kiv_key(row.at(0)))] = row.at(1);
  }
  ASSERT_EQ(named.size(), 176u);
  /* Categories 0 to 12 and the positive codes up past 256. */
  for (int32_t code = -13 * 256; code <= 600; code++) {
    auto it = named.find(code);
    EXPECT_STREQ(kiv_get_error_str(code), it == named.end() ? "???" : it->second.c_str()) << code;
  }
  // Values that would look like ordinary codes if the lookup cut them to 16 bits: 65536 + 149
  // would become 149 and -65537 would become -1. INT32_MIN is here because its negation does not
  // fit in int32_t.
  for (int32_t code : {INT32_MIN, INT32_MIN + 1, -65536 - 1, 65536 + 149, INT32_MAX}) {
    EXPECT_STREQ(kiv_get_error_str(code), "???") << code;
  }
}

TEST(ErrorNames, Severity) {
  // The counter is wider than the uint8_t argument, since a uint8_t would wrap from 255 to 0 and
  // the loop would not end.
  for (uint32_t sev = 0; sev < 0x100; sev++) {
    const char *want = sev == 1 ? "minor" : sev == 0xFE ? "Major" : sev == 0xFF ? "FATAL" : "???";
    EXPECT_STREQ(get_err_sev_str(uint8_t(sev)), want) << sev;
  }
}

struct error_line {
  uint8_t sev;
  int32_t code;
  const char *msg;
};

TEST(ErrorLines, OneRedLinePerCategoryForm) {
  // The category is -code / 256 and the error is the remainder: 3000 = 11 * 256 + 184 gives "NCP
  // 184". The division truncates toward zero, so 149 still falls in category 0, GENERIC, while 300
  // gives -1 and -44, printed as unsigned numbers, with -300 & 0xFF = 212 as the third.
  const error_line cases[] = {
      {0xFE, -1, "error Major -1: GENERIC ERROR"},
      {0, 0, "error ??? 0: GENERIC OK"},
      {1, 149, "error minor 149: GENERIC ZCL_STATUS_ABORT"},
      {1, -9, "error minor -9: GENERIC ???"},
      {0xFF, -256, "error FATAL -256: SYSTEM 0"},
      {1, -257, "error minor -257: SYSTEM 1"},
      {1, -512 - 0xE7, "error minor -743: MAC INVALID_HANDLE"},
      {1, -512 - 0x03, "error minor -515: MAC unknown 3"},
      {1, -768 - 0xC1, "error minor -961: NWK 193"},
      {1, -1024 - 0xA0, "error minor -1184: APS 160"},
      {1, -1280 - 0x81, "error minor -1409: ZDO 129"},
      {1, -1536 - 2, "error minor -1538: CBKE 2"},
      {1, -1792 - 1, "error minor -1793: WATCHDOG 1"},
      {1, -2049, "error minor -2049: SERIAL INIT_FAILED"},
      {1, -2050, "error minor -2050: SERIAL READ_FAILED"},
      {1, -2051, "error minor -2051: SERIAL unknown 3"},
      {1, -2305, "error minor -2305: NVRAM 1"},
      {1, -2561, "error minor -2561: MACSPLIT RADIO_FAILURE"},
      {1, -2562, "error minor -2562: MACSPLIT RADIO_HANG_NO_ACK"},
      {1, -2563, "error minor -2563: MACSPLIT RADIO_REBOOT"},
      {1, -2564, "error minor -2564: MACSPLIT RADIO_CONFIRM_TIMEOUT"},
      {1, -2565, "error minor -2565: MACSPLIT RADIO_ASSERT"},
      {1, -2566, "error minor -2566: MACSPLIT unknown 6"},
      {1, -2560, "error minor -2560: MACSPLIT unknown 0"},
      {1, -3000, "error minor -3000: NCP 184"},
      /* Unknown categories: the third number is (-code) & 0xFF. */
      {1, 300, "error minor 300: categ 4294967295 err 4294967252 212"},
      {1, 256, "error minor 256: categ 4294967295 err 0 0"},
      {1, -3073, "error minor -3073: categ 12 err 1 1"},
      {1, INT32_MIN, "error minor -2147483648: categ 8388608 err 0 0"},
  };
  for (const error_line &c : cases) {
    auto lines = kiv_capture([&] { kiv_print_error(c.sev, c.code); });
    // Has to be an ASSERT, because lines[0] is read next and must exist.
    ASSERT_EQ(lines.size(), 1u) << c.code;
    EXPECT_EQ(lines[0].msg, c.msg);
    EXPECT_EQ(lines[0].colour, KIV_RED);
  }
  /* The name and the printed line are separate vocabularies. */
  EXPECT_STREQ(kiv_get_error_str(-2051), "SERIAL write failed");
  EXPECT_STREQ(kiv_get_error_str(-512 - 0xE7), "MAC invalid frame");
}

TEST(ErrorLines, MacValuesPrintTheirStatusNames) {
  std::map<uint32_t, std::string> names;
  for (const kiv_row &row : kiv_read_table("mac_print_names.tsv")) {
    names[uint32_t(kiv_key(row.at(0)))] = row.at(1);
  }
  ASSERT_EQ(names.size(), 41u);
  auto msgs = kiv_capture_msgs([] {
    // Covers the whole MAC category, -512 down to -767, in one capture, so that the index of a
    // message equals its status value.
    for (int32_t value = 0; value < 0x100; value++) kiv_print_error(1, -(512 + value));
  });
  ASSERT_EQ(msgs.size(), 256u);
  for (uint32_t value = 0; value < 0x100; value++) {
    auto it = names.find(value);
    // An unnamed status is printed in decimal: value 3, code -515, ends in "unknown 3".
    std::string tail = it == names.end() ? "unknown " + std::to_string(value) : it->second;
    EXPECT_EQ(msgs[value],
              "error minor " + std::to_string(-int32_t(512 + value)) + ": MAC " + tail);
  }
}

TEST(ErrorLines, NothingWhileTheConsoleIsOff) {
  auto lines = kiv_capture([] {
    // kiv_capture turns the console on before it calls the body, so it has to be turned off in
    // here. The flag is global and is set back for whatever runs next.
    kiv_out = 0;
    kiv_print_error(0xFF, -1);
    kiv_out = 1;
  });
  EXPECT_TRUE(lines.empty());
}

}  // namespace
