// radio_emu: plays the combined device for rcpd, over a pseudo-terminal
// UART, over a UART bridged to TCP, or over the SPI bus and GPIO lines of
// the device emulation layer, and lets tests drive it through a control
// socket.
#include <getopt.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu_control.h"
#include "emu_state.h"
#include "emu_time.h"

namespace {

constexpr int EMU_SERVE_SLICE_MS = 2;  // longest pause of one side while the other waits

// Written by the signal handler and tested by run once per turn; volatile makes the loop read it
// anew each time.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
  g_stop = 1;
}

// Holds what open_links needs to open the links; the other options go straight into emu_state. The
// strings point into argv and are not copied.
struct emu_options {
  const char *uart_path = nullptr;
  const char *tcp_address = nullptr;
  const char *devemu_sock = nullptr;
  const char *control_path = nullptr;
  bool spi = false;
};

// Takes the stream because requested help goes to stdout and a wrong command line is answered on
// stderr.
void usage(FILE *to) {
  std::fputs(
      "usage: radio_emu (-u PATH | -t [ADDR:]PORT | -s -d SOCK) [options]\n"
      "  -u, --uart PATH         link a pseudo-terminal's slave at PATH; HDLC-lite on it\n"
      "  -t, --tcp [ADDR:]PORT   the UART bridged to TCP: listen at ADDR (127.0.0.1, or\n"
      "                          [IPv6]) and PORT (0: the kernel's choice, printed)\n"
      "  -s, --spi               the radio sits on the emulated SPI bus (needs -d)\n"
      "  -d, --devemu SOCK       serve the device emulation layer at SOCK\n"
      "  -I, --int CHIP:LINE     interrupt line the radio drives\n"
      "  -R, --reset CHIP:LINE   reset line the radio watches\n"
      "  -C, --cs CHIP:LINE      chip-select line the radio watches\n"
      "  -c, --control SOCK      control socket (line commands)\n"
      "  -p, --print             print every frame received (rx) and sent (tx) on stdout\n"
      "  -e, --echo NLI          send every frame received on NLI back (repeatable)\n"
      "  -B, --boot-on-open      UART: each opening of the port restarts the radio\n"
      "  -V, --fw-version N      firmware version in the boot indication\n"
      "  -r, --random N          random value of the first boot (the n-th: N + n)\n"
      "  -a, --accept N          SPI accept length the radio announces (1..2048)\n"
      "  -L, --late K            every SPI reply starts K bytes late (0..4096)\n"
      "  -l, --log-limit N       received frames kept for the control socket\n"
      "  -m, --mode MODE         firmware played: native, standard or multipan\n"
      "  -F, --flush-on-reset    a RESET empties the queue of frames for the host\n"
      "  -h, --help\n",
      to);
}

bool parse_number(const char *s, unsigned long max, unsigned long &v) {
  char *end = nullptr;
  // Base 0 accepts prefixes: 0x10 is 16 and 010 is 8. The checks below refuse an empty string,
  // trailing text such as 12x, and values above max.
  v = std::strtoul(s, &end, 0);
  return *s != '\0' && *end == '\0' && v <= max;
}

bool parse_line_option(const char *arg, emu_line_name &line) {
  if (emu_line_parse(arg, line)) return true;
  std::fprintf(stderr, "radio_emu: bad line '%s' (want CHIP:LINE)\n", arg);
  return false;
}

// Applies one option to opts or st; false on a bad value.
bool apply_option(int c, const char *arg, emu_options &opts, emu_state &st) {
  unsigned long v = 0;
  switch (c) {
    case 'u':
      opts.uart_path = arg;
      return true;
    case 't':
      opts.tcp_address = arg;
      return true;
    case 's':
      opts.spi = true;
      return true;
    case 'd':
      opts.devemu_sock = arg;
      return true;
    case 'c':
      opts.control_path = arg;
      return true;
    case 'I':
      return parse_line_option(arg, st.board.int_line);
    case 'R':
      return parse_line_option(arg, st.board.reset_line);
    case 'C':
      return parse_line_option(arg, st.board.cs_line);
    case 'p':
      st.radio.print = true;
      return true;
    case 'B':
      st.uart.boot_on_open = true;
      return true;
    case 'e':
      // v becomes an index into echo, so it is limited to 3 before use.
      if (!parse_number(arg, 3, v)) return false;
      st.radio.echo[v] = true;
      return true;
    case 'V':
      if (!parse_number(arg, UINT32_MAX, v)) return false;
      st.radio.version = static_cast<uint32_t>(v);
      return true;
    case 'r':
      if (!parse_number(arg, UINT32_MAX, v)) return false;
      st.radio.random_base = static_cast<uint32_t>(v);
      return true;
    case 'a':
      // Zero is refused separately, as parse_number checks only the upper bound.
      if (!parse_number(arg, EMU_SPI_LEN_MAX, v) || v == 0) return false;
      st.slave.accept = static_cast<uint16_t>(v);
      return true;
    case 'L':
      if (!parse_number(arg, 4096, v)) return false;
      st.slave.late = static_cast<uint32_t>(v);
      return true;
    case 'l':
      if (!parse_number(arg, 100000000, v)) return false;
      st.radio.log_limit = v;
      return true;
    case 'm':
      return emu_radio_mode_parse(arg, st.radio.mode);
    case 'F':
      st.radio.flush_on_reset = true;
      return true;
    // getopt_long's '?' for an unknown option or a missing argument ends up here as well.
    default:
      return false;
  }
}

int parse_options(int argc, char **argv, emu_options &opts, emu_state &st) {
  // Each long name maps to its short letter, so apply_option handles both spellings in one case.
  // An option's need for an argument must agree with the colons in the short string below, and the
  // zero entry ends the table.
  static const option longopts[] = {
      {"uart", required_argument, nullptr, 'u'},   {"tcp", required_argument, nullptr, 't'},
      {"spi", no_argument, nullptr, 's'},          {"devemu", required_argument, nullptr, 'd'},
      {"int", required_argument, nullptr, 'I'},    {"reset", required_argument, nullptr, 'R'},
      {"cs", required_argument, nullptr, 'C'},     {"control", required_argument, nullptr, 'c'},
      {"print", no_argument, nullptr, 'p'},        {"echo", required_argument, nullptr, 'e'},
      {"boot-on-open", no_argument, nullptr, 'B'}, {"fw-version", required_argument, nullptr, 'V'},
      {"random", required_argument, nullptr, 'r'}, {"accept", required_argument, nullptr, 'a'},
      {"late", required_argument, nullptr, 'L'},   {"log-limit", required_argument, nullptr, 'l'},
      {"mode", required_argument, nullptr, 'm'},   {"flush-on-reset", no_argument, nullptr, 'F'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "u:t:sd:I:R:C:c:pe:BV:r:a:L:l:m:Fh", longopts, nullptr)) !=
         -1) {
    // Help ends the program here, before the rule on combining links is checked.
    if (c == 'h') {
      usage(stdout);
      std::exit(0);
    }
    if (!apply_option(c, optarg, opts, st)) {
      // For '?' getopt_long has already printed its own message.
      if (c != '?') std::fprintf(stderr, "radio_emu: bad value for -%c: %s\n", c, optarg);
      return -1;
    }
  }
  // Each link given counts as 1, and exactly one is required: -u with -t makes 2 and is refused,
  // as is none. A -d alone is no link, but it may accompany a UART.
  const int links = (opts.uart_path != nullptr) + (opts.tcp_address != nullptr) + opts.spi;
  if (optind != argc || links != 1 || (opts.spi && !opts.devemu_sock)) {
    usage(stderr);
    return -1;
  }
  return 0;
}

void install_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // A caught signal interrupts poll, which brings run back to its test of g_stop.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
}

// 0 stands for no deadline and so must not win as the smaller number: (0, 500) gives 500, (300,
// 500) gives 300, and (0, 0) stays 0.
uint64_t earliest(uint64_t a, uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// traffic_due: when the generator wants to queue its next frame, 0 while
// it waits for room in the queue (the link's progress wakes the loop then).
int wait_ms(const emu_state &st, const emu_control &ctl, uint64_t traffic_due, uint64_t now_ns) {
  uint64_t d = earliest(emu_control_deadline(ctl), traffic_due);
  if (st.use_uart) d = earliest(d, emu_uart_deadline(st.uart, st.radio, now_ns));
  // -1 makes poll wait without a time limit.
  int ms = d == 0 ? -1 : emu_ms_until(d, now_ns);
  // With a peer on the emulation layer there are two places to wait, and waiting in one does not
  // notice events in the other. The cap bounds that delay: -1 and 50 both become 2, while 1 stays
  // 1.
  if (st.board.peer && (ms < 0 || ms > EMU_SERVE_SLICE_MS)) ms = EMU_SERVE_SLICE_MS;
  return ms;
}

// Waits for the next event: on SPI inside the emulation layer's serving
// (the host's exchanges block until answered), else in poll().
void wait_events(emu_state &st, std::vector<pollfd> &fds, int ms) {
  if (st.board.spi) {
    emu_board_serve(st.board, ms);
    // The time was spent in serving, so this poll only collects what is ready; its timeout of 0
    // also fills in revents for the steps that follow.
    poll(fds.data(), fds.size(), 0);
    return;
  }
  poll(fds.data(), fds.size(), ms);
  emu_board_serve(st.board, 0);
}

// Each turn queues due traffic, collects the poll entries, waits, and then handles the results.
// The vector is rebuilt every turn because links and clients come and go. UART entries are put
// first and the control entries after them, and the two steps below rely on that layout.
void run(emu_state &st, emu_control &ctl) {
  std::vector<pollfd> fds;
  while (!st.quit && !g_stop) {
    uint64_t now_ns = emu_now_ns();
    uint64_t traffic_due = emu_traffic_step(st.traffic, st.radio, now_ns);
    // Follows the traffic step, which may just have queued frames in the radio that the board
    // points to.
    emu_board_update_int(st.board);
    fds.clear();
    if (st.use_uart) emu_uart_poll_fds(st.uart, st.radio, now_ns, fds);
    // Remembers where the control entries begin, which is 0 without a UART.
    size_t ctl_first = fds.size();
    if (ctl.listen_fd >= 0) emu_control_poll_fds(ctl, fds);
    wait_events(st, fds, wait_ms(st, ctl, traffic_due, now_ns));
    // The wait took time, so the clock is read again; with the old value a deadline that has just
    // passed would look still ahead.
    now_ns = emu_now_ns();
    // The returned due time is not needed here, as the next turn asks for it afresh before
    // waiting.
    emu_traffic_step(st.traffic, st.radio, now_ns);
    if (st.use_uart) emu_uart_step(st.uart, st.radio, fds.data(), now_ns);
    if (ctl.listen_fd >= 0) emu_control_step(ctl, st, fds, ctl_first, now_ns);
  }
}

// Gives up at the first link that fails and leaves the ones already open as they are; main closes
// them on both paths.
int open_links(emu_state &st, emu_control &ctl, const emu_options &opts) {
  // The board keeps pointers into st, so st must stay in place for as long as the board is in use.
  st.board.radio = &st.radio;
  st.board.slave = &st.slave;
  st.board.spi = opts.spi;
  // Runs after the options have been stored in st and before any link is opened.
  emu_board_reboot(st.board);  // power-up
  if (opts.devemu_sock && emu_board_open(st.board, opts.devemu_sock) != 0) return -1;
  if (opts.uart_path) {
    if (emu_uart_open(st.uart, opts.uart_path) != 0) return -1;
    st.use_uart = true;
  }
  if (opts.tcp_address) {
    if (emu_uart_listen(st.uart, opts.tcp_address) != 0) return -1;
    st.use_uart = true;
    // With port 0 the kernel picks the port, and this line is how the caller learns it.
    std::printf("radio_emu listening on %s\n", emu_uart_listen_name(st.uart).c_str());
  }
  if (opts.control_path && emu_control_open(ctl, opts.control_path) != 0) return -1;
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  static emu_state st;
  emu_control ctl;
  emu_options opts;
  // Exit status 2 means a wrong command line, 1 a link that could not be opened, and 0 a normal
  // end.
  if (parse_options(argc, argv, opts, st) != 0) return 2;
  install_signals();
  int status = open_links(st, ctl, opts) == 0 ? 0 : 1;
  if (status == 0) {
    // Printed only once every requested link is open, so a script may wait for this line before
    // connecting. The flush matters when stdout is a pipe or a file, where the text would
    // otherwise sit in the buffer.
    std::printf("radio_emu ready\n");
    std::fflush(stdout);
    run(st, ctl);
  }
  // Also reached after a failed open: with no clients and listen_fd at -1 this call does nothing.
  emu_control_close(ctl);
  emu_uart_close(st.uart);
  emu_board_close(st.board);
  return status;
}
