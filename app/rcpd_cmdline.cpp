// Command line of the multiplexer: options into rcpd_config, usage text.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "trace/zb_trace.h"

[[maybe_unused]] static constexpr char HTRACE_MODULE[] = "rcpd_app";

rcpd_config g_rcpd_config;

static constexpr char OPTIONS[] = "Dhvi:o:sr:m:S:c:I:C:R:t:p:k:M:";

// Reads a number like strtol: leading blanks and a sign are accepted, the
// digits end at the first other character and the rest is ignored. Returns
// false when there is no digit at all. end, when given, gets the first
// character after the digits.
static bool read_number(const char *text, int base, long *value, const char **end = nullptr) {
  char *stop = nullptr;
  *value = strtol(text, &stop, base);
  if (end != nullptr) *end = stop;
  return stop != text;
}

static bool parse_binding(const char *arg, rcpd_config *cfg) {
  long nli = 0;
  if (!read_number(arg, 10, &nli)) {
    printf("Failed to parse nli in parameter '%s'\n", arg);
    return false;
  }
  if (nli < 0 || nli > RCPD_NLI_MAX) {
    printf("Invalid nli (%ld) in parameter '%s'\n", nli, arg);
    return false;
  }
  const char *colon = strchr(arg, ':');
  if (colon == nullptr) {
    printf("Failed to find colon in parameter '%s'\n", arg);
    return false;
  }
  // The device record keeps the path with its NUL; a path cut to fit would
  // name another file, which the pseudo-terminal's link would then replace.
  const size_t path_len = strlen(colon + 1);
  if (path_len >= RCPD_DEV_PATH_SIZE) {
    printf("PTY path is too long (%zu characters, at most %zu) in parameter '%s'\n", path_len,
           RCPD_DEV_PATH_SIZE - 1, arg);
    return false;
  }
  // The table holds one binding per NLI number; a fifth would have no room.
  if (cfg->binding_count >= RCPD_MAX_BINDINGS) {
    printf("Too many output parameters (at most %u) at parameter '%s'\n", RCPD_MAX_BINDINGS, arg);
    return false;
  }
  cfg->bindings[cfg->binding_count].nli = static_cast<uint8_t>(nli);
  cfg->bindings[cfg->binding_count].pty_path = colon + 1;
  cfg->binding_count++;
  return true;
}

static bool parse_spi_mode(const char *arg, rcpd_config *cfg) {
  long mode = 0;
  if (!read_number(arg, 10, &mode)) {
    printf("Failed to parse SPI mode '%s'\n", arg);
    return false;
  }
  if (mode < 0 || mode > 3) {
    printf("Invalid SPI mode value (%ld) must be in range [0; 3]\n", mode);
    return false;
  }
  cfg->spi_mode = static_cast<uint8_t>(mode);
  return true;
}

static bool parse_spi_speed(const char *arg, rcpd_config *cfg) {
  long speed = 0;
  if (!read_number(arg, 10, &speed)) {
    printf("Failed to parse SPI speed '%s'\n", arg);
    return false;
  }
  if (speed <= 0) {
    printf("Invalid value for SPI speed (%ld). It must be > 0\n", speed);
    return false;
  }
  cfg->spi_speed_hz = static_cast<uint32_t>(speed);
  return true;
}

static bool parse_spi_cs_delay(const char *arg, rcpd_config *cfg) {
  long delay = 0;
  if (!read_number(arg, 10, &delay)) {
    printf("Failed to parse SPI CS delay '%s'\n", arg);
    return false;
  }
  if (delay < 0) {
    printf("Invalid value for SPI CS delay (%ld). It must be => 0\n", delay);
    return false;
  }
  cfg->spi_cs_delay_us = static_cast<uint16_t>(delay);
  return true;
}

static bool parse_trace(const char *arg, rcpd_config *cfg) {
  long level = 0;
  if (!read_number(arg, 10, &level)) {
    printf("Failed to parse trace lvl parameter '%s'\n", arg);
    return false;
  }
  if (level < 0 || level > 4) {
    printf("Invalid trace lvl (%ld) in parameter '%s'\n", level, arg);
    return false;
  }
  const char *colon = strchr(arg, ':');
  if (colon == nullptr) {
    printf("Failed to find colon in parameter '%s'\n", arg);
    return false;
  }
  long mask = 0;
  if (!read_number(colon + 1, 16, &mask)) {
    printf("Failed to parse trace mask parameter '%s'\n", arg);
    return false;
  }
  cfg->trace_level = static_cast<uint32_t>(level);
  cfg->trace_mask = static_cast<uint32_t>(mask);
  cfg->trace_enabled = 1;
  return true;
}

static bool parse_keepalive(const char *arg, rcpd_config *cfg) {
  long missed = 0;
  if (!read_number(arg, 10, &missed)) {
    printf("Failed to parse keepalive interval '%s'\n", arg);
    return false;
  }
  if (missed < 0 || missed > 255) {
    printf("Invalid missed keepalive number value (%ld) must be in range [0; 255]\n", missed);
    return false;
  }
  cfg->missed_keepalive_max = static_cast<uint8_t>(missed);
  return true;
}

static uint16_t clamp_threshold(long threshold) {
  if (threshold < RCPD_SOFTRESET_THRESHOLD_MIN) return RCPD_SOFTRESET_THRESHOLD_MIN;
  if (threshold > RCPD_SOFTRESET_THRESHOLD_MAX) return RCPD_SOFTRESET_THRESHOLD_MAX;
  return static_cast<uint16_t>(threshold);
}

static bool parse_softreset(const char *arg, rcpd_config *cfg) {
  long mode = 0;
  if (!read_number(arg, 10, &mode)) {
    printf("Failed to parse soft reset mode in parameter '%s'\n", arg);
    return false;
  }
  const char *colon = strchr(arg, ':');
  if (colon == nullptr) {
    printf("Failed to find colon in parameter '%s'\n", arg);
    return false;
  }
  long threshold = 0;
  if (!read_number(colon + 1, 10, &threshold)) {
    printf("Failed to parse soft reset threshold in parameter '%s'\n", arg);
    return false;
  }
  cfg->softreset_mode = static_cast<uint8_t>(mode);
  cfg->softreset_threshold = clamp_threshold(threshold);
  return true;
}

[[noreturn]] static void print_version_and_exit() {
  printf("QUARN Version: %d.%d\n", static_cast<int>(RCPD_VERSION_MAJOR),
         static_cast<int>(RCPD_VERSION_MINOR));
  exit(0);  // flushes standard output
}

static void set_defaults(rcpd_config *cfg) {
  cfg->spi_speed_hz = RCPD_DEFAULT_SPI_SPEED_HZ;
  cfg->spi_cs_delay_us = RCPD_DEFAULT_SPI_CS_DELAY_US;
  cfg->softreset_threshold = RCPD_SOFTRESET_THRESHOLD_MIN;
  cfg->missed_keepalive_max = RCPD_DEFAULT_MISSED_KEEPALIVE_MAX;
}

// Handles one option letter that getopt returned. Returns false on the first
// failure. Unknown letters and missing arguments ('?') were already reported
// by getopt on standard error and are ignored.
static bool parse_option(int option, const char *arg, const char *program, rcpd_config *cfg) {
  switch (option) {
    case 'D':
      cfg->daemonize = 1;
      return true;
    case 'h':
      print_usage(program);
      return true;
    case 'v':
      print_version_and_exit();
    case 'i':
      cfg->input_device = arg;
      return true;
    case 'o':
      return parse_binding(arg, cfg);
    case 's':
      cfg->is_spi = 1;
      return true;
    case 'r':
      return true;
    case 'm':
      return parse_spi_mode(arg, cfg);
    case 'S':
      return parse_spi_speed(arg, cfg);
    case 'c':
      return parse_spi_cs_delay(arg, cfg);
    case 'I':
      cfg->int_gpio = arg;
      return true;
    case 'C':
      cfg->cs_gpio = arg;
      return true;
    case 'R':
      cfg->reset_gpio = arg;
      return true;
    case 't':
      return parse_trace(arg, cfg);
    case 'p':
      cfg->pcap_enabled = 1;
      cfg->pcap_file_name = arg;
      return true;
    case 'k':
      return parse_keepalive(arg, cfg);
    case 'M':
      return parse_softreset(arg, cfg);
    default:
      return true;
  }
}

bool parse_cmdline(int argc, char **argv, rcpd_config *cfg) {
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "rcpd";
  set_defaults(cfg);
  optind = 0;  // glibc: start afresh, so that the parser may run more than once
  int option;
  while ((option = getopt(argc, argv, OPTIONS)) != -1) {
    if (!parse_option(option, optarg, program, cfg)) return false;
  }
  if (cfg->binding_count == 0) {
    puts("At least one output parameter should be specified");
    return false;
  }
  if (cfg->input_device == nullptr) {
    puts("At input parameter is mandatory");
    return false;
  }
  // An SPI radio asks for service only on its interrupt line.
  if (cfg->is_spi && cfg->int_gpio == nullptr) {
    puts("SPI input device needs an interrupt line: -I <line:GPIO dev>");
    return false;
  }
  return true;
}

static constexpr char USAGE_OPTIONS[] =
    "\n"
    "  -h                      Print this message\n"
    "  -v                      Print the Muxer version itself (QUARN version) and exit\n"
    "  -t <trace descr>        Enable the trace, trace description format: lvl:mask "
    "(example: -t 2:0x0800)\n"
    "  -D                      Daemonize the process\n"
    "  -i <input device>       Specify input device to get packets\n"
    "  -o <bind description>   Specify NLI and path to PTY which should be created\n"
    "  -R <reset line path>    Path to chip Reset Line that is used to Reset the Radio\n"
    "  -p <file name>          Enable pcap sniffer and output to the given file "
    "(example: -p rcpd.pcap or -p /dev/stdout)\n"
    "  -k <missed keepalive>   Number of missed keepalive before reset\n"
    "\n"
    "SPI settings:\n"
    "  -s                    Input device is SPI\n"
    "  -m <SPI mode>         SPI mode. Allowed values: 0-3\n"
    "  -S <SPI speed>        SPI speed in hertz\n"
    "  -c <SPI CS delay>     SPI Chip Select setup delay in \u00b5s, default 20\u00b5s\n"
    "  -I <line:GPIO dev>    Line number & path to interrupt GPIO pin in /dev\n"
    "  -C <line:GPIO dev>    Line number & path to chip select GPIO pin in /dev\n"
    "\n"
    "Note: don't forget to export interrupt GPIO pin once after reboot "
    "(echo 25 > /sys/class/gpio/export)\n"
    "\n"
    "Bind description format: <NLI>:<PTY path>\n";

static constexpr const char *USAGE_TRACE[] = {
    "Trace options:",
    "\tLog Trace Levels: 1, 2, 3, 4",
    "\tLog Trace Masks:",
    "\t\tCommon subsystem:\t-\t0x0001",
    "\t\tApp subsystem:\t\t-\t0x0800",
    "\t\tTransport subsystem:\t-\t0x100000",
    "\t\tSPI subsystem:\t\t-\t0x400000",
    "\t\tUART subsystem:\t\t-\t0x800000",
    "\t\tALL subsystems:\t\t-\t0xffffffff",
};

void print_usage(const char *program) {
  printf("Usage: %s -i <input device> -o <bind description> [-o <bind description>]\n", program);
  puts(USAGE_OPTIONS);
  printf(
      "Example UART:    %s -i /dev/ttyACM0   -o 2:/dev/ttyMACSPL -o 0:/tmp/ttyOpenThread "
      "-R 4:/dev/gpiochip2\n",
      program);
  printf(
      "Example SPI:     %s -i /dev/spidev0.0 -o 2:/dev/ttyMACSPL -o 0:/dev/ttyOpenThread -s "
      "-m 1 -c 20 -I 5:/dev/gpiochip2 -R 4:/dev/gpiochip2\n",
      program);
  printf(
      "Example (Mirel): %s -i /dev/spidev32761.0 -o 1:$TMPDIR/ttyOpenThread "
      "-o 2:$TMPDIR/ttyZigbee -s -m 0 -I 6:/dev/gpiochip36 -C 4:/dev/gpiochip33 "
      "-R 4:/dev/gpiochip2\n",
      program);
  for (const char *line : USAGE_TRACE) puts(line);
}
