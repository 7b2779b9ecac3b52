// The emulator on the SPI bus of the device emulation layer: the test is
// the host, with the raw spidev and GPIO ioctls (this program runs with the
// layer preloaded), and checks each reply and each fault on the wire.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu_frames.h"
#include "emu_harness.h"
#include "emu_hex.h"
#include "tools/devemu/devemu_proto.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kIntLine = 25;
constexpr uint32_t kResetLine = 24;
constexpr uint32_t kCsLine = 23;
constexpr uint32_t kSpeed = 1000000;

bool layer_preloaded() {
  return dlsym(RTLD_DEFAULT, "rcpd_devemu_layer") != nullptr;
}

// What a host clocks out: header, payload, 0xFF up to body + 21 bytes.
bytes host_bytes(uint8_t flag, uint16_t accept, const bytes &payload, size_t body) {
  bytes b(body + 21, 0xFF);
  b[0] = flag;
  b[1] = static_cast<uint8_t>(accept);
  b[2] = static_cast<uint8_t>(accept >> 8);
  b[3] = static_cast<uint8_t>(payload.size());
  b[4] = static_cast<uint8_t>(payload.size() >> 8);
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

// The test's side of the board: the spidev node and the three lines.
struct host_board {
  int spi = -1;
  int irq = -1;    // event descriptor of the interrupt line
  int reset = -1;  // handle of the reset line
  int cs = -1;     // handle of the chip-select line, when requested

  ~host_board() {
    for (int fd : {spi, irq, reset, cs}) {
      if (fd >= 0) close(fd);
    }
  }

  static int request_output(int chip, uint32_t line) {
    gpiohandle_request req = {};
    req.lineoffsets[0] = line;
    req.flags = GPIOHANDLE_REQUEST_OUTPUT;
    req.default_values[0] = 1;
    req.lines = 1;
    std::strcpy(req.consumer_label, "TEST_OUT");
    return ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) == 0 ? req.fd : -1;
  }

  bool open(const std::string &root, bool with_cs) {
    spi = ::open((root + "/dev/spidev0.0").c_str(), O_RDWR | O_CLOEXEC);
    int chip = ::open((root + "/dev/gpiochip0").c_str(), O_RDWR | O_CLOEXEC);
    if (spi < 0 || chip < 0) return false;
    gpioevent_request ev = {};
    ev.lineoffset = kIntLine;
    ev.handleflags = GPIOHANDLE_REQUEST_INPUT;
    ev.eventflags = GPIOEVENT_REQUEST_FALLING_EDGE;
    std::strcpy(ev.consumer_label, "TEST_INT");
    if (ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &ev) == 0) irq = ev.fd;
    reset = request_output(chip, kResetLine);
    if (with_cs) cs = request_output(chip, kCsLine);
    close(chip);
    return irq >= 0 && reset >= 0 && (!with_cs || cs >= 0);
  }

  int int_level() const {
    gpiohandle_data d = {};
    return ioctl(irq, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d) == 0 ? d.values[0] : -1;
  }

  static bool drive(int fd, int level) {
    gpiohandle_data d = {};
    d.values[0] = static_cast<uint8_t>(level);
    return ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &d) == 0;
  }

  // Waits for a falling edge of the interrupt line and consumes it.
  bool wait_int_edge() const {
    pollfd p = {irq, POLLIN, 0};
    if (poll(&p, 1, EMU_TEST_TIMEOUT_MS) != 1) return false;
    gpioevent_data e;
    return read(irq, &e, sizeof e) == sizeof e;
  }

  // One exchange; delay_us > 0 sends the two-record message of a host that
  // waits after chip select.
  bytes exchange(const bytes &tx, uint16_t delay_us = 0) const {
    bytes rx(tx.size(), 0);
    spi_ioc_transfer t[2] = {};
    t[0].speed_hz = t[1].speed_hz = kSpeed;
    t[0].bits_per_word = t[1].bits_per_word = 8;
    t[0].delay_usecs = delay_us;
    spi_ioc_transfer &data = delay_us ? t[1] : t[0];
    data.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    data.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
    data.len = static_cast<uint32_t>(tx.size());
    int r = delay_us ? ioctl(spi, SPI_IOC_MESSAGE(2), t) : ioctl(spi, SPI_IOC_MESSAGE(1), t);
    if (r < 0) rx.clear();
    return rx;
  }
};

class EmuSpiWire : public testing::Test {
 protected:
  emu_test_dir dir;
  emu_process emu;
  emu_ctl ctl;
  host_board host;

  void SetUp() override {
    if (!layer_preloaded()) GTEST_SKIP() << "needs the device emulation layer in LD_PRELOAD";
    start({}, false);
  }

  void start(const std::vector<std::string> &extra, bool with_cs) {
    ASSERT_FALSE(dir.path.empty());
    std::string sock = dir.file("devemu.sock");
    std::vector<std::string> args = {"-s",
                                     "-d",
                                     sock,
                                     "-c",
                                     dir.file("ctl"),
                                     "-I",
                                     "gpiochip0:" + std::to_string(kIntLine),
                                     "-R",
                                     "gpiochip0:" + std::to_string(kResetLine)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(emu.start(args)) << emu.out;
    ASSERT_TRUE(ctl.connect(dir.file("ctl")));
    setenv(DEVEMU_SOCK_ENV, sock.c_str(), 1);
    setenv(DEVEMU_ROOT_ENV, dir.path.c_str(), 1);
    ASSERT_TRUE(host.open(dir.path, with_cs));
  }

  // Takes the boot indication the radio queued at power-up: the first reply
  // announces it with the reset bit, the second, long enough, carries it.
  void take_boot() {
    bytes rx = host.exchange(host_bytes(0x82, 48, {}, 48));
    ASSERT_EQ(bytes(rx.begin(), rx.begin() + 5), (bytes{0x82, 0x00, 0x08, EMU_BOOT_LEN, 0x00}));
    rx = host.exchange(host_bytes(0x02, EMU_BOOT_LEN, {}, EMU_BOOT_LEN));
    ASSERT_EQ(bytes(rx.begin(), rx.begin() + 5), (bytes{0x02, 0x00, 0x08, EMU_BOOT_LEN, 0x00}));
    EXPECT_EQ(rx[5], 0xA0);
    EXPECT_EQ(rx[7], 0x72);
  }

  size_t received() {
    std::string last = ctl.status("received");
    return last.rfind("ok ", 0) == 0 ? std::stoul(last.substr(3)) : ~size_t{0};
  }
};

TEST_F(EmuSpiWire, PowerUpRaisesInterruptUntilBootIsTaken) {
  EXPECT_EQ(host.int_level(), 0);
  take_boot();
  EXPECT_EQ(host.int_level(), 1);
  // A frame queued later is a new falling edge.
  ASSERT_EQ(ctl.status("send 0 8006AA"), "ok");
  ASSERT_TRUE(host.wait_int_edge());
  EXPECT_EQ(host.int_level(), 0);
  bytes rx = host.exchange(host_bytes(0x02, 48, {}, 48));
  EXPECT_EQ(bytes(rx.begin(), rx.begin() + 8),
            (bytes{0x02, 0x00, 0x08, 0x03, 0x00, 0x80, 0x06, 0xAA}));
  EXPECT_EQ(host.int_level(), 1);
}

TEST_F(EmuSpiWire, HostFrameRecordedWithHeaderAndAnswered) {
  take_boot();
  const bytes keepalive = {0xB0, 0x81, 0x78};
  host.exchange(host_bytes(0x02, 48, keepalive, 48), 20);
  std::vector<std::string> lines = ctl.call("received");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "frame seq=0 nli=3 len=3 data=B08178 spi=02,48,3");
  ASSERT_TRUE(host.wait_int_edge());
  bytes rx = host.exchange(host_bytes(0x02, 48, {}, 48));
  EXPECT_EQ(bytes(rx.begin() + 3, rx.begin() + 8), (bytes{0x03, 0x00, 0xB0, 0x81, 0x78}));
  lines = ctl.call("exchanges");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2],
            "xfer len=69 speed=1000000 delay=20 mode=0x0 host=02,48,3 reply=02,2048,0 at=0");
}

struct wire_case {
  const char *name;
  const char *inject;
  size_t reply_at;
  bytes header;      // five bytes at reply_at
  bool host_taken;   // the host's frame reached the radio
  bool radio_given;  // the radio's frame came with the reply
};

void PrintTo(const wire_case &c, std::ostream *os) {
  *os << c.name;
}

class EmuSpiWireFault : public EmuSpiWire, public testing::WithParamInterface<wire_case> {};

// One exchange under the fault: the radio has one 3-byte frame queued, the
// host sends one of 5 bytes (NLI 1: no answer); then one clean exchange
// delivers what is left.
TEST_P(EmuSpiWireFault, OnTheWire) {
  const wire_case &c = GetParam();
  take_boot();
  ASSERT_EQ(ctl.status("send 0 8006AA"), "ok");
  ASSERT_EQ(ctl.status(std::string("inject ") + c.inject), "ok");
  const bytes frame = {0x91, 0x03, 0x80, 0x7A, 0x01};
  bytes rx = host.exchange(host_bytes(0x02, 48, frame, 48));
  EXPECT_EQ(bytes(rx.begin() + c.reply_at, rx.begin() + c.reply_at + 5), c.header);
  for (size_t i = 0; i < c.reply_at; i++) EXPECT_EQ(rx[i], 0xFF) << "byte " << i;
  const bytes queued = {0x80, 0x06, 0xAA};
  if (c.radio_given) {
    EXPECT_EQ(bytes(rx.begin() + c.reply_at + 5, rx.begin() + c.reply_at + 8), queued);
  }
  EXPECT_EQ(received(), c.host_taken ? 1u : 0u);
  std::string stats = ctl.call("stats").at(0);
  EXPECT_EQ(emu_stat(stats, "spi_faulty"), 1);
  rx = host.exchange(host_bytes(0x02, 48, c.host_taken ? bytes{} : frame, 48));
  bytes left = {0x02, 0x00, 0x08, 0x00, 0x00};
  if (!c.radio_given) left = {0x02, 0x00, 0x08, 0x03, 0x00, 0x80, 0x06, 0xAA};
  EXPECT_EQ(bytes(rx.begin(), rx.begin() + left.size()), left);
  EXPECT_EQ(received(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EmuSpiWireFault,
    testing::Values(
        wire_case{"Late16", "late 16 1", 16, {0x02, 0x00, 0x08, 0x03, 0x00}, true, true},
        wire_case{"Busy", "busy 1", 0, {0x02, 0x00, 0x00, 0x00, 0x00}, false, false},
        wire_case{"BrokenStart", "broken start 1", 0, {0x02, 0x02, 0x00, 0x00, 0x00}, false, false},
        wire_case{
            "BrokenPattern", "broken pattern 1", 0, {0x01, 0x00, 0x08, 0x03, 0x00}, false, false},
        wire_case{
            "BrokenAccept", "broken accept 1", 0, {0x02, 0x01, 0x08, 0x03, 0x00}, false, false},
        wire_case{"BrokenData", "broken data 1", 0, {0x02, 0x00, 0x08, 0x01, 0x08}, false, false},
        wire_case{"BrokenZero", "broken zero 1", 0, {0x00, 0x00, 0x00, 0x00, 0x00}, false, false},
        wire_case{"BrokenIdle", "broken idle 1", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, false},
        wire_case{"AcceptSmall", "accept 4 1", 0, {0x02, 0x04, 0x00, 0x03, 0x00}, false, true},
        wire_case{"SlaveReset", "reset 1", 0, {0x82, 0x00, 0x08, 0x03, 0x00}, true, true},
        wire_case{"LongAnnouncement", "long 1", 0, {0x02, 0x00, 0x08, 0x41, 0x00}, true, false}),
    [](const testing::TestParamInfo<wire_case> &i) { return std::string(i.param.name); });

TEST_F(EmuSpiWire, ResetPulseRebootsTheRadio) {
  take_boot();
  ASSERT_TRUE(host_board::drive(host.reset, 0));
  ASSERT_EQ(ctl.status("send 0 8006AA"), "ok");
  EXPECT_EQ(host.int_level(), 1);
  bytes rx = host.exchange(host_bytes(0x02, 48, {0x80, 0x02, 0x01}, 48));
  EXPECT_EQ(rx, bytes(69, 0xFF));  // nobody answers while the radio is held
  ASSERT_TRUE(host_board::drive(host.reset, 1));
  ASSERT_TRUE(host.wait_int_edge());
  take_boot();  // the frame queued before the pulse was lost with the reboot
  std::string stats = ctl.call("stats").at(0);
  EXPECT_EQ(emu_stat(stats, "reset_pulses"), 1);
  EXPECT_EQ(emu_stat(stats, "boots"), 2);
  EXPECT_EQ(emu_stat(stats, "spi_deaf"), 1);
  EXPECT_EQ(emu_stat(stats, "rx_frames"), 0);
}

class EmuSpiWireCs : public EmuSpiWire {
 protected:
  void SetUp() override {
    if (!layer_preloaded()) GTEST_SKIP() << "needs the device emulation layer in LD_PRELOAD";
    start({"-C", "gpiochip0:" + std::to_string(kCsLine)}, true);
  }
};

TEST_F(EmuSpiWireCs, RadioAnswersOnlyWhileSelected) {
  EXPECT_EQ(host.exchange(host_bytes(0x82, 48, {}, 48)), bytes(69, 0xFF));
  ASSERT_TRUE(host_board::drive(host.cs, 0));
  bytes rx = host.exchange(host_bytes(0x82, 48, {}, 48));
  ASSERT_TRUE(host_board::drive(host.cs, 1));
  EXPECT_EQ(rx[0], 0x82);
  EXPECT_EQ(emu_stat(ctl.call("stats").at(0), "spi_deaf"), 1);
}

}  // namespace
