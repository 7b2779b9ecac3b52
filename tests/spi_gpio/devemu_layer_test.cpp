// The emulation layer's own promises: descriptors behave as real ones
// across close-on-exec, dup and fork, and events arrive as whole records.
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/spi_gpio/devemu_fixture.h"

namespace {

using devemu_layer_test = devemu_test;

int request_event_line(int chip, uint32_t offset) {
  gpioevent_request req{};
  req.lineoffset = offset;
  req.handleflags = GPIOHANDLE_REQUEST_INPUT;
  req.eventflags = GPIOEVENT_REQUEST_BOTH_EDGES;
  return ioctl(chip, GPIO_GET_LINEEVENT_IOCTL, &req) == 0 ? req.fd : -1;
}

int level_of(int line) {
  gpiohandle_data data{};
  return ioctl(line, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) == 0 ? data.values[0] : -1;
}

TEST_F(devemu_layer_test, OpenHonoursCloexecAndPassesOtherPathsThrough) {
  const std::string node = dev_path("spidev0.0");
  const int with = open(node.c_str(), O_RDWR | O_CLOEXEC);
  const int without = open(node.c_str(), O_RDWR);
  ASSERT_GE(with, 0);
  ASSERT_GE(without, 0);
  EXPECT_TRUE(fcntl(with, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(without, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(open_count(DEVEMU_KIND_SPI), 2u);
  close(with);
  close(without);
  EXPECT_EQ(open_count(DEVEMU_KIND_SPI), 0u);
  // Not below the emulated directory, or not a device name: the real file.
  EXPECT_EQ(open("/dev/gpiochip-devemu-none", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(open((dir() + "/dev/other").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // A real descriptor under an emulated one's old number is the kernel's.
  const int real = open("/dev/null", O_RDWR | O_CLOEXEC);
  uint8_t mode = 0;
  EXPECT_EQ(ioctl(real, SPI_IOC_RD_MODE, &mode), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(real);
}

// A dup'ed copy answers like the original; the line stays held until the
// last copy is closed, as with the kernel's line descriptors.
TEST_F(devemu_layer_test, DupKeepsLineUntilLastCopyCloses) {
  const int chip = open(dev_path("gpiochip0").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(chip, 0);
  const int line = request_event_line(chip, 6);
  close(chip);
  ASSERT_GE(line, 0);
  const int copy = dup(line);
  const int high = fcntl(line, F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(copy, 0);
  ASSERT_GE(high, 100);
  close(line);
  EXPECT_EQ(level_of(copy), 1);
  EXPECT_EQ(level_of(high), 1);
  EXPECT_EQ(devemu_peer_line_held(peer_, "gpiochip0", 6), 1);
  close(copy);
  close(high);
  EXPECT_EQ(devemu_peer_line_held(peer_, "gpiochip0", 6), 0);
}

// A forked child uses the descriptors it inherited; event reads return
// one whole 16-byte record even when more fit the buffer.
TEST_F(devemu_layer_test, ForkedChildReadsInheritedLine) {
  const int chip = open(dev_path("gpiochip0").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(chip, 0);
  const int line = request_event_line(chip, 2);
  close(chip);
  ASSERT_GE(line, 0);
  ASSERT_EQ(level_of(line), 1);  // the parent's query connection exists now
  ASSERT_EQ(devemu_peer_set_input(peer_, "gpiochip0", 2, 0), 0);
  ASSERT_EQ(devemu_peer_set_input(peer_, "gpiochip0", 2, 1), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gpioevent_data ev[4];
    const ssize_t n = read(line, ev, sizeof(ev));
    const bool ok = n == 16 && ev[0].id == GPIOEVENT_EVENT_FALLING_EDGE && level_of(line) == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  gpioevent_data ev{};
  EXPECT_EQ(read(line, &ev, sizeof(ev)), 16);
  EXPECT_EQ(ev.id, uint32_t(GPIOEVENT_EVENT_RISING_EDGE));
  EXPECT_EQ(level_of(line), 1);
  close(line);
}

}  // namespace
