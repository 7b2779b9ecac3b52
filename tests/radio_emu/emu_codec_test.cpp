// The radio's own HDLC-lite codec and the Spinel frames it builds: checked
// against fixed byte vectors, since the emulator is the daemon's oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emu_frames.h"
#include "emu_hdlc.h"
#include "emu_radio.h"
#include "emu_spinel.h"

namespace {

using bytes = std::vector<uint8_t>;

// The codec appends to out, so each call here starts from an empty vector and the result is
// exactly one wire frame.
bytes encode(const bytes &payload) {
  bytes out;
  emu_hdlc_encode(payload.data(), payload.size(), out);
  return out;
}

// Feeds one byte at a time and copies frame whenever the decoder reports a complete one. Decoder
// state and error counters stay in dec, so the caller can check them after the stream ends.
std::vector<bytes> decode_all(emu_hdlc_decoder &dec, const bytes &stream) {
  std::vector<bytes> frames;
  bytes frame;
  for (uint8_t b : stream) {
    if (emu_hdlc_feed(dec, b, frame)) frames.push_back(frame);
  }
  return frames;
}

// 0x906E is the well-known check value of this CRC over the nine digits. The running value must be
// inverted before it matches, and the length 9 leaves out the terminating zero.
TEST(EmuHdlc, FcsOfTheCheckString) {
  const char *text = "123456789";
  uint16_t fcs = emu_fcs16(EMU_FCS_INIT, reinterpret_cast<const uint8_t *>(text), 9);
  EXPECT_EQ(static_cast<uint16_t>(~fcs), 0x906E);
}

// An escaped byte goes out as 0x7D followed by the byte XOR 0x20: 0x7E becomes 7D 5E and 0x11
// becomes 7D 31, while 0x80 passes unchanged.
TEST(EmuHdlc, EscapesPayloadAndFcs) {
  EXPECT_EQ(encode({0x80, 0x7E, 0x11}),
            (bytes{0x7E, 0x80, 0x7D, 0x5E, 0x7D, 0x31, 0xFC, 0xA1, 0x7E}));
  // Every value of the escaped set.
  bytes all = {0x11, 0x13, 0x7D, 0x7E, 0xF8};
  bytes wire = encode(all);
  // Bytes 1 to 10 are the five escaped pairs after the opening flag. The FCS behind them is left
  // out here and is covered by decoding the whole frame below.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 1, wire.begin() + 11),
            (bytes{0x7D, 0x31, 0x7D, 0x33, 0x7D, 0x5D, 0x7D, 0x5E, 0x7D, 0xD8}));
  emu_hdlc_decoder dec;
  EXPECT_EQ(decode_all(dec, wire), std::vector<bytes>{all});
}

struct decode_case {
  const char *name;
  bytes stream;
  size_t capacity;
  std::vector<bytes> frames;
  // Expected counter values after the whole stream, so a case also shows that a dropped frame is
  // counted under one cause and not under the others.
  uint64_t bad_fcs, too_short, too_long;
};

// GoogleTest finds this by argument lookup and prints the case name instead of a dump of the
// struct's bytes.
void PrintTo(const decode_case &c, std::ostream *os) {
  *os << c.name;
}

class EmuHdlcDecode : public testing::TestWithParam<decode_case> {};

TEST_P(EmuHdlcDecode, Stream) {
  const decode_case &c = GetParam();
  emu_hdlc_decoder dec;
  // The limit must be in place before the first byte is fed. It counts the unescaped bytes
  // including the FCS.
  dec.capacity = c.capacity;
  EXPECT_EQ(decode_all(dec, c.stream), c.frames);
  EXPECT_EQ(dec.bad_fcs, c.bad_fcs);
  EXPECT_EQ(dec.too_short, c.too_short);
  EXPECT_EQ(dec.too_long, c.too_long);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same vector that the encoder test expects for this payload, so both directions are held to
// fixed bytes and not merely to each other.
const bytes kGood = {0x7E, 0x80, 0x7D, 0x5E, 0x7D, 0x31, 0xFC, 0xA1, 0x7E};
const bytes kGoodPayload = {0x80, 0x7E, 0x11};

// Two bytes between flags could only be an FCS without payload, so they count as too short and not
// as a bad FCS. Adjacent flags enclose nothing and count as no error, which the cases joined with
// kGood rely on. In TooLongThenGood six bytes meet a capacity of 5; too_long rises once and the
// following good frame still decodes.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmuHdlcDecode,
    testing::Values(
        decode_case{"Good", kGood, 4096, {kGoodPayload}, 0, 0, 0},
        decode_case{"BadFcs", {0x7E, 0x80, 0x01, 0x02, 0x03, 0x7E}, 4096, {}, 1, 0, 0},
        decode_case{
            "OneByteIsTooShort", cat({{0x7E, 0x01, 0x7E}, kGood}), 4096, {kGoodPayload}, 0, 1, 0},
        decode_case{"TwoBytesAreTooShort", {0x7E, 0x01, 0x02, 0x7E}, 4096, {}, 0, 1, 0},
        decode_case{"DoubledFlagsAreHarmless",
                    cat({{0x7E}, kGood, {0x7E}, kGood}),
                    4096,
                    {kGoodPayload, kGoodPayload},
                    0,
                    0,
                    0},
        decode_case{"JunkAndEscapeBeforeSync",
                    cat({{0x01, 0x7D, 0x5E}, kGood}),
                    4096,
                    {kGoodPayload},
                    0,
                    0,
                    0},
        // Capacity 5 holds 3 payload bytes and the FCS; 4 payload bytes are
        // dropped, and the flag that ends them opens the next frame.
        decode_case{"CapacityFits", kGood, 5, {kGoodPayload}, 0, 0, 0},
        decode_case{"TooLongThenGood",
                    cat({{0x7E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, kGood}),
                    5,
                    {kGoodPayload},
                    0,
                    0,
                    1}),
    [](const testing::TestParamInfo<decode_case> &i) { return std::string(i.param.name); });

TEST(EmuHdlc, RandomFramesRoundTrip) {
  // The fixed seed gives the same frames in every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::vector<bytes> sent;
  bytes stream;
  for (int i = 0; i < 20000; i++) {
    // Lengths run from 1 to 300, since an empty payload would not come back as a frame. With the
    // FCS that is at most 302 bytes, which the decoder's default capacity has to hold.
    bytes f(1 + rng() % 300);
    for (uint8_t &b : f) b = static_cast<uint8_t>(rng());
    emu_hdlc_encode(f.data(), f.size(), stream);
    // The move empties f, so it has to come after the encoding.
    sent.push_back(std::move(f));
  }
  emu_hdlc_decoder dec;
  EXPECT_EQ(decode_all(dec, stream), sent);
  EXPECT_EQ(dec.bad_fcs + dec.too_short + dec.too_long, 0u);
}

// Seven bits per byte, lowest group first, with the top bit set on every byte but the last. 8F 7A
// gives 0x0F + (0x7A << 7) = 0x3D0F. The result is the number of bytes used, and 0 means failure:
// either no final byte within the length, or an encoding that runs to six bytes.
TEST(EmuSpinel, PackedIntegers) {
  bytes out;
  emu_spinel_pack(EMU_PROP_KEEPALIVE, out);
  EXPECT_EQ(out, (bytes{0x81, 0x78}));
  uint32_t v = 0;
  const uint8_t p3d0f[] = {0x8F, 0x7A};
  EXPECT_EQ(emu_spinel_unpack(p3d0f, 2, &v), 2u);
  EXPECT_EQ(v, 0x3D0Fu);
  const uint8_t open_ended[] = {0x81, 0x82, 0x83};
  EXPECT_EQ(emu_spinel_unpack(open_ended, 3, &v), 0u);
  const uint8_t six[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x01};
  EXPECT_EQ(emu_spinel_unpack(six, 6, &v), 0u);
}

// The caller must make sure that at + 3 lies inside the frame. The top byte is widened to unsigned
// first, because shifting a promoted int by 24 would reach its sign bit.
uint32_t le32(const bytes &f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// The fields by which the daemon recognises a boot indication and the two
// values it reads from it.
TEST(EmuFrames, BootIndicationAsTheHostReadsIt) {
  bytes f = emu_boot_indication(0x0315, 0xCAFE0001);
  size_t l = f.size();
  // This has to stop the test, because l - 89 below would wrap around for a shorter frame.
  ASSERT_GE(l, 89u);
  EXPECT_EQ(emu_spinel_nli(f[0]), 2);
  EXPECT_EQ(f[0] & 0xC0, 0x80);
  EXPECT_EQ(f[1], EMU_CMD_PROP_VAL_IS);
  EXPECT_EQ(f[2], 0x72);
  EXPECT_NE(f[5], 4);
  // The field is one byte and holds the size less the five bytes before it, so this can hold only
  // for frames of up to 260 bytes.
  EXPECT_EQ(f[5], l - 5);
  EXPECT_EQ(f[10] | f[11] << 8, 0);  // DEV_BOOT
  // Both values are located from the end of the frame, so bytes appended to it would move them for
  // the host.
  EXPECT_EQ(le32(f, l - 77), 0x0315u);
  EXPECT_EQ(le32(f, l - 89), 0xCAFE0001u);
}

// The header byte is 0x80 with the interface number in bits 4 and 5: 2 gives 0xA0 and 1 gives
// 0x90. The sequence follows the property, low byte first, and counting filler completes the
// length. A length of 3 cuts the frame before the sequence.
TEST(EmuFrames, TrafficFramesCarryTheirSequence) {
  bytes f = emu_traffic_frame(2, 0x01020304, 12);
  EXPECT_EQ(f, (bytes{0xA0, 0x06, 0x80, 0x7C, 0x04, 0x03, 0x02, 0x01, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(emu_traffic_frame(1, 7, 3), (bytes{0x90, 0x06, 0x80}));
}

struct answer_case {
  const char *name;
  bytes request;
  bool echo_nli;
  std::vector<bytes> answers;
  // Defaulted so that only cases for another mode have to name one.
  emu_radio_mode mode = emu_radio_mode::native;
};

void PrintTo(const answer_case &c, std::ostream *os) {
  *os << c.name;
}

class EmuRadioAnswer : public testing::TestWithParam<answer_case> {};

TEST_P(EmuRadioAnswer, Queues) {
  const answer_case &c = GetParam();
  emu_radio r;
  r.mode = c.mode;
  // The interface number comes from the request's own header, so echo is switched for just the
  // interface the frame arrives on: 0xB5 selects entry 3.
  r.echo[emu_spinel_nli(c.request[0])] = c.echo_nli;
  emu_radio_receive(r, c.request.data(), c.request.size(), nullptr);
  // The whole queue is compared, so an empty list of answers demands that nothing was queued.
  EXPECT_EQ(std::vector<bytes>(r.tx_queue.begin(), r.tx_queue.end()), c.answers);
  // A request is logged whether or not it is answered.
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].frame, c.request);
}

// The low four bits of the first byte are the transaction id. Ordinary answers keep it, while
// reset notices clear it: 0x83 is answered with 0x80. In multipan mode a reset or an unknown
// command is answered on interface 3 whatever interface it came on, so 0x97 leads to 0xB0 and 0xA4
// to 0xB4.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmuRadioAnswer,
    testing::Values(
        answer_case{"KeepAliveSentBackWithItsTid", {0xB5, 0x81, 0x78}, false, {{0xB5, 0x81, 0x78}}},
        answer_case{"OtherNli3FrameUnanswered", {0xB0, 0x02, 0x78}, false, {}},
        answer_case{"Nli0SetEchoedAsIs",
                    {0x80, 0x03, 0x80, 0x7A, 0x01},
                    false,
                    {{0x80, 0x06, 0x80, 0x7A, 0x01}}},
        answer_case{"Nli2GetAnswered", {0xA3, 0x02, 0x72}, false, {{0xA3, 0x06, 0x72}}},
        answer_case{"HeaderOnlyAnswered", {0x81}, false, {{0x81, 0x06}}},
        answer_case{"Nli1Unanswered", {0x90, 0x03, 0x01}, false, {}},
        answer_case{"ResetAnsweredWithANoticeOnItsNli",
                    {0x83, 0x01, 0x02},
                    false,
                    {{0x80, 0x06, 0x00, 0x72}}},
        answer_case{"StandardResetAnsweredOnItsNli",
                    {0xA1, 0x01},
                    false,
                    {{0xA0, 0x06, 0x00, 0x72}},
                    emu_radio_mode::standard},
        answer_case{
            "EchoModeReturnsTheFrame", {0xB0, 0x81, 0x78, 0x55}, true, {{0xB0, 0x81, 0x78, 0x55}}},
        answer_case{"StandardKeepAliveGetsInvalidInterface",
                    {0xB0, 0x81, 0x78},
                    false,
                    {{0xB0, 0x06, 0x00, 0x06}},
                    emu_radio_mode::standard},
        answer_case{
            "StandardNli1Unanswered", {0x90, 0x03, 0x01}, false, {}, emu_radio_mode::standard},
        answer_case{"MultipanKeepAliveGetsInvalidInterface",
                    {0xB3, 0x81, 0x78},
                    false,
                    {{0xB3, 0x06, 0x00, 0x06}},
                    emu_radio_mode::multipan},
        answer_case{"MultipanResetAnsweredOnNli3",
                    {0x97, 0x01, 0x02},
                    false,
                    {{0xB0, 0x06, 0x00, 0x70}},
                    emu_radio_mode::multipan},
        answer_case{"MultipanNli1SetAnswered",
                    {0x92, 0x03, 0x40, 0x01},
                    false,
                    {{0x92, 0x06, 0x40, 0x01}},
                    emu_radio_mode::multipan},
        answer_case{"MultipanUnknownCommandAnsweredOnNli3",
                    {0xA4, 0x30},
                    false,
                    {{0xB4, 0x06, 0x00, 0x05}},
                    emu_radio_mode::multipan},
        answer_case{"MultipanNli3FrameInvalidInterface",
                    {0xB2, 0x02, 0x00},
                    false,
                    {{0xB2, 0x06, 0x00, 0x06}},
                    emu_radio_mode::multipan}),
    [](const testing::TestParamInfo<answer_case> &i) { return std::string(i.param.name); });

TEST(EmuRadio, BootDropsQueuedFramesAndCountsBoots) {
  emu_radio r;
  r.random_base = 100;
  emu_radio_send(r, {0x80, 0x06, 0x01});
  emu_radio_boot(r);
  emu_radio_boot(r);
  ASSERT_EQ(r.tx_queue.size(), 1u);
  // Only the second indication is left, and with a base of 100 it carries 101. Each boot thus
  // looks different to the host while the test can still predict the value.
  EXPECT_EQ(le32(r.tx_queue.front(), EMU_BOOT_RANDOM_OFFSET), 101u);
}

TEST(EmuRadio, MultipanRestartSendsItsNoticeAfterTheBootIndication) {
  emu_radio r;
  r.mode = emu_radio_mode::multipan;
  emu_radio_boot(r);
  // The order matters: the indication must be at the front, and the notice behind it must have
  // survived the boot's clearing of the queue.
  ASSERT_EQ(r.tx_queue.size(), 2u);
  EXPECT_EQ(r.tx_queue.front().size(), EMU_BOOT_LEN);
  EXPECT_EQ(r.tx_queue.back(), (bytes{0xB0, 0x06, 0x00, 0x70}));
}

TEST(EmuRadio, FullLogKeepsCounting) {
  emu_radio r;
  r.log_limit = 2;
  const uint8_t f[] = {0x90, 0x00};
  for (int i = 0; i < 3; i++) emu_radio_receive(r, f, 2, nullptr);
  EXPECT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.stats.log_dropped, 1u);
  // Received means logged plus dropped, here 2 + 1. Clearing must reset both parts, or the last
  // check would see 1.
  EXPECT_EQ(emu_radio_received(r), 3u);
  emu_radio_clear_log(r);
  EXPECT_EQ(emu_radio_received(r), 0u);
}

}  // namespace
