// The radio's life as rcpd manages it, seen from outside: the reset line
// pulsed when the last stack leaves, the power-down report closing the
// link, and keep-alive supervision.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace {

constexpr e2e_ms SETTLE{300};  // time given to something that must not happen

// ---- Reset when the last stack leaves ----

struct leave_case {
  const char *name;
  const char *softreset;  // -M
  bool pulse;
};

void PrintTo(const leave_case &c, std::ostream *os) {
  *os << c.name;
}

const leave_case k_leave_cases[] = {
    {"Mode1", "1:100", true},
    {"Mode3Threshold400", "3:400", true},
    {"Mode2", "2:400", false},
    {"Mode0", "0:100", false},
};

class E2eLastStackLeaves : public E2eTest,
                           public ::testing::WithParamInterface<std::tuple<e2e_link, leave_case>> {
};

TEST_P(E2eLastStackLeaves, PulsesTheResetLineInModes1And3) {
  const auto &[link, lc] = GetParam();
  e2e_rig_config c;
  c.link = link;
  c.reset_line = true;
  c.rcpd_args = {"-M", lc.softreset};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(rig.disconnect(0));
  EXPECT_EQ(rig.ctl.stat("reset_pulses"), 0);  // a stack is left

  ASSERT_TRUE(rig.disconnect(1));
  ASSERT_TRUE(rig.wait_console("rcpd_app_reset_radio (Mode"));
  if (lc.pulse) {
    // Released after being held low: one pulse, and the line is high again.
    EXPECT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("reset_pulses") == 1; }));
  } else {
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(rig.ctl.stat("reset_pulses"), 0);
  }
  EXPECT_EQ(rig.ctl.stat("in_reset"), 0);

  ASSERT_EQ(rig.stop(), 0);
  const std::string log = rig.log();
  EXPECT_EQ(e2e_count(log, "All NLIs are disconnected"), 1u);
  EXPECT_EQ(e2e_count(log, "<rcpd_app_reset_radio 0"), lc.pulse ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eLastStackLeaves,
                         ::testing::Combine(::testing::Values(e2e_link::uart, e2e_link::spi),
                                            ::testing::ValuesIn(k_leave_cases)),
                         [](const auto &info) {
                           return std::string(e2e_link_name(std::get<0>(info.param))) +
                                  std::get<1>(info.param).name;
                         });

// ---- The reset pulse as a state of the loop ----

// Offset of the n-th (from 0) occurrence of what in text, npos when fewer.
size_t nth(const std::string &text, const std::string &what, size_t n) {
  size_t at = text.find(what);
  for (; n > 0 && at != std::string::npos; --n) at = text.find(what, at + 1);
  return at;
}

class E2eResetPulse : public E2eLinkTest {};
E2E_LINKS(E2eResetPulse);

// The line is held low for half the threshold, 500 ms here, and the loop
// goes on meanwhile: a stack that connects is served at once (the radio
// gets its configuration once released), and SIGTERM ends the run after
// the pulse has been completed. Both used to wait for the pulse, a sleep.
TEST_P(E2eResetPulse, TheLoopGoesOnWhileTheLineIsHeld) {
  e2e_rig_config c = config();
  c.reset_line = true;
  c.rcpd_args = {"-M", "1:1000"};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.disconnect(0));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("in_reset") == 1; }));
  ASSERT_TRUE(rig.connect(1));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("reset_pulses") == 1; }));
  const e2e_bytes mode = e2e_hex("80 03 80 7A 01");
  EXPECT_TRUE(e2e_wait_until([&] {
    const std::vector<e2e_bytes> f = rig.radio_frames(0);
    return std::count(f.begin(), f.end(), mode) >= 2;  // once per first connection
  }));

  ASSERT_TRUE(rig.disconnect(1));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("in_reset") == 1; }));
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(rig.ctl.stat("reset_pulses"), 2);
  EXPECT_EQ(rig.ctl.stat("in_reset"), 0);

  const std::string log = rig.log();
  const size_t held = nth(log, ">rcpd_app_hold_radio", 0);
  const size_t released = nth(log, ">rcpd_app_release_radio", 0);
  ASSERT_LT(released, log.size());
  const std::string during = log.substr(held, released - held);
  EXPECT_NE(during.find("NLI 2 (" + rig.pty(1) + ") is connected"), std::string::npos) << during;
  EXPECT_NE(during.find("continue I/O"), std::string::npos) << during;
  const size_t exit = log.find("ZB_OSIF_IS_EXIT");
  EXPECT_LT(nth(log, ">rcpd_app_hold_radio", 1), exit);
  EXPECT_LT(exit, nth(log, ">rcpd_app_release_radio", 1));
  EXPECT_EQ(nth(log, ">rcpd_app_release_radio", 2), std::string::npos);
}

// ---- Power-down report ----

const e2e_bytes k_power_down = e2e_hex("80 06 0D 02");
const char k_drop_message[] = "Recv Data from NLI#0, but radio state is: 0, silently drop the data";

class E2ePowerDown : public E2eTest,
                     public ::testing::WithParamInterface<std::tuple<e2e_link, bool>> {
 protected:
  void start() {
    e2e_rig_config c;
    c.link = std::get<0>(GetParam());
    c.reset_line = std::get<1>(GetParam());
    c.nlis = {0};
    // Below level 3 the report is told from its first bytes, not decoded.
    c.trace = "2:0xffffffff";
    ASSERT_TRUE(rig.start(c));
    ASSERT_TRUE(rig.connect(0));
    ASSERT_TRUE(rig.stacks[0].wait_frame_eq(e2e_hex("80 06 8F 7A 02 00 64 00")));
  }
};

TEST_P(E2ePowerDown, ClosesTheLinkOnlyWithAResetLine) {
  const bool reset_line = std::get<1>(GetParam());
  start();
  ASSERT_TRUE(rig.ctl.ok("powerdown"));
  EXPECT_TRUE(rig.stacks[0].wait_frame_eq(k_power_down));  // routed in either case

  const e2e_bytes after = e2e_hex("81 03 44");
  ASSERT_TRUE(rig.stacks[0].send(after));
  if (!reset_line) {
    EXPECT_TRUE(rig.wait_radio_frame(0, after));
    EXPECT_EQ(e2e_count(rig.console(), E2E_LINK_CLOSED), 1u);  // the start-up probe only
    ASSERT_EQ(rig.stop(), 0);
    EXPECT_EQ(e2e_count(rig.log(), "silently drop the data"), 0u);
    return;
  }
  EXPECT_TRUE(rig.wait_console(E2E_LINK_CLOSED, 2));
  EXPECT_TRUE(rig.wait_console(E2E_DROPPED));
  rig.stacks[0].drain(SETTLE);
  EXPECT_FALSE(rig.wait_radio_frame(0, after, e2e_ms(0)));

  // Once every stack has left, the next one opens the link again.
  ASSERT_TRUE(rig.disconnect(0));
  ASSERT_TRUE(rig.connect(0));
  const e2e_bytes again = e2e_hex("81 03 45");
  ASSERT_TRUE(rig.stacks[0].send(again));
  EXPECT_TRUE(rig.wait_radio_frame(0, again));

  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(e2e_count(rig.log(), ">rcpd_app_combined_device_event 0"), 1u);
  EXPECT_EQ(e2e_count(rig.log(), k_drop_message), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2ePowerDown,
                         ::testing::Combine(::testing::Values(e2e_link::uart, e2e_link::spi),
                                            ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(e2e_link_name(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "WithResetLine" : "NoResetLine");
                         });

// A frame the radio keeps refusing is still pending on SPI when the report
// closes the link: the loop must neither touch the closed spidev descriptor
// nor spin on the pending frame.
TEST_F(E2eTest, SpiPowerDownWithAFramePending) {
  e2e_rig_config c;
  c.link = e2e_link::spi;
  c.reset_line = true;
  c.nlis = {0};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.stacks[0].wait_frame_eq(e2e_hex("80 06 8F 7A 02 00 64 00")));

  ASSERT_TRUE(rig.ctl.ok("inject accept 1 100000000"));
  const long long refused = rig.ctl.stat("spi_host_refused");
  ASSERT_TRUE(rig.stacks[0].send(e2e_hex("81 03 01 02 03 04")));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("spi_host_refused") > refused; }));
  ASSERT_TRUE(rig.ctl.ok("powerdown"));
  EXPECT_TRUE(rig.stacks[0].wait_frame_eq(k_power_down));
  ASSERT_TRUE(rig.wait_console(E2E_LINK_CLOSED, 2));

  ASSERT_TRUE(rig.stacks[0].send(e2e_hex("81 03 46")));
  EXPECT_TRUE(rig.wait_console(E2E_DROPPED));
  rig.stacks[0].drain(SETTLE);
  EXPECT_TRUE(rig.rcpd.running());
  ASSERT_EQ(rig.stop(), 0);
  EXPECT_EQ(e2e_count(rig.log(), "do_spi_transfer error"), 0u);
}

// ---- Keep-alive supervision ----

const e2e_bytes k_keepalive = e2e_hex("B0 81 78");

size_t keepalives_sent(e2e_rig &rig) {
  const std::vector<e2e_bytes> frames = rig.radio_frames(3);
  return size_t(std::count(frames.begin(), frames.end(), k_keepalive));
}

class E2eKeepalive : public E2eLinkTest {};
E2E_LINKS(E2eKeepalive);

TEST_P(E2eKeepalive, MissesResetTheRadioOnlyAfterItAnswered) {
  e2e_rig_config c = config();
  c.reset_line = true;
  c.rcpd_args = {"-k", "2"};
  ASSERT_TRUE(rig.start_emu(c));
  ASSERT_TRUE(rig.ctl.ok("keepalive off"));
  ASSERT_TRUE(rig.launch_rcpd(rig.rcpd_argv()));
  ASSERT_TRUE(rig.wait_console(E2E_LINK_CLOSED));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));

  // A radio that never answered is not reset, however many periods pass.
  ASSERT_TRUE(e2e_wait_until([&] { return keepalives_sent(rig) >= 4; }));
  EXPECT_EQ(rig.ctl.stat("reset_pulses"), 0);

  // Once it has answered, two missed periods reset it, and it is configured
  // again for the stacks that are still there.
  ASSERT_TRUE(rig.ctl.ok("keepalive on"));
  ASSERT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("keepalives") >= 1; }));
  ASSERT_TRUE(rig.ctl.ok("keepalive off"));
  EXPECT_TRUE(e2e_wait_until([&] { return rig.ctl.stat("reset_pulses") >= 1; }));
  ASSERT_TRUE(rig.ctl.ok("keepalive on"));
  EXPECT_EQ(rig.ctl.stat("in_reset"), 0);
  const e2e_bytes mode = e2e_hex("80 03 80 7A 00");
  EXPECT_TRUE(e2e_wait_until([&] {
    const std::vector<e2e_bytes> f = rig.radio_frames(0);
    return std::count(f.begin(), f.end(), mode) >= 2;
  }));

  ASSERT_EQ(rig.stop(), 0);
  const std::string log = rig.log();
  EXPECT_EQ(e2e_count(log, "keep-alive supervision inactive"), 1u);
  EXPECT_GE(e2e_count(log, "radio missed 2 keep-alives, resetting it"), 1u);
  EXPECT_EQ(e2e_count(log, "radio missed 2 keep-alives, resetting it"),
            e2e_count(log, "<rcpd_app_reset_radio 0"));
}

TEST_P(E2eKeepalive, NoneSentWithK0) {
  e2e_rig_config c = config();
  c.rcpd_args = {"-k", "0"};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  ASSERT_TRUE(rig.connect(1));
  const e2e_bytes frame = e2e_hex("81 03 01");
  ASSERT_TRUE(rig.stacks[0].send(frame));
  ASSERT_TRUE(rig.wait_radio_frame(0, frame));
  rig.stacks[0].drain(e2e_ms(1500));  // more than a keep-alive period
  EXPECT_TRUE(rig.radio_frames(3).empty());
}

// ---- UART speed and flow control ----

struct uart_line_case {
  const char *name;
  std::vector<std::string> args;
  speed_t speed;
  bool rtscts;
};

void PrintTo(const uart_line_case &c, std::ostream *os) {
  *os << c.name;
}

class E2eUartLine : public E2eTest, public ::testing::WithParamInterface<uart_line_case> {};

// The emulator's pty carries the settings that rcpd gave its slave; they
// read back the same through a second opening of the slave.
TEST_P(E2eUartLine, SettingsReachThePort) {
  const uart_line_case &lc = GetParam();
  e2e_rig_config c;
  c.nlis = {0};
  c.rcpd_args = lc.args;
  ASSERT_TRUE(rig.start(c)) << output();
  ASSERT_TRUE(rig.connect(0)) << output();
  ASSERT_TRUE(rig.wait_radio_frame(0, e2e_hex("80 03 80 7A 00")));
  const int fd = open((rig.dir / "uart").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&tio), lc.speed);
  EXPECT_EQ(cfgetispeed(&tio), lc.speed);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, lc.rtscts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eUartLine,
    ::testing::Values(uart_line_case{"Default", {}, B115200, false},
                      uart_line_case{"Fast", {"--baud", "460800", "--flow-control"}, B460800, true},
                      uart_line_case{"FlowControlAlone", {"--flow-control"}, B115200, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A rate that is no serial speed ends the start with 255 and one line
// naming the speed and the device.
TEST_F(E2eTest, BaudThatIsNoSpeedEndsTheStart) {
  e2e_rig_config c;
  c.nlis = {0};
  c.rcpd_args = {"--baud", "12345"};
  ASSERT_TRUE(rig.start_emu(c));
  ASSERT_TRUE(rig.launch_rcpd(rig.rcpd_argv()));
  EXPECT_EQ(rig.rcpd.wait(), 255) << output();
  const std::string line =
      "rcpd: cannot set the radio's serial port to 12345 bit/s: " + (rig.dir / "uart") +
      ": Invalid argument";
  EXPECT_EQ(e2e_count(output(), line), 1u) << output();
}

}  // namespace
