// The multiplexer application: its configuration record and the command line
// that fills it.
//
// Text fields of rcpd_config point into the argument vector given to
// parse_cmdline (or are null when the option was not given); they are not
// copied, so the vector must outlive the record. main's argv lives for the
// whole process.
#pragma once

#include <array>
#include <cstdint>

#include "app/rcpd_capture.h"

// One binding per possible NLI (0 to 3).
inline constexpr uint8_t RCPD_MAX_BINDINGS = 4;
inline constexpr uint8_t RCPD_NLI_MAX = 3;

inline constexpr uint32_t RCPD_DEFAULT_SPI_SPEED_HZ = 1000000;
inline constexpr uint16_t RCPD_DEFAULT_SPI_CS_DELAY_US = 20;
inline constexpr uint16_t RCPD_SOFTRESET_THRESHOLD_MIN = 100;
inline constexpr uint16_t RCPD_SOFTRESET_THRESHOLD_MAX = 1000;
inline constexpr uint8_t RCPD_DEFAULT_MISSED_KEEPALIVE_MAX = 5;
inline constexpr uint32_t RCPD_DEFAULT_UART_BAUD = 115200;

inline constexpr uint32_t RCPD_VERSION_MAJOR = 3;
inline constexpr uint32_t RCPD_VERSION_MINOR = 15;

// One -o option: the NLI and the path where its pseudo-terminal is linked.
struct rcpd_binding {
  uint8_t nli;           // 0 to RCPD_NLI_MAX
  const char *pty_path;  // text after the first colon of the argument; may be ""
};

// Written only by parse_cmdline (and, for capture, by the packet capture);
// read everywhere else. Zeroed at start; parse_cmdline sets the defaults.
struct rcpd_config {
  uint8_t daemonize;         // -D
  const char *input_device;  // -i: UART device, spidev node or a network radio's URL
  uint8_t binding_count;     // entries used in bindings, <= RCPD_MAX_BINDINGS
  // -o, in command-line order; entries from binding_count on are unused
  std::array<rcpd_binding, RCPD_MAX_BINDINGS> bindings;
  uint8_t is_spi;                // -s
  uint32_t spi_speed_hz;         // -S, > 0
  uint8_t spi_mode;              // -m, 0 to 3
  uint16_t spi_cs_delay_us;      // -c
  const char *int_gpio;          // -I "<line>:<GPIO chip path>"
  const char *cs_gpio;           // -C, same form
  const char *reset_gpio;        // -R, same form
  uint8_t softreset_mode;        // -M, before the colon
  uint16_t softreset_threshold;  // -M, after the colon, 100 to 1000
  uint8_t trace_enabled;         // -t given
  uint32_t trace_level;          // -t, 0 to 4
  uint32_t trace_mask;           // -t, host trace mask
  uint8_t pcap_enabled;          // -p
  const char *pcap_file_name;    // -p
  rcpd_capture capture;          // open capture stream and record buffers
  uint8_t missed_keepalive_max;  // -k, missed keep-alives before a reset
  const char *pid_file;          // --pid-file: where the daemon's pid is kept
  uint32_t capture_size_mb;      // --capture-size, million bytes; 0: no rotation
  uint32_t capture_files;        // --capture-files, newest files kept; 0: all
  uint32_t uart_baud;            // --baud, bit/s; RCPD_DEFAULT_UART_BAUD without it (and when 0)
  uint8_t uart_baud_given;       // --baud was given
  uint8_t uart_flow_control;     // --flow-control: RTS/CTS
  uint8_t reconnect;             // --reconnect: a lost radio link is opened again
  uint8_t is_net;                // -i is a network radio's URL (socket://, tcp://)
};

extern rcpd_config g_rcpd_config;

// Sets the defaults, then reads the options of argv into cfg with
// getopt_long. Returns true when the command line is complete and valid;
// otherwise prints the reason on standard output and returns false. -h
// prints the usage text and goes on; --help prints it and ends the process
// with status 0, as -v and --version do after printing the version. argv may
// be permuted by getopt_long; cfg keeps pointers into its strings.
bool parse_cmdline(int argc, char **argv, rcpd_config *cfg);

// Prints the usage text on standard output with the program name.
void print_usage(const char *program);
