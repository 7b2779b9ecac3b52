// Single GPIO lines over the GPIO character device, ABI version 1.
//
// An option value "<line>:<GPIO chip path>" (for example "5:/dev/gpiochip2")
// becomes a requested line: an input with edge events (line event request,
// consumer "RCPD_INT<line>") or an output driven high from the request on
// (line handle request, consumer "RCPD_RESET<line>"). A path without
// "/dev/gpio" is opened as a plain file and nothing is requested.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t ZB_GPIO_PATH_SIZE = 128;
inline constexpr uint32_t ZB_GPIO_DIR_IN = 0;
inline constexpr uint32_t ZB_GPIO_DIR_OUT = 1;
// Edge selection of an input: the kernel's GPIOEVENT_REQUEST_* bits.
inline constexpr uint32_t ZB_GPIO_EDGE_NONE = 0;
inline constexpr uint32_t ZB_GPIO_EDGE_RISING = 1;
inline constexpr uint32_t ZB_GPIO_EDGE_FALLING = 2;
inline constexpr uint32_t ZB_GPIO_EDGE_BOTH = 3;

// One line, owned by its user. fd is the line's own descriptor (event or
// handle) after a successful request, the opened file for a plain path, and
// -1 after release or a failed setup.
struct zb_gpio_line {
  char path[ZB_GPIO_PATH_SIZE];  // chip path, cut to 127 characters, NUL-terminated
  uint8_t line;                  // line offset on the chip (option number modulo 256)
  int32_t fd;
  uint32_t direction;  // ZB_GPIO_DIR_IN or ZB_GPIO_DIR_OUT
  uint32_t edge;       // ZB_GPIO_EDGE_*, inputs only
};

// Parse "<line>:<path>" and request an input with the given edge events.
// Returns 0, -11 when the option does not parse (message on standard
// output), or the result of zb_gpio_init.
int32_t zb_gpio_in_init(zb_gpio_line *gpio, const char *option, uint32_t edge);
// Parse "<line>:<path>" and request an output that reads high at once.
int32_t zb_gpio_out_init(zb_gpio_line *gpio, const char *option);
// Fill the record, open the chip and request the line. Returns 0,
// -256 - errno when the open fails, -23 for a null path, or the result of
// zb_gpio_setup (the chip is then closed and fd is -1).
int32_t zb_gpio_init(zb_gpio_line *gpio, const char *path, uint8_t line, uint32_t direction,
                     uint32_t edge);
// The line request on the open chip in gpio->fd; on success the chip is
// closed and fd holds the line's descriptor. Returns 0; 1 with errno EINVAL
// when the kernel refuses; -1 with errno EINVAL for an unknown direction.
int32_t zb_gpio_setup(zb_gpio_line *gpio);
// Drive an output: 0 low (chip select asserted, radio held in reset), 1 high.
// Returns 0 or -256 - errno.
int32_t zb_gpio_on_off(zb_gpio_line *gpio, uint8_t state);
// Present level (0 or 1; the interrupt line is active low), or -256 - errno.
int32_t zb_gpio_get_value(zb_gpio_line *gpio);
// Input: read and discard one pending edge event (blocks when none is
// pending). Output: nothing. Returns 0, -256 - errno, or -5 at end of file.
int32_t zb_gpio_read_event(zb_gpio_line *gpio);
// Close the descriptor if it is open; fd becomes -1. Safe to repeat.
void zb_gpio_deinit(zb_gpio_line *gpio);
