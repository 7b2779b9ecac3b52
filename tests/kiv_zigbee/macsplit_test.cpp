/* MAC-split frame dump: decoding rules, names and the output discipline. */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv_test_support.h"
#include "kiv_trace.h"

namespace {

using frame_buf = std::array<uint8_t, KIV_MACSPLIT_MIN_FRAME_BUF>;

/* A frame of the given bytes, padded with zeros to the readable minimum. */
frame_buf frame_of(std::initializer_list<uint8_t> bytes) {
  // Value initialisation supplies the zero padding. The copy has no bounds check, so the list must
  // not be longer than the buffer.
  frame_buf f{};
  std::copy(bytes.begin(), bytes.end(), f.begin());
  return f;
}

std::string dump(uint8_t dir, const uint8_t *frame, int32_t size = 2048) {
  // The filler is not zero, so the NUL that ends the returned string has to come from the printer.
  // The size must be positive, because it is converted to size_t for the allocation.
  std::vector<char> out(size_t(size), '\x7f');
  kiv_fill_macsplit_buf(out.data(), size, dir, frame);
  return std::string(out.data());
}

std::string dump(uint8_t dir, const frame_buf &f) {
  return dump(dir, f.data());
}

const std::string WORKED_LINE =
    "Zigbee {MACsplit TxPkt#1 FirstLast} msdu 00 callType HST_MLME_GET_REQ "
    "(PIB_CURRENT_CHANNEL(0x00)) dataLen 5 data [ 00 00 00 00 00 ]";

// Byte 0 is the length, 12, which leaves 12 - 7 = 5 data bytes. Byte 2, 0xC4, holds packet number
// 1 in bits 2-3, First in bit 6 and Last in bit 7. Bytes 5-6 are the call type, low byte first,
// and byte 11 is the attribute id.
const frame_buf WORKED_FRAME = frame_of({12, 4, 0xC4, 0, 0, 3, 0, 0, 0, 0, 0, 0});

TEST(MacSplit, WorkedExample) {
  EXPECT_EQ(dump(1, WORKED_FRAME), WORKED_LINE);
}

// One frame and the exact line expected for it. The name becomes part of the test's name, so it
// must be unique and made of letters, digits and underscores.
struct dump_case {
  const char *name;
  uint8_t dir;
  frame_buf frame;
  std::string line;
};

// GoogleTest uses this to show a failing parameter by its name.
std::ostream &operator<<(std::ostream &os, const dump_case &c) {
  return os << c.name;
}

// These must stay above DUMP_CASES: objects of one file that are initialised at run time are set
// up in the order of their definition, and the table builds its lines from these strings.
const std::string YELLOW = "\x1b[33m", RED = "\x1b[31m", GREEN = "\x1b[32m";

/* Frames of call type `call` with body bytes 7.. as given; length 7 + body. */
frame_buf call_frame(uint8_t call, std::vector<uint8_t> body, uint8_t len = 0) {
  // A len of 7 declares an empty body although the bytes are there: the parameters are still
  // decoded from them, but the "dataLen" part is left out, which keeps the expected lines short.
  // With len 0 the length is computed from the body.
  frame_buf f{};
  f[0] = len ? len : uint8_t(7 + body.size());
  f[1] = 4;
  f[5] = call;
  std::copy(body.begin(), body.end(), f.begin() + 7);
  return f;
}

// In an acknowledgement, byte 2 carries a second number in bits 4-5: 0x65 is RxAck#2 for pkt#1
// with First set. The printed direction is the reverse of the frame's, so dir 1 gives RxAck. PAN
// ids and addresses are read low byte first (CD AB is 0xABCD), while PIB values are shown in frame
// order (34 12 is 0x3412).
const dump_case DUMP_CASES[] = {
    {"HostCallZeroIsUnknown", 1, frame_of({7, 4, 0, 0, 0x5A, 0, 0}),
     "Zigbee {MACsplit TxPkt#0 } msdu 5A callType UNKNOWN_HST_0000"},
    {"DeviceBoot", 0, frame_of({7, 4, 0, 0, 0, 0, 0}),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType DEV_BOOT"},
    {"DeviceCallBeyondTable", 0, frame_of({7, 4, 0, 0, 0, 0x00, 0x01}),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType UNKNOWN_DEV_0100"},
    {"HostCallBeyondTable", 1, frame_of({7, 4, 0, 0, 0, 39, 0}),
     "Zigbee {MACsplit TxPkt#0 } msdu 00 callType UNKNOWN_HST_0027"},
    {"HeaderOnly", 1, frame_of({4, 6, 0x08, 0, 0x33, 3, 0}), "Zigbee {NCP TxPkt#2 } "},
    {"UnknownPacketType", 0, frame_of({4, 7, 0x0C, 0}), "Zigbee {?7? RxPkt#3 } "},
    {"Ack", 0, frame_of({4, 0, 0x01, 0}), "Zigbee {Ack " + YELLOW + "TxAck#0 " + GREEN + "} "},
    {"AckOfHostPacketWithBody", 1, frame_of({7, 4, 0x25 | 0x40, 0, 1, 1, 0}),
     "Zigbee {MACsplit " + YELLOW + "RxAck#2 (pkt#1)" + GREEN +
         "First} msdu 01 callType HST_RESET"},
    {"Nack", 0, frame_of({4, 0, 0x03 | 0x30 | 0x80, 0}),
     "Zigbee {Ack " + RED + "TxNack#3 " + GREEN + "Last} "},
    {"DirectionBitZeroOnly", 3, frame_of({4, 1, 0x04, 0}), "Zigbee {Dump TxPkt#1 } "},
    {"DirectionTwoIsRadio", 2, frame_of({4, 2, 0x04, 0}), "Zigbee {Trace RxPkt#1 } "},
    {"GetRequestUnknownAttribute", 1, call_frame(3, {0, 0, 0, 0, 0x60}),
     "Zigbee {MACsplit TxPkt#0 } msdu 00 callType HST_MLME_GET_REQ (attribute unknown(0x60)) "
     "dataLen 5 data [ 00 00 00 00 60 ]"},
    {"SetRequestWithValue", 1,
     call_frame(4, {0, 0, 0, 0, 0x50, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12}),
     "Zigbee {MACsplit TxPkt#0 } msdu 00 callType HST_MLME_SET_REQ (PANID(0x50) - pibLength:2 - "
     "pibValue:0x3412) dataLen 17 data [ 00 00 00 00 50 00 02 00 00 00 00 00 00 00 00 34 12 ]"},
    {"SetRequestBeaconPayloadHidesValue", 1, call_frame(4, {0, 0, 0, 0, 0x45, 0, 10}),
     "Zigbee {MACsplit TxPkt#0 } msdu 00 callType HST_MLME_SET_REQ (BEACON_PAYLOAD(0x45) - "
     "pibLength:10) dataLen 7 data [ 00 00 00 00 45 00 0A ]"},
    {"SetRequestLengthZero", 1, call_frame(4, {0, 0, 0, 0, 0x52, 0, 0}, 7),
     "Zigbee {MACsplit TxPkt#0 } msdu 00 callType HST_MLME_SET_REQ (RX_ON_WHEN_IDLE(0x52) -)"},
    {"StartRequest", 1, call_frame(11, {0, 0, 0, 0, 0, 0xCD, 0xAB, 15}, 7),
     "Zigbee {MACsplit TxPkt#0 } msdu 00 callType HST_MLME_START_REQ (panid:0xABCD - "
     "channel:15)"},
    {"DataIndication", 0,
     call_frame(1, {0, 0, 0, 0, 0, 0, 0, 0x22, 0x11, 0x44, 0x33, 0x66, 0x55}, 7),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType DEV_MCPS_DATA_IND (SRC_ADDR:0x5566 - "
     "DST_ADDR:0x3344 - PANID: 0x1122)"},
    {"GetConfirmWithValue", 0, call_frame(3, {0, 0, 0, 0, 0xE8, 0x59, 0, 3, 0xA1, 0xB2, 0xC3}, 7),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType DEV_MLME_GET_CONFIRM  (mac_status:0xE8 - "
     "MAX_FRAME_RETRIES(0x59) - pibLength:3 - pibValue:0xA1B2C3)"},
    {"GetConfirmLengthZero", 0, call_frame(3, {0, 0, 0, 0, 0, 0x45, 0, 0}, 7),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType DEV_MLME_GET_CONFIRM  (mac_status:0x00 - "
     "BEACON_PAYLOAD(0x45) -)"},
    {"SetConfirm", 0, call_frame(4, {0, 0, 0, 0, 0xF4, 0x95}, 7),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType DEV_MLME_SET_CONFIRM  (mac_status:0xF4 - "
     "PIB_TEMP_CHANNEL(0x95))"},
    {"DataConfirmMultiple", 0, call_frame(27, {0, 0, 0, 0, 9}, 7),
     "Zigbee {MACsplit RxPkt#0 } msdu 00 callType DEV_MCPS_DATA_CONFIRM_MULTIPLE (nb data conf:9 "
     ")"},
};

class MacSplitDump : public testing::TestWithParam<dump_case> {};

TEST_P(MacSplitDump, Line) {
  EXPECT_EQ(dump(GetParam().dir, GetParam().frame), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Frames, MacSplitDump, testing::ValuesIn(DUMP_CASES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

/* ---- Data requests ----------------------------------------------------- */

/* A data request whose parameter block tail sits after L payload bytes:
 * byte 7 is L, bits 0-4 of byte 10 give k, the tail starts at 11 + L. */
frame_buf data_req(uint8_t payload_len, uint8_t byte10, std::vector<uint8_t> tail) {
  // The payload is filled with 0xEE so that a tail read from too early an offset shows up in the
  // decoded addresses. The length is at least 11, so the " dataLen" part that data_req_part
  // searches for is printed. The 11 bytes, payload and tail together must fit both the buffer and
  // the one-byte length.
  frame_buf f{};
  f[1] = 4;
  f[5] = 2;
  f[7] = payload_len;
  f[10] = byte10;
  for (size_t i = 0; i < payload_len; i++) f[11 + i] = 0xEE;
  std::copy(tail.begin(), tail.end(), f.begin() + 11 + payload_len);
  f[0] = uint8_t(11 + payload_len + tail.size());
  return f;
}

/* The decoded part, between "HST_MCPS_DATA_REQ (" and " dataLen". */
std::string data_req_part(const frame_buf &f) {
  std::string line = dump(1, f);
  const std::string head = "callType HST_MCPS_DATA_REQ (";
  size_t at = line.find(head);
  size_t end = line.find(" dataLen");
  EXPECT_NE(at, std::string::npos) << line;
  // The closing parenthesis stays in the result, so a case also proves that nothing follows its
  // last field.
  return line.substr(at + head.size(), end - at - head.size());
}

TEST(MacSplitDataReq, AddressModesOfTheBlock) {
  /* Full 23-byte block (k = 0): source 0-7, destination 8-15, PAN 16-17,
   * modes at 19. */
  std::vector<uint8_t> block(23, 0);
  // Each address byte is different, which exposes a wrong offset or byte order. A short source
  // comes from bytes 0-1 (0x1110), a short destination from bytes 14-15 (0x1F1E), and long
  // addresses are printed in block order.
  for (size_t i = 0; i < 16; i++) block[i] = uint8_t(0x10 + i);
  block[16] = 0x34;
  block[17] = 0x12;
  // Bits 4-5 of modes describe the source and bits 6-7 the destination; 2 means a short address
  // and 3 a long one. 0xB0 is thus a long source with a short destination.
  struct {
    uint8_t modes;
    const char *part;
  } const cases[] = {
      {0x00, "PANID:0x1234)"},
      {0x20, "SRC_ADDR:0x1110 - PANID:0x1234)"},
      {0x30, "SRC_ADDR:0x1011121314151617 - PANID:0x1234)"},
      {0x80, "DST_ADDR:0x1F1E - PANID:0x1234)"},
      {0xC0, "DST_ADDR:0x18191A1B1C1D1E1F - PANID:0x1234)"},
      {0xB0, "SRC_ADDR:0x1011121314151617 - DST_ADDR:0x1F1E - PANID:0x1234)"},
      {0x50, "PANID:0x1234)"}, /* mode 1 names no address */
  };
  for (const auto &c : cases) {
    block[19] = c.modes;
    EXPECT_EQ(data_req_part(data_req(3, 0, block)), c.part) << int(c.modes);
  }
}

TEST(MacSplitDataReq, TailIsRightAlignedBeforeKBytes) {
  /* m = 5 gives k = 3: the tail ends at block offset 19, so its last byte
   * is the modes byte and its last-but-two the PAN id's low byte. */
  std::vector<uint8_t> tail = {0x78, 0x56, 0x00, 0x80};  // block 16..19
  // The high three bits of 0xE5 must be ignored, leaving m = 5. The four tail bytes start at block
  // offset 23 - 3 - 4 = 16, so the short destination at 14-15 lies before them and reads as zero.
  EXPECT_EQ(data_req_part(data_req(0, 0xE5, tail)), "DST_ADDR:0x0000 - PANID:0x5678)");
  /* m = 1 counts as k = 0; m = 2 also. */
  std::vector<uint8_t> tail0 = {0x78, 0x56, 0x00, 0x80, 0, 0, 0};  // block 16..22
  EXPECT_EQ(data_req_part(data_req(0, 0x01, tail0)), "DST_ADDR:0x0000 - PANID:0x5678)");
  EXPECT_EQ(data_req_part(data_req(0, 0x02, tail0)), "DST_ADDR:0x0000 - PANID:0x5678)");
}

TEST(MacSplitDataReq, TailThatDoesNotFitIsNotDecoded) {
  /* 21 tail bytes with k = 3 is more than 20; a payload past the frame's
   * end gives a negative tail. */
  EXPECT_EQ(data_req_part(data_req(0, 0x05, std::vector<uint8_t>(21, 0x20))),
            "params len 21 not decoded)");
  // The frame is 11 bytes long but claims a 40-byte payload, so the tail length is 11 - 11 - 40 =
  // -40.
  frame_buf f = data_req(0, 0, {});
  f[7] = 40;
  EXPECT_EQ(data_req_part(f), "params len -40 not decoded)");
  /* k = 29 leaves no room at all, not even for an empty tail. */
  EXPECT_EQ(data_req_part(data_req(0, 0x1F, {})), "params len 0 not decoded)");
}

/* ---- Names ------------------------------------------------------------- */

TEST(MacSplitNames, EveryCallTypeOfBothDirections) {
  // The direction is part of the key because the same number means different calls: 1 is HST_RESET
  // from the host and DEV_MCPS_DATA_IND from the device.
  std::map<std::pair<int, int>, std::string> names;
  for (const kiv_row &row : kiv_read_table("call_types.tsv")) {
    names[{int(kiv_key(row.at(0))), int(kiv_key(row.at(1)))}] = row.at(2);
  }
  ASSERT_EQ(names.size(), 70u);
  for (int dir = 0; dir < 2; dir++) {
    for (uint32_t call = 0; call < 0x10000; call++) {
      // Length 7 ends the frame right after the call type, so no data dump follows the name.
      frame_buf f = frame_of({7, 4, 0, 0, 0, uint8_t(call), uint8_t(call >> 8)});
      std::string line = dump(uint8_t(dir), f);
      const std::string head =
          std::string("Zigbee {MACsplit ") + (dir ? "Tx" : "Rx") + "Pkt#0 } msdu 00 callType ";
      ASSERT_EQ(line.rfind(head, 0), 0u) << line;
      std::string rest = line.substr(head.size());
      auto it = names.find({dir, int(call)});
      if (it == names.end()) {
        char unknown[32];
        snprintf(unknown, sizeof unknown, dir ? "UNKNOWN_HST_%04X" : "UNKNOWN_DEV_%04X", call);
        // Fatal, so that a broken lookup stops at the first of up to 65536 calls instead of
        // reporting each one.
        ASSERT_EQ(rest, unknown);
        continue;
      }
      /* The name, then the end, a space or the parameter part. */
      ASSERT_EQ(rest.rfind(it->second, 0), 0u) << rest;
      // The prefix check alone would accept a longer name that merely begins with the expected
      // one, as DEV_MCPS_DATA_CONFIRM_MULTIPLE begins with DEV_MCPS_DATA_CONFIRM.
      std::string after = rest.substr(it->second.size());
      EXPECT_TRUE(after.empty() || after[0] == ' ') << rest;
    }
  }
}

TEST(MacSplitNames, PibAttributes) {
  std::map<uint32_t, std::string> names;
  for (const kiv_row &row : kiv_read_table("pib_attrs.tsv")) {
    names[uint32_t(kiv_key(row.at(0)))] = row.at(1);
  }
  ASSERT_EQ(names.size(), 44u);
  for (uint32_t id = 0; id < 0x100; id++) {
    auto it = names.find(id);
    const char *want = it == names.end() ? "attribute unknown" : it->second.c_str();
    EXPECT_STREQ(printSetGetAttr(id), want) << id;
    // Only the low byte of the id selects the name; the bits above it must make no difference.
    EXPECT_STREQ(printSetGetAttr(id | 0xABCD00u), want) << id;
  }
}

/* ---- Output discipline ------------------------------------------------- */

TEST(MacSplitOutput, EverySizeKeepsTheLastByteAndTerminates) {
  // The whole line needs its length plus two bytes, one for the NUL and one that is left alone.
  // The sizes run one past that, so both cut and complete lines are covered.
  for (int32_t size = 1; size <= int32_t(WORKED_LINE.size()) + 3; size++) {
    std::vector<char> out(size_t(size) + 8, '\x7f');
    kiv_fill_macsplit_buf(out.data(), size, 1, WORKED_FRAME.data());
    // Starts at the last byte inside the given size, which must stay untouched as well, and goes
    // on through the 8 guard bytes behind it.
    for (size_t i = size_t(size) - 1; i < out.size(); i++) {
      ASSERT_EQ(out[i], '\x7f') << "size " << size << " wrote byte " << i;
    }
    // With size 1 the only byte is the one left alone, so there is no string to look at.
    if (size == 1) continue;
    size_t len = strnlen(out.data(), size_t(size) - 1);
    ASSERT_LT(len, size_t(size) - 1) << "no NUL with size " << size;
    EXPECT_EQ(std::string(out.data()), WORKED_LINE.substr(0, size_t(size) - 2)) << size;
  }
}

TEST(MacSplitOutput, TinyBuffers) {
  frame_buf f = frame_of({12, 4, 0, 0});
  char out[20];
  memset(out, 'z', sizeof out);
  // Of 16 bytes, 14 take text, byte 14 takes the NUL and byte 15 keeps its filler.
  kiv_fill_macsplit_buf(out, 16, 1, f.data());
  EXPECT_STREQ(out, "Zigbee {MACspl");
  EXPECT_EQ(out[15], 'z');
  // Below size 2 there is no room for a NUL beside the reserved byte, so nothing at all may be
  // written, and a negative size must not be taken for a huge unsigned one.
  for (int32_t size : {1, 0, -1, INT32_MIN}) {
    memset(out, 'z', sizeof out);
    kiv_fill_macsplit_buf(out, size, 1, f.data());
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'z')) << size;
  }
  memset(out, 'z', sizeof out);
  kiv_fill_macsplit_buf(out, 2, 1, f.data());
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], 'z');
}

TEST(MacSplitOutput, ReadsNoFurtherThanTheDocumentedMinimum) {
  /* Frames whose decoders reach farthest, at the end of an allocation of
   * exactly the minimum: a sanitizer build reports any read past it. */
  std::vector<frame_buf> frames = {
      call_frame(4, {0, 0, 0, 0, 0x50, 0, 0xFF}, 0xFF),     // set request, 255-byte value
      call_frame(3, {0, 0, 0, 0, 0, 0x50, 0, 0xFF}, 0xFF),  // get confirm, 255-byte value
      call_frame(2, {0xF4, 0, 0, 0x1F}, 0xFF),              // data request
  };
  // Overwrites the whole frame, the call type included, so bytes 5 and 6 are set again to keep it
  // a set request. Its length, attribute, value length and value bytes are then all 0xFF.
  frames[0].fill(0xFF);
  frames[0][5] = 4;
  frames[0][6] = 0;
  for (const frame_buf &f : frames) {
    // A call number selects a different decoder in each direction, so each frame is run through
    // both.
    for (uint8_t dir : {0, 1}) {
      auto heap = std::make_unique<uint8_t[]>(KIV_MACSPLIT_MIN_FRAME_BUF);
      std::copy(f.begin(), f.end(), heap.get());
      std::string line = dump(dir, heap.get(), 4096);
      // The declared length of 255 minus the 7 header bytes gives 248.
      EXPECT_NE(line.find("dataLen 248 data [ "), std::string::npos) << line;
    }
  }
  frame_buf last = frames[0];
  std::string line = dump(1, last);
  // 255 value bytes at two digits each make 510 digits; the parenthesis right after them rules out
  // any extra.
  EXPECT_NE(line.find("pibLength:255 - pibValue:0x" + std::string(510, 'F') + ")"),
            std::string::npos)
      << line;
}

}  // namespace
