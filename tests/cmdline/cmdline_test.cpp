// Command line: the rcpd program's messages, usage text and exit statuses for
// command lines that it refuses (or -v, --version, --help), and the values
// that parse_cmdline stores for command lines that it accepts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/rcpd_app.h"
#include "tests/trace/test_child.h"

namespace {

// The letters' usage text, then the block of the long options.
const std::string &usage_text() {
  // Both files are read on the first call and the joined text is kept, so later cases compare
  // against the same string without reading again.
  static const std::string text =
      read_file(CMDLINE_USAGE_FILE) + read_file(CMDLINE_USAGE_LONG_FILE);
  return text;
}

struct process_result {
  int status = -1;  // exit status, -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Reads both pipes until each reaches end of file.
void drain(int out_fd, int err_fd, process_result *r) {
  // Both pipes are watched together because a child that fills one of them blocks until it is
  // read. Reading standard output to its end first could then wait forever on a child stuck
  // writing to standard error.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *dst[2] = {&r->out, &r->err};
  int open_count = 2;
  while (open_count > 0) {
    // The 30 seconds apply to each wait, not to the whole run. A timeout or a poll error ends the
    // loop with whatever text has arrived so far.
    if (poll(fds, 2, 30000) <= 0) break;  // failure guard only
    for (int i = 0; i < 2; i++) {
      // A closed write end shows up as POLLHUP in revents even though only POLLIN was asked for,
      // so testing for any event leads to the read that returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        dst[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop. A read error is counted as the end as well. The descriptor itself stays open, and
        // run_rcpd closes it.
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

// Runs the rcpd program with argv[0] "rcpd" and the given arguments in a
// private working directory, so that a line accepted by mistake leaves its
// links and files nowhere else.
process_result run_rcpd(const std::vector<std::string> &args) {
  // The early returns below hand back status -1, which no row of REFUSALS expects. ADD_FAILURE is
  // used because the ASSERT macros need a function that returns void.
  process_result r;
  const char *dir = getenv("RCPD_BUILD_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "RCPD_BUILD_DIR is not set";
    return r;
  }
  test_dir cwd;
  if (cwd.path.empty()) {
    ADD_FAILURE() << "mkdtemp failed";
    return r;
  }
  // The child changes directory before execv, so RCPD_BUILD_DIR has to be an absolute path; a
  // relative one would be looked up inside the private directory.
  std::string program = std::string(dir) + "/rcpd";
  // The entries point into the strings of args, which outlive the exec. The list is built before
  // the fork, so the child has nothing left to allocate, and the null entry marks its end for
  // execv.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("rcpd"));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC closes all four original descriptors at the exec. The copies that dup2 makes do not
  // inherit the flag, so rcpd keeps just its standard output and standard error.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Statuses 126 and 127 differ from the 0 and 255 that the table expects, so a failed chdir or
    // exec shows as a status mismatch. _exit is used because exit would run the test program's
    // exit handlers and flush stdio buffers copied by the fork.
    if (chdir(cwd.path.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must give up its write ends before draining: while it holds them, the pipes never
  // reach end of file, even after the child has gone.
  close(out[1]);
  close(err[1]);
  // Draining comes before waitpid, since a child blocked on a full pipe would never exit to be
  // waited for.
  drain(out[0], err[0], &r);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child ended by a signal has no exit status and keeps the -1 set by process_result.
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

// ---- The program: refused command lines and -v ----

constexpr char USAGE[] = "<usage>";  // stands for the whole usage text
// Standard error of every refused command line.
constexpr char REFUSED_LINE[] =
    "rcpd: invalid command line (the reason and the usage are on standard output)\n";

struct refusal_case {
  const char *name;
  std::vector<std::string> args;
  // A piece equal to USAGE is replaced by the full usage text; the others are taken literally. The
  // rows can therefore be built at program start without reading the usage files.
  std::vector<std::string> out;  // pieces of the expected standard output
  int status;
  const char *err_part = nullptr;  // expected in standard error; null: nothing
};
// googletest finds this overload by its name and uses it to show the parameter, so a failure names
// the case instead of dumping the bytes of the struct.
void PrintTo(const refusal_case &c, std::ostream *os) {
  *os << c.name;
}

std::string expand(const std::vector<std::string> &pieces) {
  std::string text;
  // The comparison is by content, since p is a std::string. For help_alone the pieces become the
  // usage, the message about the missing output, and the usage again.
  for (const auto &p : pieces) text += p == USAGE ? usage_text() : p;
  return text;
}

class CmdlineProcess : public testing::TestWithParam<refusal_case> {};

TEST_P(CmdlineProcess, PrintsAndExits) {
  const refusal_case &c = GetParam();
  process_result r = run_rcpd(c.args);
  EXPECT_EQ(r.out, expand(c.out));
  EXPECT_EQ(r.status, c.status);
  // Without err_part, standard error is compared in full: empty for status 0, REFUSED_LINE for a
  // refusal. With err_part only a part is searched for, because getopt's own message stands there
  // too, with wording around the part that the row leaves out.
  if (c.err_part == nullptr) {
    EXPECT_EQ(r.err, c.status == 0 ? "" : REFUSED_LINE);
  } else {
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

// Each row checks standard output exactly, so it also pins which fault is reported first. In
// first_failure_ends_parsing, -k 300 is out of range and ends the parse, so the equally invalid -S
// 0 leaves no message. Position matters in the same way for --help and -v: before a fault they end
// the run with status 0, after one they are never reached. Numeric options have separate rows for
// no digits, text after the digits and a value out of range, as each has its own message.
const refusal_case REFUSALS[] = {
    {"no_arguments", {}, {"At least one output parameter should be specified\n", USAGE}, 255},
    {"only_outputs", {"-o", "2:ttyA"}, {"At input parameter is mandatory\n", USAGE}, 255},
    {"help_alone",
     {"-h"},
     {USAGE, "At least one output parameter should be specified\n", USAGE},
     255},
    {"version", {"-v"}, {"QUARN Version: 3.15\n"}, 0},
    {"version_long", {"--version"}, {"QUARN Version: 3.15\n"}, 0},
    {"help_long", {"--help"}, {USAGE}, 0},
    {"help_long_ends_parsing", {"-i", "dev", "--help", "-k", "x"}, {USAGE}, 0},
    {"help_long_after_fault",
     {"-k", "x", "--help"},
     {"Failed to parse keepalive interval 'x'\n", USAGE},
     255},
    {"version_before_fault", {"-v", "-o", "4:ttyA"}, {"QUARN Version: 3.15\n"}, 0},
    {"version_after_fault",
     {"-o", "4:ttyA", "-v"},
     {"Invalid nli (4) in parameter '4:ttyA'\n", USAGE},
     255},
    {"first_failure_ends_parsing",
     {"-k", "300", "-S", "0"},
     {"Invalid missed keepalive number value (300) must be in range [0; 255]\n", USAGE},
     255},
    {"nli_without_digits",
     {"-o", "x:ttyA"},
     {"Failed to parse nli in parameter 'x:ttyA'\n", USAGE},
     255},
    {"nli_negative", {"-o", "-1:ttyA"}, {"Invalid nli (-1) in parameter '-1:ttyA'\n", USAGE}, 255},
    {"nli_without_colon",
     {"-o", "2ttyA"},
     {"Failed to find colon in parameter '2ttyA'\n", USAGE},
     255},
    {"fifth_binding",
     {"-i", "dev", "-o", "0:a", "-o", "1:b", "-o", "2:c", "-o", "3:d", "-o", "3:e"},
     {"Too many output parameters (at most 4) at parameter '3:e'\n", USAGE},
     255},
    {"pty_path_of_256_characters",
     {"-i", "dev", "-o", "0:" + std::string(256, 'p')},
     {"PTY path is too long (256 characters, at most 255) in parameter '0:" +
          std::string(256, 'p') + "'\n",
      USAGE},
     255},
    {"trace_level_too_high",
     {"-t", "5:1"},
     {"Invalid trace lvl (5) in parameter '5:1'\n", USAGE},
     255},
    {"trace_without_level",
     {"-t", ":1"},
     {"Failed to parse trace lvl parameter ':1'\n", USAGE},
     255},
    {"trace_without_colon", {"-t", "2"}, {"Failed to find colon in parameter '2'\n", USAGE}, 255},
    {"trace_bad_mask",
     {"-t", "2:zz"},
     {"Failed to parse trace mask parameter '2:zz'\n", USAGE},
     255},
    {"keepalive_negative",
     {"-k", "-1"},
     {"Invalid missed keepalive number value (-1) must be in range [0; 255]\n", USAGE},
     255},
    {"keepalive_without_digits",
     {"-k", "many"},
     {"Failed to parse keepalive interval 'many'\n", USAGE},
     255},
    {"spi_speed_zero",
     {"-S", "0"},
     {"Invalid value for SPI speed (0). It must be > 0\n", USAGE},
     255},
    {"spi_speed_without_digits",
     {"-S", "fast"},
     {"Failed to parse SPI speed 'fast'\n", USAGE},
     255},
    {"cs_delay_negative",
     {"-c", "-5"},
     {"Invalid value for SPI CS delay (-5). It must be => 0\n", USAGE},
     255},
    {"cs_delay_without_digits", {"-c", "us"}, {"Failed to parse SPI CS delay 'us'\n", USAGE}, 255},
    {"spi_mode_too_high",
     {"-m", "4"},
     {"Invalid SPI mode value (4) must be in range [0; 3]\n", USAGE},
     255},
    {"spi_mode_negative",
     {"-m", "-1"},
     {"Invalid SPI mode value (-1) must be in range [0; 3]\n", USAGE},
     255},
    {"spi_mode_without_digits", {"-m", "x"}, {"Failed to parse SPI mode 'x'\n", USAGE}, 255},
    {"softreset_without_mode",
     {"-M", "x:200"},
     {"Failed to parse soft reset mode in parameter 'x:200'\n", USAGE},
     255},
    {"softreset_without_colon",
     {"-M", "1"},
     {"Failed to find colon in parameter '1'\n", USAGE},
     255},
    {"softreset_without_threshold",
     {"-M", "1:x"},
     {"Failed to parse soft reset threshold in parameter '1:x'\n", USAGE},
     255},
    // Text after the digits, and numbers beyond what the option's value holds.
    {"nli_text_before_colon",
     {"-o", "0abc:x"},
     {"Failed to parse nli in parameter '0abc:x': unexpected text after the number\n", USAGE},
     255},
    {"spi_mode_text_after",
     {"-m", "1x"},
     {"Failed to parse SPI mode '1x': unexpected text after the number\n", USAGE},
     255},
    {"spi_speed_with_unit",
     {"-S", "1MHz"},
     {"Failed to parse SPI speed '1MHz': unexpected text after the number\n", USAGE},
     255},
    {"spi_speed_above_32_bits",
     {"-S", "4294967297"},
     {"Invalid value for SPI speed (4294967297). It must be <= 4294967295\n", USAGE},
     255},
    {"cs_delay_with_unit",
     {"-c", "20us"},
     {"Failed to parse SPI CS delay '20us': unexpected text after the number\n", USAGE},
     255},
    {"cs_delay_above_16_bits",
     {"-c", "65536"},
     {"Invalid value for SPI CS delay (65536). It must be <= 65535\n", USAGE},
     255},
    {"trace_level_text_before_colon",
     {"-t", "2x:1"},
     {"Failed to parse trace lvl parameter '2x:1': unexpected text after the number\n", USAGE},
     255},
    {"trace_mask_prefix_without_digits",
     {"-t", "2:0x"},
     {"Failed to parse trace mask parameter '2:0x': unexpected text after the number\n", USAGE},
     255},
    {"trace_mask_negative",
     {"-t", "2:-1"},
     {"Invalid trace mask (-0x1) in parameter '2:-1'\n", USAGE},
     255},
    {"trace_mask_above_32_bits",
     {"-t", "2:100000000"},
     {"Invalid trace mask (0x100000000) in parameter '2:100000000'\n", USAGE},
     255},
    {"keepalive_text_after",
     {"-k", "5x"},
     {"Failed to parse keepalive interval '5x': unexpected text after the number\n", USAGE},
     255},
    {"keepalive_beyond_long_long",
     {"-k", "99999999999999999999"},
     {"Invalid missed keepalive number value (9223372036854775807) must be in range [0; 255]\n",
      USAGE},
     255},
    {"softreset_mode_above_8_bits",
     {"-M", "257:100"},
     {"Invalid soft reset mode value (257) must be in range [0; 255]\n", USAGE},
     255},
    {"softreset_mode_text_before_colon",
     {"-M", "1 :100"},
     {"Failed to parse soft reset mode in parameter '1 :100': unexpected text after the number\n",
      USAGE},
     255},
    {"softreset_threshold_text_after",
     {"-M", "1:200ms"},
     {"Failed to parse soft reset threshold in parameter '1:200ms': unexpected text after the "
      "number\n",
      USAGE},
     255},
    {"capture_size_with_unit",
     {"--capture-size", "5M"},
     {"Failed to parse capture size '5M': unexpected text after the number\n", USAGE},
     255},
    {"capture_size_above_32_bits",
     {"--capture-size=4294967296"},
     {"Invalid capture size value (4294967296) must be in range [0; 4294967295]\n", USAGE},
     255},
    {"capture_files_negative",
     {"--capture-files", "-1"},
     {"Invalid capture file count value (-1) must be in range [0; 4294967295]\n", USAGE},
     255},
    {"capture_files_without_digits",
     {"--capture-files", "all"},
     {"Failed to parse capture file count 'all'\n", USAGE},
     255},
    {"baud_with_unit",
     {"--baud", "460k"},
     {"Failed to parse baud rate '460k': unexpected text after the number\n", USAGE},
     255},
    {"baud_zero", {"--baud=0"}, {"Invalid baud rate value (0) must be above 0\n", USAGE}, 255},
    {"baud_with_spi",
     {"-s", "-i", "spidev", "-o", "2:ttyA", "-I", "5:chip", "--baud", "460800"},
     {"--baud and --flow-control are UART settings; an SPI input device (-s) takes -S\n", USAGE},
     255},
    {"flow_control_with_spi",
     {"-s", "-i", "spidev", "-o", "2:ttyA", "-I", "5:chip", "--flow-control"},
     {"--baud and --flow-control are UART settings; an SPI input device (-s) takes -S\n", USAGE},
     255},
    {"url_without_port",
     {"-i", "tcp://bridge", "-o", "2:ttyA"},
     {"Invalid radio URL 'tcp://bridge': no port (socket://HOST:PORT or tcp://HOST:PORT)\n", USAGE},
     255},
    {"url_port_out_of_range",
     {"-i", "socket://bridge:70000", "-o", "2:ttyA"},
     {"Invalid radio URL 'socket://bridge:70000': the port is out of range [1; 65535] "
      "(socket://HOST:PORT or tcp://HOST:PORT)\n",
      USAGE},
     255},
    {"url_with_path",
     {"-i", "tcp://bridge:6638/radio", "-o", "2:ttyA"},
     {"Invalid radio URL 'tcp://bridge:6638/radio': the port is no number (socket://HOST:PORT or "
      "tcp://HOST:PORT)\n",
      USAGE},
     255},
    {"url_with_spi",
     {"-s", "-i", "tcp://bridge:6638", "-o", "2:ttyA", "-I", "5:chip"},
     {"A network radio (socket:// or tcp://) is no SPI input device: it takes no -s\n", USAGE},
     255},
    {"url_with_baud",
     {"-i", "tcp://bridge:6638", "-o", "2:ttyA", "--baud", "460800"},
     {"--baud and --flow-control are UART settings; a network radio's UART is set at its "
      "bridge\n",
      USAGE},
     255},
    {"spi_without_interrupt_line",
     {"-s", "-i", "spidev", "-o", "2:ttyA"},
     {"SPI input device needs an interrupt line: -I <line:GPIO dev>\n", USAGE},
     255},
    {"unknown_option_ignored",
     {"-x", "-o", "2:ttyA"},
     {"At input parameter is mandatory\n", USAGE},
     255,
     "invalid option -- 'x'"},
    {"missing_argument_ignored",
     {"-o", "2:ttyA", "-i"},
     {"At input parameter is mandatory\n", USAGE},
     255,
     "option requires an argument -- 'i'"},
    {"unknown_long_option_ignored",
     {"--frobnicate", "-o", "2:ttyA"},
     {"At input parameter is mandatory\n", USAGE},
     255,
     "unrecognized option '--frobnicate'"},
};

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Refusals, CmdlineProcess, testing::ValuesIn(REFUSALS),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- parse_cmdline: accepted command lines ----

struct accept_case {
  const char *name;
  std::vector<std::string> args;  // after the program name
  // The check returns void, so ASSERT macros work inside it; a failed one leaves only the check,
  // which is the last step of the test.
  std::function<void(const rcpd_config &)> check;
};
void PrintTo(const accept_case &c, std::ostream *os) {
  *os << c.name;
}

class CmdlineParse : public testing::Test {
 protected:
  // argv strings outlive cfg, which points into them.
  bool parse(const std::vector<std::string> &args) {
    // A repeated call replaces the strings that cfg_ may still point into, so values from an
    // earlier parse must not be used after it. cfg_ itself is not reset here.
    storage_ = {"rcpd"};
    storage_.insert(storage_.end(), args.begin(), args.end());
    argv_.clear();
    // Pointers are taken only once storage_ is complete. Growing the vector afterwards could move
    // the strings, and short ones keep their characters inside the object, so their pointers would
    // dangle.
    for (auto &s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    // The count comes from storage_ and so leaves out the closing null pointer, as with the argc
    // and argv of main.
    return parse_cmdline(static_cast<int>(storage_.size()), argv_.data(), &cfg_);
  }
  rcpd_config cfg_{};
  std::vector<std::string> storage_;
  std::vector<char *> argv_;
};

// WithParamInterface adds GetParam without a second testing::Test base, which TestWithParam would
// bring in beside the one from CmdlineParse.
class CmdlineAccepts : public CmdlineParse, public testing::WithParamInterface<accept_case> {};

// An accepted line must print nothing on standard output. Cases may share one process, so each
// parse has to start at the first argument, whatever getopt state an earlier case left behind.
TEST_P(CmdlineAccepts, StoresValues) {
  const accept_case &c = GetParam();
  testing::internal::CaptureStdout();
  bool ok = parse(c.args);
  // The capture is ended before the assertion, so standard output is restored even when the line
  // is refused, and the parser's message can be shown with the failure.
  std::string out = testing::internal::GetCapturedStdout();
  // A refused line stops here, as checking the fields of a half-filled config would only add
  // misleading failures.
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(out, "");
  c.check(cfg_);
}

// Supplies the input and output that a line needs to be accepted. The extra arguments follow them,
// so an -i among these is a repetition and replaces "dev", while a further -o would add a binding.
std::vector<std::string> with_io(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-i", "dev", "-o", "2:ttyA"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Each row checks the fields its options affect; the defaults row pins the values left when an
// option is absent, so a changed default has to be changed there too.
const accept_case ACCEPTS[] = {
    {"defaults", with_io({}),
     [](const rcpd_config &c) {
       EXPECT_STREQ(c.input_device, "dev");
       // ASSERT rather than EXPECT, so that the binding's fields are not read when none was
       // stored.
       ASSERT_EQ(c.binding_count, 1);
       EXPECT_EQ(c.bindings[0].nli, 2);
       EXPECT_STREQ(c.bindings[0].pty_path, "ttyA");
       EXPECT_EQ(c.daemonize, 0);
       EXPECT_EQ(c.is_spi, 0);
       EXPECT_EQ(c.spi_speed_hz, 1000000u);
       EXPECT_EQ(c.spi_mode, 0);
       EXPECT_EQ(c.spi_cs_delay_us, 20);
       EXPECT_EQ(c.int_gpio, nullptr);
       EXPECT_EQ(c.cs_gpio, nullptr);
       EXPECT_EQ(c.reset_gpio, nullptr);
       EXPECT_EQ(c.softreset_mode, 0);
       EXPECT_EQ(c.softreset_threshold, 100);
       EXPECT_EQ(c.trace_enabled, 0);
       EXPECT_EQ(c.trace_level, 0u);
       EXPECT_EQ(c.trace_mask, 0u);
       EXPECT_EQ(c.pcap_enabled, 0);
       EXPECT_EQ(c.pcap_file_name, nullptr);
       EXPECT_EQ(c.missed_keepalive_max, 5);
       EXPECT_EQ(c.pid_file, nullptr);
       EXPECT_EQ(c.capture_size_mb, 0u);
       EXPECT_EQ(c.capture_files, 0u);
       EXPECT_EQ(c.uart_baud, 115200u);
       // Kept apart from the rate because 115200 may also be given explicitly, and the rate alone
       // could not tell that from the default.
       EXPECT_EQ(c.uart_baud_given, 0);
       EXPECT_EQ(c.uart_flow_control, 0);
       EXPECT_EQ(c.reconnect, 0);
       EXPECT_EQ(c.is_net, 0);
     }},
    {"network_radio",
     {"-i", "socket://[::1]:6638", "-o", "2:ttyA"},
     [](const rcpd_config &c) {
       // The URL is stored whole, brackets included, and is_net is set from it without an option
       // of its own. The host's own colons must not be taken for the one before the port.
       EXPECT_STREQ(c.input_device, "socket://[::1]:6638");
       EXPECT_EQ(c.is_net, 1);
       EXPECT_EQ(c.is_spi, 0);
     }},
    {"bindings_in_order",
     {"-o", "3:d", "-i", "dev", "-o", "0:a", "-o", "2:", "-o", "1:x:y"},
     [](const rcpd_config &c) {
       // Bindings keep the order of the command line and are not sorted by nli: 3, 0, 2, 1. Four
       // is also the most that fit; the fifth_binding row shows the next one refused.
       ASSERT_EQ(c.binding_count, 4);
       EXPECT_EQ(c.bindings[0].nli, 3);
       EXPECT_STREQ(c.bindings[0].pty_path, "d");
       EXPECT_EQ(c.bindings[1].nli, 0);
       EXPECT_EQ(c.bindings[2].nli, 2);
       EXPECT_STREQ(c.bindings[2].pty_path, "");  // empty path after the colon
       EXPECT_EQ(c.bindings[3].nli, 1);
       EXPECT_STREQ(c.bindings[3].pty_path, "x:y");  // after the first colon
     }},
    {"pty_path_of_255_characters",
     {"-i", "dev", "-o", "1:" + std::string(255, 'p')},
     [](const rcpd_config &c) {
       // 255 characters is the longest path accepted; pty_path_of_256_characters covers the first
       // length refused.
       ASSERT_EQ(c.binding_count, 1);
       EXPECT_EQ(std::string(c.bindings[0].pty_path), std::string(255, 'p'));
     }},
    {"trace_hex_mask", with_io({"-t", "2:0x0800"}),
     [](const rcpd_config &c) {
       EXPECT_EQ(c.trace_enabled, 1);
       EXPECT_EQ(c.trace_level, 2u);
       // The mask is read as hexadecimal with or without the 0x prefix: 0x0800 gives 0x800 here,
       // and the bare ffffffff in the next row gives all 32 bits.
       EXPECT_EQ(c.trace_mask, 0x800u);
     }},
    {"trace_all_masks", with_io({"-t", "4:ffffffff"}),
     [](const rcpd_config &c) {
       EXPECT_EQ(c.trace_level, 4u);
       EXPECT_EQ(c.trace_mask, 0xFFFFFFFFu);
     }},
    {"softreset_threshold_raised", with_io({"-M", "1:50"}),
     [](const rcpd_config &c) {
       EXPECT_EQ(c.softreset_mode, 1);
       // A threshold outside 100 to 1000 is moved to the nearer limit instead of being refused: 50
       // becomes 100 here, and 5000 becomes 1000 in the next row. The mode gets no such treatment,
       // as 257 is an error in the refusal table.
       EXPECT_EQ(c.softreset_threshold, 100);
     }},
    {"softreset_threshold_lowered", with_io({"-M", "3:5000"}),
     [](const rcpd_config &c) {
       EXPECT_EQ(c.softreset_mode, 3);
       EXPECT_EQ(c.softreset_threshold, 1000);
     }},
    {"numbers_with_blanks_and_sign",
     with_io({"-k", " 7", "-m", " +3", "-c", "0", "-S", "+2500000"}),
     [](const rcpd_config &c) {
       // Blanks and a plus sign before the digits are accepted, so " +3" is 3. Anything between
       // the digits and the end or colon is not: "1 :100" is refused for its blank.
       EXPECT_EQ(c.missed_keepalive_max, 7);
       EXPECT_EQ(c.spi_mode, 3);
       // Zero is a valid delay, although a speed of zero is refused.
       EXPECT_EQ(c.spi_cs_delay_us, 0);
       EXPECT_EQ(c.spi_speed_hz, 2500000u);
     }},
    {"range_limits",
     with_io({"-k", "255", "-c", "65535", "-S", "4294967295", "-M", "255:1000", "-t",
              "0:0xFFFFFFFF", "--capture-size", "4294967295", "--capture-files", "4294967295"}),
     [](const rcpd_config &c) {
       // Every value here is the largest its option takes. One more is refused, as the rows for
       // 65536 and 4294967296 show, so a field narrowed by mistake would fail here.
       EXPECT_EQ(c.missed_keepalive_max, 255);
       EXPECT_EQ(c.spi_cs_delay_us, 65535);
       EXPECT_EQ(c.spi_speed_hz, 4294967295u);
       EXPECT_EQ(c.softreset_mode, 255);
       EXPECT_EQ(c.trace_level, 0u);
       EXPECT_EQ(c.trace_mask, 0xFFFFFFFFu);
       EXPECT_EQ(c.capture_size_mb, 4294967295u);
       EXPECT_EQ(c.capture_files, 4294967295u);
     }},
    {"long_options",
     with_io({"--pid-file", "run/rcpd.pid", "--capture-size=5", "--capture-files", "3", "--baud",
              "921600", "--flow-control", "--reconnect"}),
     [](const rcpd_config &c) {
       // Long options take their value either as the next argument or after an equals sign; this
       // line mixes both forms.
       EXPECT_STREQ(c.pid_file, "run/rcpd.pid");
       EXPECT_EQ(c.capture_size_mb, 5u);
       EXPECT_EQ(c.capture_files, 3u);
       EXPECT_EQ(c.uart_baud, 921600u);
       EXPECT_EQ(c.uart_baud_given, 1);
       EXPECT_EQ(c.uart_flow_control, 1);
       EXPECT_EQ(c.reconnect, 1);
     }},
    {"reconnect_on_spi",
     {"-s", "-i", "spidev", "-o", "2:ttyA", "-I", "5:chip", "--reconnect"},
     [](const rcpd_config &c) {
       // Unlike --baud and --flow-control, --reconnect is accepted together with -s. The -I is
       // there because an SPI line without an interrupt line is refused.
       EXPECT_EQ(c.is_spi, 1);
       EXPECT_EQ(c.reconnect, 1);
     }},
    {"baud_not_a_terminal_speed_is_the_ports_to_refuse", with_io({"--baud=12345"}),
     [](const rcpd_config &c) { EXPECT_EQ(c.uart_baud, 12345u); }},
    {"long_options_zero_and_repeated",
     with_io({"--pid-file=a", "--pid-file", "b", "--capture-size", "9", "--capture-size", "0",
              "--capture-files", "0"}),
     [](const rcpd_config &c) {
       // The last occurrence wins, and a zero counts as a value: --capture-size 9 followed by 0
       // leaves 0, not 9.
       EXPECT_STREQ(c.pid_file, "b");
       EXPECT_EQ(c.capture_size_mb, 0u);
       EXPECT_EQ(c.capture_files, 0u);
     }},
    {"flags_and_texts",
     with_io({"-D", "-s", "-p", "cap.pcap", "-I", "5:chipA", "-C", "4:chipB", "-R", "3:chipC", "-r",
              "7", "stray"}),
     [](const rcpd_config &c) {
       // The line also carries "-r 7" and the word "stray", which must not make the parse fail; no
       // field is checked for either.
       EXPECT_EQ(c.daemonize, 1);
       EXPECT_EQ(c.is_spi, 1);
       EXPECT_EQ(c.pcap_enabled, 1);
       EXPECT_STREQ(c.pcap_file_name, "cap.pcap");
       EXPECT_STREQ(c.int_gpio, "5:chipA");
       EXPECT_STREQ(c.cs_gpio, "4:chipB");
       EXPECT_STREQ(c.reset_gpio, "3:chipC");
     }},
    {"repeated_option_overwrites", with_io({"-i", "other", "-k", "1", "-k", "2"}),
     [](const rcpd_config &c) {
       // with_io has already given "-i dev", so "other" is the second input and replaces the first
       // without an error.
       EXPECT_STREQ(c.input_device, "other");
       EXPECT_EQ(c.missed_keepalive_max, 2);
     }},
};

INSTANTIATE_TEST_SUITE_P(Values, CmdlineAccepts, testing::ValuesIn(ACCEPTS),
                         [](const auto &info) { return std::string(info.param.name); });

// -h prints the usage and lets parsing go on, so a line that is otherwise complete is still
// accepted. With -h alone, the missing output is then refused and the usage appears twice, as in
// help_alone. --help differs: it ends the parse with status 0.
TEST_F(CmdlineParse, HelpWithValidLinePrintsUsageAndAccepts) {
  testing::internal::CaptureStdout();
  bool ok = parse(with_io({"-h"}));
  // The capture works on the file descriptor, so text still waiting in stdio's buffer has to be
  // flushed before it is collected.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_text());
  EXPECT_TRUE(ok);
}

// The options after the unknown one must still be parsed and the line accepted. Only part of the
// message is compared, because getopt puts the program name before it.
TEST_F(CmdlineParse, UnknownOptionIsReportedByGetoptAndIgnored) {
  testing::internal::CaptureStderr();
  bool ok = parse(with_io({"-x", "-r", "7"}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid option -- 'x'"),
            std::string::npos);
  EXPECT_TRUE(ok);
}

}  // namespace
