// Command line of the multiplexer: options into rcpd_config, usage text.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "osif/zb_osif_net.h"
#include "trace/zb_trace.h"

[[maybe_unused]] static constexpr char HTRACE_MODULE[] = "rcpd_app";

rcpd_config g_rcpd_config;

static constexpr char OPTIONS[] = "Dhvi:o:sr:m:S:c:I:C:R:t:p:k:M:";

// Values getopt_long returns for the long options that have no letter.
static constexpr int OPTION_HELP = 0x100;
static constexpr int OPTION_PID_FILE = 0x101;
static constexpr int OPTION_CAPTURE_SIZE = 0x102;
static constexpr int OPTION_CAPTURE_FILES = 0x103;
static constexpr int OPTION_BAUD = 0x104;
static constexpr int OPTION_FLOW_CONTROL = 0x105;
static constexpr int OPTION_RECONNECT = 0x106;

static constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, 'v'},
    {"pid-file", required_argument, nullptr, OPTION_PID_FILE},
    {"capture-size", required_argument, nullptr, OPTION_CAPTURE_SIZE},
    {"capture-files", required_argument, nullptr, OPTION_CAPTURE_FILES},
    {"baud", required_argument, nullptr, OPTION_BAUD},
    {"flow-control", no_argument, nullptr, OPTION_FLOW_CONTROL},
    {"reconnect", no_argument, nullptr, OPTION_RECONNECT},
    {nullptr, 0, nullptr, 0},
};

// Reads a number like strtoll: leading blanks and a sign are accepted and the
// digits end at the first other character, which end gets. Returns false
// when there is no digit at all. A number beyond long long reads as its
// limit, which the range checks refuse (or, for the soft-reset threshold,
// clamp).
static bool read_number(const char *text, int base, long long *value, const char **end) {
  char *stop = nullptr;
  *value = strtoll(text, &stop, base);
  *end = stop;
  return stop != text;
}

// Prints an option's parse failure, "<what> '<argument>'", and when digits
// were read, that other text followed them ("5x" is refused, not read as 5).
// Returns false, the parser's result for it.
static bool parse_failure(const char *what, const char *arg, bool after_digits) {
  printf("%s '%s'%s\n", what, arg, after_digits ? ": unexpected text after the number" : "");
  return false;
}

// A decimal option value within [0; max], and its messages.
struct bounded_number {
  const char *parse_failed;  // "<parse_failed> '<argument>'"
  const char *name;          // "Invalid <name> value (<n>) must be in range [0; <max>]"
  uint32_t max;
};

static constexpr bounded_number SPI_MODE = {"Failed to parse SPI mode", "SPI mode", 3};
static constexpr bounded_number MISSED_KEEPALIVES = {"Failed to parse keepalive interval",
                                                     "missed keepalive number", 255};
static constexpr bounded_number SOFTRESET_MODE = {"Failed to parse soft reset mode in parameter",
                                                  "soft reset mode", 255};
static constexpr bounded_number CAPTURE_SIZE = {"Failed to parse capture size", "capture size",
                                                UINT32_MAX};
static constexpr bounded_number CAPTURE_FILES = {"Failed to parse capture file count",
                                                 "capture file count", UINT32_MAX};
static constexpr bounded_number BAUD = {"Failed to parse baud rate", "baud rate", UINT32_MAX};

// The number at the start of arg, which must lie within the bounds; end gets
// the first character after its digits. Prints the message and returns false
// when there is no digit or the number is out of range.
static bool read_bounded(const char *arg, const bounded_number &n, uint32_t *value,
                         const char **end) {
  long long number = 0;
  if (!read_number(arg, 10, &number, end)) return parse_failure(n.parse_failed, arg, false);
  if (number < 0 || number > n.max) {
    printf("Invalid %s value (%lld) must be in range [0; %u]\n", n.name, number, n.max);
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

// An argument that is one such number and nothing else.
static bool read_whole(const char *arg, const bounded_number &n, uint32_t *value) {
  const char *end = nullptr;
  if (!read_bounded(arg, n, value, &end)) return false;
  if (*end != '\0') return parse_failure(n.parse_failed, arg, true);
  return true;
}

static bool parse_binding(const char *arg, rcpd_config *cfg) {
  static constexpr char WHAT[] = "Failed to parse nli in parameter";
  long long nli = 0;
  const char *end = nullptr;
  if (!read_number(arg, 10, &nli, &end)) return parse_failure(WHAT, arg, false);
  if (nli < 0 || nli > RCPD_NLI_MAX) {
    printf("Invalid nli (%lld) in parameter '%s'\n", nli, arg);
    return false;
  }
  const char *colon = strchr(arg, ':');
  if (colon == nullptr) {
    printf("Failed to find colon in parameter '%s'\n", arg);
    return false;
  }
  if (end != colon) return parse_failure(WHAT, arg, true);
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
  uint32_t mode = 0;
  if (!read_whole(arg, SPI_MODE, &mode)) return false;
  cfg->spi_mode = static_cast<uint8_t>(mode);
  return true;
}

static bool parse_spi_speed(const char *arg, rcpd_config *cfg) {
  static constexpr char WHAT[] = "Failed to parse SPI speed";
  long long speed = 0;
  const char *end = nullptr;
  if (!read_number(arg, 10, &speed, &end)) return parse_failure(WHAT, arg, false);
  if (speed <= 0) {
    printf("Invalid value for SPI speed (%lld). It must be > 0\n", speed);
    return false;
  }
  if (speed > UINT32_MAX) {
    printf("Invalid value for SPI speed (%lld). It must be <= %u\n", speed, UINT32_MAX);
    return false;
  }
  if (*end != '\0') return parse_failure(WHAT, arg, true);
  cfg->spi_speed_hz = static_cast<uint32_t>(speed);
  return true;
}

static bool parse_spi_cs_delay(const char *arg, rcpd_config *cfg) {
  static constexpr char WHAT[] = "Failed to parse SPI CS delay";
  long long delay = 0;
  const char *end = nullptr;
  if (!read_number(arg, 10, &delay, &end)) return parse_failure(WHAT, arg, false);
  if (delay < 0) {
    printf("Invalid value for SPI CS delay (%lld). It must be => 0\n", delay);
    return false;
  }
  if (delay > UINT16_MAX) {
    printf("Invalid value for SPI CS delay (%lld). It must be <= %u\n", delay,
           unsigned{UINT16_MAX});
    return false;
  }
  if (*end != '\0') return parse_failure(WHAT, arg, true);
  cfg->spi_cs_delay_us = static_cast<uint16_t>(delay);
  return true;
}

// The mask after the colon of -t: hexadecimal, "0x" allowed, 32 bits.
static bool parse_trace_mask(const char *arg, const char *text, uint32_t *mask) {
  static constexpr char WHAT[] = "Failed to parse trace mask parameter";
  long long number = 0;
  const char *end = nullptr;
  if (!read_number(text, 16, &number, &end)) return parse_failure(WHAT, arg, false);
  if (number < 0 || number > UINT32_MAX) {
    const unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                                    : static_cast<unsigned long long>(number);
    printf("Invalid trace mask (%s0x%llx) in parameter '%s'\n", number < 0 ? "-" : "", magnitude,
           arg);
    return false;
  }
  if (*end != '\0') return parse_failure(WHAT, arg, true);
  *mask = static_cast<uint32_t>(number);
  return true;
}

static bool parse_trace(const char *arg, rcpd_config *cfg) {
  static constexpr char WHAT[] = "Failed to parse trace lvl parameter";
  long long level = 0;
  const char *end = nullptr;
  if (!read_number(arg, 10, &level, &end)) return parse_failure(WHAT, arg, false);
  if (level < 0 || level > 4) {
    printf("Invalid trace lvl (%lld) in parameter '%s'\n", level, arg);
    return false;
  }
  const char *colon = strchr(arg, ':');
  if (colon == nullptr) {
    printf("Failed to find colon in parameter '%s'\n", arg);
    return false;
  }
  if (end != colon) return parse_failure(WHAT, arg, true);
  uint32_t mask = 0;
  if (!parse_trace_mask(arg, colon + 1, &mask)) return false;
  cfg->trace_level = static_cast<uint32_t>(level);
  cfg->trace_mask = mask;
  cfg->trace_enabled = 1;
  return true;
}

static bool parse_keepalive(const char *arg, rcpd_config *cfg) {
  uint32_t missed = 0;
  if (!read_whole(arg, MISSED_KEEPALIVES, &missed)) return false;
  cfg->missed_keepalive_max = static_cast<uint8_t>(missed);
  return true;
}

static uint16_t clamp_threshold(long long threshold) {
  if (threshold < RCPD_SOFTRESET_THRESHOLD_MIN) return RCPD_SOFTRESET_THRESHOLD_MIN;
  if (threshold > RCPD_SOFTRESET_THRESHOLD_MAX) return RCPD_SOFTRESET_THRESHOLD_MAX;
  return static_cast<uint16_t>(threshold);
}

static bool parse_softreset(const char *arg, rcpd_config *cfg) {
  static constexpr char THRESHOLD_WHAT[] = "Failed to parse soft reset threshold in parameter";
  uint32_t mode = 0;
  const char *end = nullptr;
  if (!read_bounded(arg, SOFTRESET_MODE, &mode, &end)) return false;
  const char *colon = strchr(arg, ':');
  if (colon == nullptr) {
    printf("Failed to find colon in parameter '%s'\n", arg);
    return false;
  }
  if (end != colon) return parse_failure(SOFTRESET_MODE.parse_failed, arg, true);
  long long threshold = 0;
  if (!read_number(colon + 1, 10, &threshold, &end)) {
    return parse_failure(THRESHOLD_WHAT, arg, false);
  }
  if (*end != '\0') return parse_failure(THRESHOLD_WHAT, arg, true);
  cfg->softreset_mode = static_cast<uint8_t>(mode);
  cfg->softreset_threshold = clamp_threshold(threshold);
  return true;
}

[[noreturn]] static void print_version_and_exit() {
  printf("QUARN Version: %d.%d\n", static_cast<int>(RCPD_VERSION_MAJOR),
         static_cast<int>(RCPD_VERSION_MINOR));
  exit(0);  // flushes standard output
}

[[noreturn]] static void print_usage_and_exit(const char *program) {
  print_usage(program);
  exit(0);
}

static void set_defaults(rcpd_config *cfg) {
  cfg->spi_speed_hz = RCPD_DEFAULT_SPI_SPEED_HZ;
  cfg->spi_cs_delay_us = RCPD_DEFAULT_SPI_CS_DELAY_US;
  cfg->softreset_threshold = RCPD_SOFTRESET_THRESHOLD_MIN;
  cfg->missed_keepalive_max = RCPD_DEFAULT_MISSED_KEEPALIVE_MAX;
  cfg->uart_baud = RCPD_DEFAULT_UART_BAUD;
}

// A whole number of bit/s above 0; whether it is a speed is the port's
// to say, when it opens.
static bool parse_baud(const char *arg, rcpd_config *cfg) {
  cfg->uart_baud_given = 1;
  if (!read_whole(arg, BAUD, &cfg->uart_baud)) return false;
  if (cfg->uart_baud != 0) return true;
  puts("Invalid baud rate value (0) must be above 0");
  return false;
}

// Handles one option that getopt_long returned. Returns false on the first
// failure. Unknown options and missing arguments ('?') were already reported
// by getopt_long on standard error and are ignored.
static bool parse_option(int code, const char *arg, const char *program, rcpd_config *cfg) {
  switch (code) {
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
    case OPTION_HELP:
      print_usage_and_exit(program);
    case OPTION_PID_FILE:
      cfg->pid_file = arg;
      return true;
    case OPTION_CAPTURE_SIZE:
      return read_whole(arg, CAPTURE_SIZE, &cfg->capture_size_mb);
    case OPTION_CAPTURE_FILES:
      return read_whole(arg, CAPTURE_FILES, &cfg->capture_files);
    case OPTION_BAUD:
      return parse_baud(arg, cfg);
    case OPTION_FLOW_CONTROL:
      cfg->uart_flow_control = 1;
      return true;
    case OPTION_RECONNECT:
      cfg->reconnect = 1;
      return true;
    default:
      return true;
  }
}

// A network radio's URL must read, and it takes none of the settings of a
// device node: it is no SPI device, and its UART is set up at the bridge.
static bool check_network_radio(rcpd_config *cfg) {
  cfg->is_net = osif_net_url_is(cfg->input_device);
  if (!cfg->is_net) return true;
  osif_net_url url{};
  const osif_net_url_fault fault = osif_net_url_parse(cfg->input_device, &url);
  if (fault != osif_net_url_fault::none) {
    printf("Invalid radio URL '%s': %s (socket://HOST:PORT or tcp://HOST:PORT)\n",
           cfg->input_device, osif_net_url_fault_text(fault));
    return false;
  }
  if (cfg->is_spi) {
    puts("A network radio (socket:// or tcp://) is no SPI input device: it takes no -s");
    return false;
  }
  if (cfg->uart_baud_given || cfg->uart_flow_control) {
    puts(
        "--baud and --flow-control are UART settings; a network radio's UART is set at its bridge");
    return false;
  }
  return true;
}

bool parse_cmdline(int argc, char **argv, rcpd_config *cfg) {
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "rcpd";
  set_defaults(cfg);
  optind = 0;  // glibc: start afresh, so that the parser may run more than once
  int code;
  while ((code = getopt_long(argc, argv, OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
    if (!parse_option(code, optarg, program, cfg)) return false;
  }
  if (cfg->binding_count == 0) {
    puts("At least one output parameter should be specified");
    return false;
  }
  if (cfg->input_device == nullptr) {
    puts("At input parameter is mandatory");
    return false;
  }
  if (!check_network_radio(cfg)) return false;
  // An SPI radio asks for service only on its interrupt line.
  if (cfg->is_spi && cfg->int_gpio == nullptr) {
    puts("SPI input device needs an interrupt line: -I <line:GPIO dev>");
    return false;
  }
  // The SPI clock is -S; a UART setting given with -s is a mistake.
  if (cfg->is_spi && (cfg->uart_baud_given || cfg->uart_flow_control)) {
    puts("--baud and --flow-control are UART settings; an SPI input device (-s) takes -S");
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

// After the letters' text, in a block of its own.
static constexpr char USAGE_LONG_OPTIONS[] =
    "\n"
    "Long options:\n"
    "  --help                  Print this message and exit\n"
    "  --version               Print the Muxer version (as -v) and exit\n"
    "  --pid-file <path>       Write the pid of the running daemon to the file, removed at stop\n"
    "  --capture-size <MB>     Start a new pcap file when the current one would pass MB million "
    "bytes (0: never)\n"
    "  --capture-files <N>     Keep the N newest pcap files (0: keep all)\n"
    "  --baud <N>              UART speed in bit/s, default 115200\n"
    "  --flow-control          UART hardware flow control (RTS/CTS)\n"
    "  --reconnect             Keep running when the radio goes away, open it again once a "
    "second\n"
    "\n"
    "Network radio (a UART bridged to TCP):\n"
    "  -i socket://HOST:PORT   or -i tcp://HOST:PORT; HOST a name, an IPv4 address or "
    "[an IPv6 address]\n";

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
  fputs(USAGE_LONG_OPTIONS, stdout);
}
