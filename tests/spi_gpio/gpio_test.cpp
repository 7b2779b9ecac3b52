// GPIO line options, requests, levels and edge events, on an emulated chip.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "osif/zb_gpio_dev.h"
#include "tests/spi_gpio/devemu_fixture.h"

namespace {

using gpio_test = devemu_test;

// True when fd becomes readable within timeout_ms (a failure guard only).
bool readable(int fd, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

bool fd_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

struct parse_case {
  const char *name;
  const char *option;
  const char *message;
};

const parse_case PARSE_FAILURES[] = {
    {"no_number", "x5:/dev/gpiochip2",
     "Failed to parse reset line num parameter 'x5:/dev/gpiochip2'\n"},
    {"empty", "", "Failed to parse reset line num parameter ''\n"},
    {"no_colon", "5/dev/gpiochip2", "Failed to find colon in parameter '5/dev/gpiochip2'\n"},
};

TEST_F(gpio_test, UnparsableOptionsPrintAndReturnMinus11) {
  for (const parse_case &c : PARSE_FAILURES) {
    SCOPED_TRACE(c.name);
    zb_gpio_line in{}, out{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(zb_gpio_in_init(&in, c.option, ZB_GPIO_EDGE_FALLING), -11);
    EXPECT_EQ(zb_gpio_out_init(&out, c.option), -11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.message) + c.message);
  }
  EXPECT_EQ(open_count(DEVEMU_KIND_CHIP), 0u);
}

// The option's number is taken modulo 256; the chip is closed once the
// line is requested and the record holds the line's own descriptor.
TEST_F(gpio_test, RequestsCarryLineAndLabel) {
  const std::string chip = dev_path("gpiochip2");
  zb_gpio_line in{}, out{};
  ASSERT_EQ(zb_gpio_in_init(&in, ("261:" + chip).c_str(), ZB_GPIO_EDGE_FALLING), 0);
  ASSERT_EQ(zb_gpio_out_init(&out, ("7:" + chip).c_str()), 0);
  EXPECT_EQ(in.line, 5);
  EXPECT_EQ(std::string(in.path), chip);
  EXPECT_EQ(in.direction, ZB_GPIO_DIR_IN);
  EXPECT_EQ(in.edge, ZB_GPIO_EDGE_FALLING);
  EXPECT_EQ(out.direction, ZB_GPIO_DIR_OUT);
  EXPECT_TRUE(fcntl(in.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(open_count(DEVEMU_KIND_CHIP), 0u);
  EXPECT_EQ(open_count(DEVEMU_KIND_EVENT), 1u);
  EXPECT_EQ(open_count(DEVEMU_KIND_HANDLE), 1u);

  const std::vector<seen_line> ev = line_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].what, DEVEMU_LINE_REQUESTED);
  EXPECT_EQ(ev[0].offset, 5u);
  EXPECT_EQ(ev[0].label, "RCPD_INT5");
  EXPECT_FALSE(ev[0].is_output);
  EXPECT_EQ(ev[1].offset, 7u);
  EXPECT_EQ(ev[1].label, "RCPD_RESET7");
  EXPECT_TRUE(ev[1].is_output);

  EXPECT_EQ(zb_gpio_get_value(&out), 1) << "an output reads high before any write";
  EXPECT_EQ(devemu_peer_get_level(peer_, chip.c_str(), 7), 1);
  EXPECT_EQ(zb_gpio_on_off(&out, 0), 0);
  EXPECT_EQ(devemu_peer_get_level(peer_, chip.c_str(), 7), 0);
  EXPECT_EQ(zb_gpio_get_value(&out), 0);
  EXPECT_EQ(zb_gpio_on_off(&in, 0), -256 - EINVAL) << "an input cannot be driven";
  zb_gpio_deinit(&in);
  zb_gpio_deinit(&out);
}

// A path without "/dev/gpio" is a plain file: opened, nothing requested,
// and the record keeps at most 127 characters of the path.
TEST_F(gpio_test, PlainFileIsOpenedWithoutRequest) {
  const std::string file = dir() + "/" + std::string(150, 'p');
  std::ofstream(file) << "x";
  zb_gpio_line out{};
  ASSERT_EQ(zb_gpio_out_init(&out, ("3:" + file).c_str()), 0);
  struct stat st;
  ASSERT_EQ(fstat(out.fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(std::string(out.path), file.substr(0, 127));
  EXPECT_EQ(zb_gpio_get_value(&out), -256 - ENOTTY);
  EXPECT_EQ(zb_gpio_on_off(&out, 1), -256 - ENOTTY);
  zb_gpio_deinit(&out);

  zb_gpio_line missing{};
  EXPECT_EQ(zb_gpio_out_init(&missing, ("3:" + dir() + "/none").c_str()), -256 - ENOENT);
  EXPECT_EQ(missing.fd, -1);
}

// A refused request returns 1 with errno EINVAL whatever the kernel said,
// and leaves neither the chip nor a line open.
TEST_F(gpio_test, RefusedRequestReturnsOne) {
  const std::string chip = dev_path("gpiochip0");
  zb_gpio_line holder{};
  ASSERT_EQ(zb_gpio_out_init(&holder, ("4:" + chip).c_str()), 0);
  devemu_peer_refuse_line(peer_, "gpiochip0", 9, EIO);
  const struct {
    const char *name;
    const char *option_line;
    bool input;
  } cases[] = {{"busy_output", "4:", false},
               {"busy_input", "4:", true},
               {"refused", "9:", true},
               {"offset_beyond_chip", "200:", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zb_gpio_line g{};
    const std::string option = c.option_line + chip;
    errno = 0;
    const int32_t r = c.input ? zb_gpio_in_init(&g, option.c_str(), ZB_GPIO_EDGE_FALLING)
                              : zb_gpio_out_init(&g, option.c_str());
    EXPECT_EQ(r, 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(g.fd, -1);
  }
  EXPECT_EQ(open_count(DEVEMU_KIND_CHIP), 0u);
  zb_gpio_line odd{};
  EXPECT_EQ(zb_gpio_init(&odd, chip.c_str(), 5, 7, 0), -1) << "unknown direction";
  EXPECT_EQ(odd.fd, -1);
  zb_gpio_deinit(&holder);
}

TEST_F(gpio_test, DeinitTwiceClosesOnce) {
  zb_gpio_line out{};
  ASSERT_EQ(zb_gpio_out_init(&out, ("2:" + dev_path("gpiochip0")).c_str()), 0);
  const int line_fd = out.fd;
  zb_gpio_deinit(&out);
  EXPECT_EQ(out.fd, -1);
  EXPECT_FALSE(fd_open(line_fd));
  EXPECT_EQ(devemu_peer_line_held(peer_, "gpiochip0", 2), 0);
  const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);  // likely the same number
  zb_gpio_deinit(&out);
  EXPECT_TRUE(fd_open(other));
  close(other);
}

struct edge_case {
  const char *name;
  uint32_t edge;
  int events_on_fall;
  int events_on_rise;
};

const edge_case EDGE_CASES[] = {
    {"falling", ZB_GPIO_EDGE_FALLING, 1, 0},
    {"rising", ZB_GPIO_EDGE_RISING, 0, 1},
    {"both", ZB_GPIO_EDGE_BOTH, 1, 1},
};

int drain_events(zb_gpio_line *g) {
  int n = 0;
  // Events are queued before devemu_peer_set_input returns: no waiting.
  while (readable(g->fd, 0)) {
    EXPECT_EQ(zb_gpio_read_event(g), 0);
    ++n;
  }
  return n;
}

// Edges wake select on the event descriptor; each zb_gpio_read_event
// consumes exactly one, and the level follows the line.
TEST_F(gpio_test, EdgeEventsWakeSelect) {
  const std::string chip = dev_path("gpiochip1");
  for (const edge_case &c : EDGE_CASES) {
    SCOPED_TRACE(c.name);
    zb_gpio_line in{};
    ASSERT_EQ(zb_gpio_in_init(&in, ("3:" + chip).c_str(), c.edge), 0);
    EXPECT_FALSE(readable(in.fd, 0));
    EXPECT_EQ(zb_gpio_get_value(&in), 1);

    ASSERT_EQ(devemu_peer_set_input(peer_, chip.c_str(), 3, 0), 0);
    EXPECT_EQ(drain_events(&in), c.events_on_fall);
    EXPECT_EQ(zb_gpio_get_value(&in), 0);

    ASSERT_EQ(devemu_peer_set_input(peer_, chip.c_str(), 3, 1), 0);
    EXPECT_EQ(drain_events(&in), c.events_on_rise);
    EXPECT_EQ(zb_gpio_get_value(&in), 1);
    zb_gpio_deinit(&in);
  }
}

TEST_F(gpio_test, ReadEventOnOutputReadsNothing) {
  zb_gpio_line out{};
  ASSERT_EQ(zb_gpio_out_init(&out, ("1:" + dev_path("gpiochip0")).c_str()), 0);
  // Non-blocking, so that a read would fail instead of hanging the test.
  ASSERT_EQ(fcntl(out.fd, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(zb_gpio_read_event(&out), 0);
  zb_gpio_deinit(&out);
}

}  // namespace
