/*
 * Turns an option text or an explicit path and line number into a requested GPIO line, then reads,
 * drives and releases it through one descriptor. The option is split first, the record is filled
 * and the device opened, and the request for the line then swaps the chip's descriptor in gpio->fd
 * for the line's own. Later calls act on that descriptor, so setup has to succeed before them and
 * zb_gpio_deinit ends its use. Failed opens and requests also leave a note for the operator.
 */
#include "osif/zb_gpio_dev.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "zb_gpio_dev";

// The edge value goes unconverted into the kernel request's eventflags, so these constants must
// stay equal to the kernel's bits.
static_assert(ZB_GPIO_EDGE_RISING == GPIOEVENT_REQUEST_RISING_EDGE);
static_assert(ZB_GPIO_EDGE_FALLING == GPIOEVENT_REQUEST_FALLING_EDGE);
// zb_gpio_read_event takes a read of exactly this size as one whole event.
static_assert(sizeof(gpioevent_data) == 16);

// Matched anywhere in the path, so "/dev/gpiochip2" counts as a chip.
static constexpr char GPIO_CHIP_MARK[] = "/dev/gpio";

// The offset of 256 keeps errno values apart from this module's small codes such as -11 and -23:
// ENOENT (2) becomes -258. osif_fail_errno reverses it.
static int32_t gpio_errno_code(int err) {
  return -(256 + err);
}

// Leading decimal digits of text, modulo 256; false when there are none.
static bool gpio_parse_line(const char *text, uint8_t *line) {
  if (*text < '0' || *text > '9') return false;
  unsigned value = 0;
  // Reducing at every digit keeps value below 256, so no digit string can overflow it: "261" goes
  // 2, 26, 261 % 256 = 5.
  for (; *text >= '0' && *text <= '9'; ++text) value = (value * 10 + unsigned(*text - '0')) % 256;
  *line = uint8_t(value);
  return true;
}

// Splits "<line>:<path>"; prints the reason and returns -11 when it does
// not parse. *path points into option.
static int32_t gpio_parse_option(const char *option, uint8_t *line, const char **path) {
  if (!gpio_parse_line(option, line)) {
    osif_fail_note("invalid GPIO line option", option, 0, "give <line>:<GPIO device>");
    (void)printf("Failed to parse reset line num parameter '%s'\n", option);
    (void)fflush(stdout);
    return -11;
  }
  const char *colon = strchr(option, ':');
  if (colon == nullptr) {
    osif_fail_note("invalid GPIO line option", option, 0, "give <line>:<GPIO device>");
    (void)printf("Failed to find colon in parameter '%s'\n", option);
    (void)fflush(stdout);
    return -11;
  }
  *path = colon + 1;
  return 0;
}

// On a parse failure the record is left unfilled, since zb_gpio_init is not reached.
int32_t zb_gpio_in_init(zb_gpio_line *gpio, const char *option, uint32_t edge) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_in_init option: %s edge: %u", option, unsigned(edge));
  uint8_t line = 0;
  const char *path = nullptr;
  int32_t ret = gpio_parse_option(option, &line, &path);
  if (ret == 0) ret = zb_gpio_init(gpio, path, line, ZB_GPIO_DIR_IN, edge);
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_in_init %d", int(ret));
  return ret;
}

int32_t zb_gpio_out_init(zb_gpio_line *gpio, const char *option) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_out_init option: %s", option);
  uint8_t line = 0;
  const char *path = nullptr;
  int32_t ret = gpio_parse_option(option, &line, &path);
  if (ret == 0) ret = zb_gpio_init(gpio, path, line, ZB_GPIO_DIR_OUT, ZB_GPIO_EDGE_NONE);
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_out_init %d", int(ret));
  return ret;
}

// Sets fd to -1 before the open, so a record whose open fails never shows an earlier descriptor.
static void gpio_fill(zb_gpio_line *gpio, const char *path, uint8_t line, uint32_t direction,
                      uint32_t edge) {
  (void)snprintf(gpio->path, sizeof(gpio->path), "%s", path);
  gpio->line = line;
  gpio->fd = -1;
  gpio->direction = direction;
  gpio->edge = edge;
}

// Closes the chip after a refused request, keeping the request's errno.
static void gpio_close_chip(zb_gpio_line *gpio) {
  const int err = errno;
  close(gpio->fd);
  gpio->fd = -1;
  errno = err;
}

int32_t zb_gpio_init(zb_gpio_line *gpio, const char *path, uint8_t line, uint32_t direction,
                     uint32_t edge) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_init path: %s line: %u direction: %u edge: %u",
             path != nullptr ? path : "(null)", unsigned(line), unsigned(direction),
             unsigned(edge));
  int32_t ret = 0;
  // Tested before gpio_fill, which would format the null path; the record keeps its earlier
  // contents.
  if (!HTRACE_ASSERT(path != nullptr)) {
    ret = -23;
  } else {
    gpio_fill(gpio, path, line, direction, edge);
    gpio->fd = open(path, O_RDWR | O_CLOEXEC);
    if (gpio->fd < 0) {
      // Saved at once, because the note and trace calls below may change errno.
      const int err = errno;
      osif_fail_note("cannot open the GPIO device", path, err, nullptr);
      HTRACE_ERR("failed to open gpio: %s, errno: %d", path, err);
      gpio->fd = -1;
      ret = gpio_errno_code(err);
    } else if (strstr(path, GPIO_CHIP_MARK) != nullptr) {
      ret = zb_gpio_setup(gpio);
      if (ret != 0) gpio_close_chip(gpio);
    }
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_init %d", int(ret));
  return ret;
}

static constexpr char GPIO_LINE_HINT[] = "check the line number and that no other program holds it";

// Swaps the chip descriptor for an event descriptor. On refusal gpio->fd is still the open chip,
// which zb_gpio_init closes.
static int32_t gpio_request_input(zb_gpio_line *gpio) {
  gpioevent_request req{};
  req.lineoffset = gpio->line;
  req.handleflags = GPIOHANDLE_REQUEST_INPUT;
  req.eventflags = gpio->edge;
  (void)snprintf(req.consumer_label, sizeof(req.consumer_label), "RCPD_INT%u",
                 unsigned(gpio->line));
  if (ioctl(gpio->fd, GPIO_GET_LINEEVENT_IOCTL, &req) == -1) {
    osif_fail_note("cannot request the GPIO input line", gpio->path, errno, GPIO_LINE_HINT);
    HTRACE_ERR("failed to configure gpio_in: %s:%d, errno: %d", gpio->path, int(gpio->line), errno);
    // Callers get this one errno whatever the kernel's reason was; the reason itself goes into the
    // note.
    errno = EINVAL;
    return 1;
  }
  // The kernel keeps the line requested through req.fd alone, so the chip can be closed now. Doing
  // it before the request succeeded would leave gpio_request_input's failure path with a dead
  // descriptor.
  close(gpio->fd);
  gpio->fd = req.fd;
  return 0;
}

// Same descriptor swap as for an input, but through a handle request, which can cover several
// lines; here it holds one, so its value is always at index 0.
static int32_t gpio_request_output(zb_gpio_line *gpio) {
  gpiohandle_request req{};
  req.lines = 1;
  req.lineoffsets[0] = gpio->line;
  req.flags = GPIOHANDLE_REQUEST_OUTPUT;
  // Applied as part of the request, so the line does not go low between the request and the first
  // zb_gpio_on_off, which would assert a chip select or reset the radio.
  req.default_values[0] = 1;
  (void)snprintf(req.consumer_label, sizeof(req.consumer_label), "RCPD_RESET%u",
                 unsigned(gpio->line));
  if (ioctl(gpio->fd, GPIO_GET_LINEHANDLE_IOCTL, &req) == -1) {
    osif_fail_note("cannot request the GPIO output line", gpio->path, errno, GPIO_LINE_HINT);
    HTRACE_ERR("failed to configure gpio_out: %s:%d, errno: %d", gpio->path, int(gpio->line),
               errno);
    errno = EINVAL;
    return 1;
  }
  close(gpio->fd);
  gpio->fd = req.fd;
  return 0;
}

int32_t zb_gpio_setup(zb_gpio_line *gpio) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_setup %s:%u", gpio->path, unsigned(gpio->line));
  // Stays -1 only for an unknown direction; both request functions return 0 or 1.
  int32_t ret = -1;
  if (gpio->direction == ZB_GPIO_DIR_IN) {
    ret = gpio_request_input(gpio);
  } else if (gpio->direction == ZB_GPIO_DIR_OUT) {
    ret = gpio_request_output(gpio);
  } else {
    errno = EINVAL;
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_setup %d", int(ret));
  return ret;
}

int32_t zb_gpio_on_off(zb_gpio_line *gpio, uint8_t state) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_on_off %s:%u state: %u", gpio->path, unsigned(gpio->line),
             unsigned(state));
  (void)HTRACE_ASSERT(gpio->fd != 0);
  // Zeroed because the kernel structure has room for 64 values, while the handle covers only the
  // first.
  gpiohandle_data data{};
  data.values[0] = state;
  int32_t ret = 0;
  if (ioctl(gpio->fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) == -1) {
    const int err = errno;
    HTRACE_ERR("Failed to set value gpio path %s errno: %d", gpio->path, err);
    ret = gpio_errno_code(err);
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_on_off %d", int(ret));
  return ret;
}

int32_t zb_gpio_get_value(zb_gpio_line *gpio) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_get_value %s:%u", gpio->path, unsigned(gpio->line));
  (void)HTRACE_ASSERT(gpio->fd != 0);
  gpiohandle_data data{};
  int32_t ret = 0;
  // The kernel answers this on an event descriptor as well as on a handle, so an input's level can
  // be read without consuming a pending edge.
  if (ioctl(gpio->fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) == -1) {
    const int err = errno;
    HTRACE_ERR("Failed to get value gpio path %s errno: %d", gpio->path, err);
    ret = gpio_errno_code(err);
  } else {
    // Levels are 0 or 1 and errors are -257 or lower, so the sign tells callers which one they
    // got.
    ret = data.values[0];
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_get_value %d", int(ret));
  return ret;
}

int32_t zb_gpio_read_event(zb_gpio_line *gpio) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_read_event %s:%u", gpio->path, unsigned(gpio->line));
  (void)HTRACE_ASSERT(gpio->fd != 0);
  int32_t ret = 0;
  // An output's handle carries no events, so the call returns 0 without touching the descriptor.
  if (gpio->direction == ZB_GPIO_DIR_IN) {
    gpioevent_data event;
    const ssize_t n = read(gpio->fd, &event, sizeof(event));
    // Tested before the cast to size_t, where -1 would turn into a huge length and be reported as
    // a short read.
    if (n < 0) {
      const int err = errno;
      HTRACE_ERR("Failed to read event gpio path %s errno: %d", gpio->path, err);
      ret = gpio_errno_code(err);
    } else if (size_t(n) != sizeof(event)) {
      HTRACE_ERR("Short event read gpio path %s: %d", gpio->path, int(n));
      ret = -5;
    }
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_read_event %d", int(ret));
  return ret;
}

void zb_gpio_deinit(zb_gpio_line *gpio) {
  HTRACE_MSG(HTRACE_COMMON, 1, ">zb_gpio_deinit %s:%u fd: %d", gpio->path, unsigned(gpio->line),
             int(gpio->fd));
  // Together with the -1 below this stops a second call from closing a descriptor number that has
  // since been given to another file.
  if (gpio->fd >= 0) {
    close(gpio->fd);
    gpio->fd = -1;
  }
  HTRACE_MSG(HTRACE_COMMON, 1, "<zb_gpio_deinit");
}
