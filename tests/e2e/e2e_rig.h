// A private run of the real rcpd with the radio emulator: the emulator on
// a pseudo-terminal UART, on a TCP port of the loopback (a UART bridged to
// TCP, on a port the kernel chose) or on the SPI bus of the device
// emulation layer, rcpd with one binding per stack, and the stacks on
// their terminals.
//
// Files in the rig's directory:
//   uart         the emulator's UART (pseudo-terminal link)      UART only
//   peer.sock    the emulation layer's peer (the emulator)       SPI or -R
//   dev/         spidev0.0 and gpiochip0, emulated, never created
//   ctl          the emulator's control socket
//   tty<i>       the pseudo-terminal of binding i
//   rcpd.log     rcpd's trace; rcpd.console its console file
//   rcpd.out, emu.out   standard output and error of each program
//
// The trace is fully buffered and reaches its file only when the buffer
// fills or rcpd stops, so tests read it after stop(). The console file is
// line-buffered (RCPD_OUT=3 puts the console log on standard output and in
// the file): tests follow rcpd's progress there while it runs.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"

enum class e2e_link { uart, spi, tcp };

inline const char *e2e_link_name(e2e_link l) {
  return l == e2e_link::uart ? "Uart" : l == e2e_link::spi ? "Spi" : "Tcp";
}
inline void PrintTo(e2e_link l, std::ostream *os) {
  *os << e2e_link_name(l);
}

// GPIO lines on the emulated chip.
inline constexpr unsigned E2E_INT_LINE = 25;
inline constexpr unsigned E2E_RESET_LINE = 24;

// Console lines that mark rcpd's progress.
inline constexpr char E2E_LINK_CLOSED[] = ">rcpd_app_combined_device_deinit";
inline constexpr char E2E_DROPPED[] = "rcpd_app_nli_device_io() Drop frame (radio state 0)";

struct e2e_rig_config {
  e2e_link link = e2e_link::uart;
  std::vector<unsigned> nlis{0, 2};    // one binding per entry, in order
  bool reset_line = false;             // give rcpd -R on the emulated chip
  std::string trace = "3:0xffffffff";  // -t; empty: no trace
  std::vector<std::string> rcpd_args;  // further rcpd options
  std::vector<std::string> emu_args;   // further emulator options
  // TCP: where the emulator listens ([ADDR:]PORT) and the scheme of the URL
  // rcpd is given.
  std::string tcp_listen = "127.0.0.1:0";
  std::string tcp_scheme = "tcp";
  std::string tcp_host;  // host of the URL; empty: the address the emulator listens at
};

class e2e_rig {
 public:
  ~e2e_rig();

  // Starts the emulator and rcpd and waits until rcpd has initialized (its
  // probe of the radio closed the link again).
  bool start(const e2e_rig_config &config);
  bool start_emu(const e2e_rig_config &config);
  // Starts rcpd with argv (rcpd_argv() by default) and the environment its
  // link needs; does not wait.
  bool launch_rcpd(const std::vector<std::string> &argv);
  std::vector<std::string> rcpd_argv() const;
  std::vector<std::string> rcpd_env() const;

  std::string pty(size_t i) const { return dir / ("tty" + std::to_string(i)); }
  // What rcpd's -i names: the UART's link, the spidev node, or the URL of
  // the emulator's TCP port ("tcp://127.0.0.1:40123").
  std::string radio() const;
  std::string log() const { return e2e_read_file(dir / "rcpd.log"); }
  std::string console() const { return e2e_read_file(dir / "rcpd.console"); }
  // Waits until the console file holds text at least count times.
  bool wait_console(const std::string &text, size_t count = 1, e2e_ms timeout = E2E_PATIENCE) const;

  // Opens stack i and waits until rcpd has connected it.
  bool connect(size_t i);
  // Closes stack i and waits until rcpd has disconnected it.
  bool disconnect(size_t i);
  // SIGTERM to rcpd; its exit status.
  int stop();
  // Runs fn while rcpd is stopped (SIGSTOP), so that rcpd meets everything
  // fn did to its terminals at once after it resumes: a stack killed right
  // after a write, one that came and went between two probes, or stacks
  // writing in the same millisecond. False when rcpd could not be stopped
  // (fn did not run) or resumed.
  bool while_rcpd_stopped(const std::function<void()> &fn);

  // Frames the radio received on nli since the last "clear", in order.
  std::vector<e2e_bytes> radio_frames(unsigned nli);
  bool wait_radio_frame(unsigned nli, const e2e_bytes &frame, e2e_ms timeout = E2E_PATIENCE);

  e2e_dir dir;
  e2e_rig_config cfg;
  e2e_proc emu;
  e2e_proc rcpd;
  e2e_emu_ctl ctl;
  std::vector<e2e_stack> stacks;
  std::string tcp_where;  // TCP: "ADDR:PORT" the emulator listens at

 private:
  std::string connect_line(size_t i, const char *what) const;
};

// Path of a program of the build under test.
std::string e2e_program(const std::string &relative);
