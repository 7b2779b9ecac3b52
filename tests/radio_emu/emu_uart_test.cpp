// The emulator as a program: a protocol stack writes HDLC-lite frames into
// its pseudo-terminal, or its UART bridged to TCP, and reads the answers,
// and the test drives and reads it back through the control socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "emu_frames.h"
#include "emu_harness.h"
#include "emu_hex.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each test gets a fresh emulator in its own directory, and the fixture connects the control
// socket but leaves the port closed, since what the first opening yields is itself under test.
// Frames travel through the stack object, while commands, the received log and the counters go
// through the control object. The boot indication is queued first, so a test has to read it before
// it can match an answer to a request. Counters are mostly read after an answer has come back,
// which shows that the emulator has already handled the frames being counted. The TCP test at the
// end builds the same pieces without the fixture.
class EmuUart : public testing::Test {
 protected:
  emu_test_dir dir;
  emu_process emu;
  emu_ctl ctl;
  emu_stack stack;

  void SetUp() override { start({}); }

  void start(std::vector<std::string> extra) {
    ASSERT_FALSE(dir.path.empty());
    // The fixed -r value makes the random field of the boot indication predictable, and one test
    // compares its bytes.
    std::vector<std::string> args = {"-u", dir.file("tty"), "-c", dir.file("ctl"),
                                     "-r", "0x5EED0000"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A failed assertion returns from start() only. Under SetUp it also keeps the test body from
    // running, but a test that calls start() itself carries on.
    ASSERT_TRUE(emu.start(args)) << emu.out;
    ASSERT_TRUE(ctl.connect(dir.file("ctl")));
  }

  // Opens the port and takes the boot indication that greets the first host.
  void open_and_take_boot() {
    ASSERT_TRUE(stack.open(dir.file("tty")));
    bytes boot;
    ASSERT_TRUE(stack.read_frame(boot));
    ASSERT_EQ(boot.size(), EMU_BOOT_LEN);
    EXPECT_EQ(boot[0], 0xA0);
  }

  bytes next_frame() {
    bytes f;
    // A function that returns a value cannot use ASSERT, so a failed read is recorded and the
    // caller's comparison runs on whatever f holds.
    EXPECT_TRUE(stack.read_frame(f));
    return f;
  }
};

TEST_F(EmuUart, AnswersConfigurationAndKeepAliveInOrder) {
  open_and_take_boot();
  const std::vector<bytes> requests = {
      {0x80, 0x03, 0x8E, 0x7A, 0x00, 0x09, 0x3D, 0x00},  // SPI clock
      {0x80, 0x03, 0x80, 0x7A, 0x01},                    // soft-reset mode
      {0x80, 0x03, 0x8F, 0x7A, 0x02, 0x00, 0x64, 0x00},  // soft-reset threshold
      {0xB0, 0x81, 0x78},                                // keep-alive
      {0x91, 0x03, 0x01},                                // NLI 1: unanswered
      {0xA2, 0x02, 0x72},
  };
  for (const bytes &r : requests) ASSERT_TRUE(stack.write_frame(r));
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0x8E, 0x7A, 0x00, 0x09, 0x3D, 0x00}));
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0x80, 0x7A, 0x01}));
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0x8F, 0x7A, 0x02, 0x00, 0x64, 0x00}));
  EXPECT_EQ(next_frame(), (bytes{0xB0, 0x81, 0x78}));
  EXPECT_EQ(next_frame(), (bytes{0xA2, 0x06, 0x72}));
  std::string stats = ctl.call("stats").at(0);
  EXPECT_EQ(emu_stat(stats, "keepalives"), 1);
  // Six requests bring five replies: the four with 0x06 as second byte count as answers, the
  // keep-alive has its own counter, and the NLI 1 frame adds nothing.
  EXPECT_EQ(emu_stat(stats, "answers"), 4);
}

TEST_F(EmuUart, BootIndicationCarriesVersionAndRandomValue) {
  ASSERT_TRUE(stack.open(dir.file("tty")));
  bytes boot = next_frame();
  ASSERT_EQ(boot.size(), EMU_BOOT_LEN);
  EXPECT_EQ(bytes(boot.begin(), boot.begin() + 3), (bytes{0xA0, 0x06, 0x72}));
  // The field is least significant byte first: 0x5EED0000 reads 00 00 ED 5E, and the next value,
  // 0x5EED0001, reads 01 00 ED 5E.
  EXPECT_EQ(emu_hex_format(&boot[boot.size() - 89], 4), "0000ED5E");
  EXPECT_EQ(emu_hex_format(&boot[boot.size() - 77], 4), "15030000");
  // A reboot reports the next random value; the port stays open.
  EXPECT_EQ(ctl.status("reboot"), "ok");
  boot = next_frame();
  EXPECT_EQ(emu_hex_format(&boot[boot.size() - 89], 4), "0100ED5E");
}

TEST_F(EmuUart, ReceivedLogKeepsOrderNliAndBytes) {
  open_and_take_boot();
  std::vector<bytes> sent;
  for (int i = 0; i < 60; i++) {
    uint8_t nli = static_cast<uint8_t>(i % 4);
    // The NLI sits in bits 4 and 5, so i = 3 gives 0xB0. The 0x7E is the HDLC flag value, which
    // must be escaped on the wire and appear plain in the log.
    bytes f = {static_cast<uint8_t>(0x80 | nli << 4), 0x03, static_cast<uint8_t>(i), 0x7E, 0x11};
    ASSERT_TRUE(stack.write_frame(f));
    sent.push_back(f);
  }
  // A finished write does not mean the emulator has read the frame, so the log is fetched only
  // once all 60 are counted.
  ASSERT_EQ(ctl.status("wait 60 10000"), "ok 60");
  std::vector<std::string> lines = ctl.call("received");
  // One line for each frame, then the closing status line.
  ASSERT_EQ(lines.size(), 61u);
  EXPECT_EQ(lines.back(), "ok 60");
  for (size_t i = 0; i < sent.size(); i++) {
    std::string want = "frame seq=" + std::to_string(i) + " nli=" + std::to_string(i % 4) +
                       " len=5 data=" + emu_hex_format(sent[i].data(), sent[i].size());
    EXPECT_EQ(lines[i], want);
  }
  EXPECT_EQ(ctl.status("clear"), "ok");
  EXPECT_EQ(ctl.call("received"), std::vector<std::string>{"ok 0"});
}

TEST_F(EmuUart, ControlQueuesFramesForTheHost) {
  open_and_take_boot();
  EXPECT_EQ(ctl.status("send 1 8001AB"), "ok");  // the NLI bits come from the command
  EXPECT_EQ(next_frame(), (bytes{0x90, 0x01, 0xAB}));
  EXPECT_EQ(ctl.status("powerdown"), "ok");
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0x0D, 0x02}));
  EXPECT_EQ(ctl.status("raw 7E0102037E"), "ok");
  bytes raw;
  // These bytes are sent as given, with no check sequence added, so they are read raw and not
  // through the frame decoder.
  ASSERT_TRUE(stack.read_bytes(5, raw));
  EXPECT_EQ(raw, (bytes{0x7E, 0x01, 0x02, 0x03, 0x7E}));
}

TEST_F(EmuUart, EchoModeSendsFramesBackUnchanged) {
  open_and_take_boot();
  EXPECT_EQ(ctl.status("echo 2 on"), "ok");
  // 0xA5 carries NLI 2, the one being echoed. The second byte tells the two modes apart: an echo
  // keeps 0x03, an ordinary answer has 0x06.
  bytes f = {0xA5, 0x03, 0x72, 0x7D, 0xF8, 0x00};
  ASSERT_TRUE(stack.write_frame(f));
  EXPECT_EQ(next_frame(), f);
  EXPECT_EQ(ctl.status("echo 2 off"), "ok");
  ASSERT_TRUE(stack.write_frame(f));
  EXPECT_EQ(next_frame(), (bytes{0xA5, 0x06, 0x72, 0x7D, 0xF8, 0x00}));
}

TEST_F(EmuUart, TrafficArrivesInSequence) {
  open_and_take_boot();
  EXPECT_EQ(ctl.status("traffic 3 200 64 0"), "ok");
  for (uint32_t seq = 0; seq < 200; seq++) {
    bytes f = next_frame();
    ASSERT_EQ(f, emu_traffic_frame(3, seq, 64)) << "frame " << seq;
  }
  EXPECT_EQ(emu_stat(ctl.call("stats").at(0), "traffic_left"), 0);
}

TEST_F(EmuUart, DecoderFaultsAreCountedAndSkipped) {
  open_and_take_boot();
  // Between the first two flags the last two bytes, 02 03, are taken as the check sequence and do
  // not match. The middle flag also opens the next frame, whose single byte cannot even hold a
  // check sequence.
  ASSERT_TRUE(stack.write_bytes({0x7E, 0x80, 0x01, 0x02, 0x03, 0x7E, 0x01, 0x7E}));
  ASSERT_TRUE(stack.write_frame({0x80, 0x02, 0x01}));
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0x01}));
  std::string stats = ctl.call("stats").at(0);
  EXPECT_EQ(emu_stat(stats, "hdlc_bad_fcs"), 1);
  EXPECT_EQ(emu_stat(stats, "hdlc_too_short"), 1);
  EXPECT_EQ(emu_stat(stats, "rx_frames"), 1);
}

// Frames queued while no host holds the port wait for the next one; only a
// port opened with -B restarts the radio.
TEST_F(EmuUart, HostLeavingAndComingBack) {
  open_and_take_boot();
  stack.close();
  EXPECT_EQ(ctl.status("send 0 8006AA"), "ok");
  ASSERT_TRUE(stack.open(dir.file("tty")));
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0xAA}));
  EXPECT_EQ(emu_stat(ctl.call("stats").at(0), "boots"), 1);
}

TEST_F(EmuUart, BootOnOpenRestartsOnEveryOpening) {
  // SetUp has already started an emulator without -B, so it is stopped before another starts on
  // the same paths.
  emu.stop();
  start({"-B"});
  open_and_take_boot();
  stack.close();
  ASSERT_EQ(ctl.status("send 0 8006AA"), "ok");
  open_and_take_boot();  // the queued frame was lost with the restart
  // Had the queued frame survived, it would arrive ahead of this answer.
  ASSERT_TRUE(stack.write_frame({0x80, 0x02, 0x01}));
  EXPECT_EQ(next_frame(), (bytes{0x80, 0x06, 0x01}));
}

TEST_F(EmuUart, BadCommandsAreRefused) {
  // In order: NLI above 3, half a byte, not hex, no count, unknown kind, zero length, neither on
  // nor off, no time limit, unknown command.
  for (const char *c :
       {"send 4 80", "send 0 8", "send 0 zz", "inject late 3", "inject broken odd 1",
        "traffic 0 1 0 0", "echo 0 maybe", "wait 1", "frobnicate"}) {
    EXPECT_EQ(ctl.status(c).rfind("err", 0), 0u) << c;
  }
  EXPECT_EQ(ctl.status("quit"), "ok");
  EXPECT_EQ(emu.stop(), 0);
}

TEST_F(EmuUart, WaitTimesOutWithTheCount) {
  // The port is never opened, so no frame comes in and the count in the reply stays 0.
  EXPECT_EQ(ctl.status("wait 1 50"), "err timeout 0");
}

// ---- The UART bridged to TCP ----

// One host at a time, served as on the pseudo-terminal; the bridge drops
// it, refuses connections while it does not listen, and takes them again
// on the same port.
TEST(EmuTcp, ServesOneHostAndDropsOrRefusesOnCommand) {
  emu_test_dir dir;
  emu_process emu;
  // Port 0 lets the system choose a free port, so the real address has to be taken from the
  // program's output.
  ASSERT_TRUE(emu.start({"-t", "127.0.0.1:0", "-c", dir.file("ctl")})) << emu.out;
  const std::string line = "radio_emu listening on ";
  const size_t at = emu.out.find(line);
  ASSERT_NE(at, std::string::npos) << emu.out;
  // The length runs from the end of the marker to the newline: marker at 0, 23 characters long,
  // newline at 37, leaves 14.
  const std::string where =
      emu.out.substr(at + line.size(), emu.out.find('\n', at) - at - line.size());
  emu_ctl ctl;
  ASSERT_TRUE(ctl.connect(dir.file("ctl")));

  emu_stack host;
  ASSERT_TRUE(host.connect_tcp(where)) << where;
  bytes f;
  ASSERT_TRUE(host.read_frame(f));
  EXPECT_EQ(f.size(), EMU_BOOT_LEN);
  ASSERT_TRUE(host.write_frame({0x81, 0x02, 0x01}));
  ASSERT_TRUE(host.read_frame(f));
  EXPECT_EQ(f, (bytes{0x81, 0x06, 0x01}));

  emu_stack second;
  // Connecting succeeds even while another host is served; being turned away shows only as a
  // failed read.
  ASSERT_TRUE(second.connect_tcp(where));
  EXPECT_FALSE(second.read_frame(f));  // closed at once

  EXPECT_EQ(ctl.status("disconnect"), "ok");
  EXPECT_FALSE(host.read_frame(f));
  EXPECT_EQ(ctl.status("listen off"), "ok");
  emu_stack refused;
  EXPECT_FALSE(refused.connect_tcp(where));
  // errno must be checked before any other call can overwrite it.
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(ctl.status("listen on"), "ok");
  emu_stack again;
  ASSERT_TRUE(again.connect_tcp(where));
  // No boot indication is read here: the first host took it, and reconnecting does not restart the
  // radio.
  ASSERT_TRUE(again.write_frame({0x82, 0x02, 0x01}));
  ASSERT_TRUE(again.read_frame(f));
  EXPECT_EQ(f, (bytes{0x82, 0x06, 0x01}));
  const std::string stats = ctl.call("stats").at(0);
  EXPECT_EQ(emu_stat(stats, "uart_host"), 1);
  // Only host and again count as openings; the connection closed at once and the refused one do
  // not.
  EXPECT_EQ(emu_stat(stats, "uart_opens"), 2);
}

}  // namespace
