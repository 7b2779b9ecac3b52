// The failure line: "rcpd: <what>: <subject>: <strerror> (<hint>)" with the
// parts that are given, printed once at a failing exit, and carried from the
// daemon to the starting process through the start-up pipe.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "osif/zb_osif_fail.h"
#include "osif/zb_unix.h"

namespace {

// One case of the failure line: a null what, subject or hint and an err of 0 each mean that the
// part is not given.
struct note_case {
  const char *name;
  const char *what;
  const char *subject;
  int err;
  const char *hint;
  const char *line;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const note_case &c, std::ostream *os) {
  *os << c.name;
}

// Separators come and go with their parts: without a subject the error text follows what directly,
// and with err 0 the hint follows the subject. A null what is replaced by the word "failure", so
// the line still has a head.
const note_case NOTES[] = {
    {"Everything", "cannot open the radio device", "/dev/ttyACM0", ENOENT, "check the cable",
     "rcpd: cannot open the radio device: /dev/ttyACM0: No such file or directory (check the "
     "cable)"},
    {"NoSubject", "waiting for I/O", nullptr, EBADF, nullptr,
     "rcpd: waiting for I/O: Bad file descriptor"},
    {"NoError", "invalid GPIO line option", "x:/dev/gpiochip0", 0, "give <line>:<GPIO device>",
     "rcpd: invalid GPIO line option: x:/dev/gpiochip0 (give <line>:<GPIO device>)"},
    {"WhatOnly", "daemon ended before reporting its start-up", nullptr, 0, nullptr,
     "rcpd: daemon ended before reporting its start-up"},
    {"NoWhat", nullptr, "/dev/x", 0, nullptr, "rcpd: failure: /dev/x"},
};

class OsifFailNote : public testing::TestWithParam<note_case> {};

TEST_P(OsifFailNote, FormatsTheGivenParts) {
  const note_case &c = GetParam();
  osif_fail_note(c.what, c.subject, c.err, c.hint);
  EXPECT_STREQ(osif_fail_line(), c.line);
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Parts, OsifFailNote, testing::ValuesIn(NOTES),
                         [](const auto &info) { return std::string(info.param.name); });

// The subject alone is twice the line's size, so the cut falls inside it and the hint is never
// reached. The length is one below the size because the terminating NUL takes the last byte; rfind
// with position 0 tests for a prefix.
TEST(OsifFail, LongPartsAreCutToTheLine) {
  const std::string subject(2 * OSIF_FAIL_LINE_SIZE, 'p');
  osif_fail_note("cannot open the capture file", subject.c_str(), ENOENT, "hint");
  EXPECT_EQ(strlen(osif_fail_line()), OSIF_FAIL_LINE_SIZE - 1);
  EXPECT_EQ(std::string(osif_fail_line()).rfind("rcpd: cannot open the capture file: ppp", 0), 0u);
}

// A code of -(256 + e) carries the errno e for e from 1 to 255. Both neighbours of that range,
// -256 and -512, give 0, as do small negative codes, zero and positive values.
TEST(OsifFail, ErrnoOfResultCodes) {
  const struct {
    int32_t code;
    int err;
  } cases[] = {{-(256 + ENOENT), ENOENT},
               {-(256 + 255), 255},
               {-256, 0},
               {-1, 0},
               {-5, 0},
               {-48, 0},
               {-512, 0},
               {0, 0},
               {12, 0}};
  for (const auto &c : cases) EXPECT_EQ(osif_fail_errno(c.code), c.err) << c.code;
}

TEST(OsifFail, LineFromElsewhereStopsAtItsFirstLineEnd) {
  const char text[] = "rcpd: one\nrcpd: two";
  osif_fail_set_line(text, sizeof(text) - 1);
  EXPECT_STREQ(osif_fail_line(), "rcpd: one");
  const std::string big(OSIF_FAIL_LINE_SIZE + 10, 'x');
  osif_fail_set_line(big.data(), big.size());
  EXPECT_EQ(strlen(osif_fail_line()), OSIF_FAIL_LINE_SIZE - 1);
  osif_fail_set_line("abc", 2);  // not NUL-terminated within len
  EXPECT_STREQ(osif_fail_line(), "ab");
}

// Only lambdas that capture nothing convert to this function pointer, so what they print must come
// from the noted state or from constants.
std::string printed(void (*print)()) {
  testing::internal::CaptureStderr();
  print();
  return testing::internal::GetCapturedStderr();
}

TEST(OsifFail, PrintedOnceAndNotWhenPassedOn) {
  osif_fail_note("cannot open the radio device", "/dev/x", ENOENT, nullptr);
  EXPECT_EQ(printed([] { osif_fail_print_exit(255); }),
            "rcpd: cannot open the radio device: /dev/x: No such file or directory\n");
  EXPECT_EQ(printed([] { osif_fail_print_exit(255); }), "");
  // This note has not been printed yet, so the empty output below comes from passing it on and not
  // from the print-once rule.
  osif_fail_note("cannot open the capture file", "/x/y", ENOENT, nullptr);
  osif_fail_passed_on();
  EXPECT_EQ(printed([] { osif_fail_print_exit(208); }), "");
}

TEST(OsifFail, ExitWithoutANoteNamesTheCode) {
  // The note is process-wide state that earlier tests may have left behind; the fallback text with
  // the code appears only when there is none.
  osif_fail_clear();
  EXPECT_EQ(printed([] { osif_fail_print_exit(-7); }),
            "rcpd: stopped with code: -7 (the reason is in the trace: run with -t 1:0xffffffff)\n");
}

TEST(OsifFail, SurvivedFailureIsPrintedAtOnceAndForgotten) {
  osif_fail_note("cannot open the GPIO device", "/dev/gpiochip9", ENOENT, nullptr);
  // The warning's text takes the hint's place in the parentheses. Printing also empties the line,
  // so the second call below has nothing to report.
  EXPECT_EQ(printed([] { osif_fail_warn_noted("running without radio resets"); }),
            "rcpd: cannot open the GPIO device: /dev/gpiochip9: No such file or directory "
            "(running without radio resets)\n");
  EXPECT_STREQ(osif_fail_line(), "");
  EXPECT_EQ(printed([] { osif_fail_warn_noted("again"); }), "");
}

// ---- Through the daemon start-up pipe ----

struct handshake_case {
  const char *name;
  int32_t report;
  const char *noted;  // noted by the daemon before it reports; null: nothing
  // A failure comes back as the reported code itself; a reported 0 comes back as -3, since 0 from
  // osif_daemonize marks the daemon's side.
  int32_t result;     // of osif_daemonize in the starting process
  const char *line;   // the starting process's line afterwards
};

void PrintTo(const handshake_case &c, std::ostream *os) {
  *os << c.name;
}

const handshake_case HANDSHAKES[] = {
    {"FailureWithItsLine", -1, "pty", -1, "rcpd: cannot create the pseudo-terminal link: pty"},
    {"FailureWithoutALine", -48, nullptr, -48, ""},
    {"SuccessCarriesNoLine", 0, "pty", -3, ""},
};

class OsifFailDaemon : public testing::TestWithParam<handshake_case> {};

// The starting process (a child of the test) writes its result and its
// line into a pipe; the daemon notes and reports as the case says.
TEST_P(OsifFailDaemon, StartingProcessTakesTheDaemonsLine) {
  const handshake_case &c = GetParam();
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    // The fork copied any note of the earlier tests, which would otherwise show up in the cases
    // that expect an empty line.
    osif_fail_clear();
    osif_daemon_pipe handshake = OSIF_DAEMON_PIPE_NONE;
    const int32_t rc = osif_daemonize(&handshake);
    if (rc == 0) {  // the daemon
      if (c.noted != nullptr)
        osif_fail_note("cannot create the pseudo-terminal link", c.noted, 0, nullptr);
      // The note has to be made before this call, which is what hands the result to the starting
      // process. _exit then keeps the daemon from running on into the rest of the test.
      osif_daemon_report(&handshake, c.report);
      _exit(0);
    }
    // For a failure without a line this gives "-48|", so an empty line still differs from no
    // output at all.
    const std::string text = std::to_string(rc) + "|" + osif_fail_line();
    _exit(write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
  }
  // The read loop ends only when no process holds the write end any more, so the test's own copy
  // must go first.
  close(out[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(out[0]);
  int status = -1;
  // Only the direct child, the starting process, is reaped here; its exit status 0 says that the
  // whole text was written.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, std::to_string(c.result) + "|" + c.line);
}

INSTANTIATE_TEST_SUITE_P(Handshake, OsifFailDaemon, testing::ValuesIn(HANDSHAKES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
