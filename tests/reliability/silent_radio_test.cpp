// The real daemon on a radio that never answers: a pseudo-terminal whose
// master the test holds and never writes, while a stack sends. The console
// says so once the silence has lasted ten seconds, the statistics show it,
// and the radio's first frame ends it with a line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/reliability/pty_radio.h"
#include "tests/reliability/rel_harness.h"

namespace {

// The number after label in the last line of text that holds prefix, or -1
// when that line lacks label (or there is no such line).
long last_value(const std::string &text, const std::string &prefix, const std::string &label) {
  const size_t line = text.rfind(prefix);
  if (line == std::string::npos) return -1;
  const size_t end = text.find('\n', line);
  const std::string l = text.substr(line, end == std::string::npos ? end : end - line);
  const size_t at = l.find(label);
  return at == std::string::npos ? -1 : strtol(l.c_str() + at + label.size(), nullptr, 10);
}

TEST(silent_radio, warned_within_fifteen_seconds_and_heard_again) {
  rel_dir dir;
  pty_radio radio;
  ASSERT_TRUE(radio.open());
  rel_proc daemon;
  // Without keep-alives nothing else wakes the daemon: the warning's own
  // deadline must end its wait.
  ASSERT_TRUE(
      daemon.start({rel_daemon(), "-i", radio.slave, "-o", "0:" + dir.file("tty0"), "-k", "0"},
                   dir.path, dir.file("rcpd.out"), {"RCPD_OUT=1"}));
  rel_stack stack;
  ASSERT_TRUE(stack.open(dir.file("tty0")));
  for (uint32_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(stack.send(rel_stack_frame(0, seq, 16)));

  // A generous wait for the line, due ten seconds after the first frame.
  const std::string warning = "radio silent " + radio.slave + ": nothing received for ";
  ASSERT_TRUE(daemon.wait_output(warning, 15000)) << daemon.output();
  EXPECT_NE(daemon.output().find("while the stacks sent 3 frames"), std::string::npos)
      << daemon.output();
  EXPECT_EQ(rel_count_of(daemon.output(), warning), 1u) << "once until a minute has passed";
  EXPECT_GE(last_value(daemon.output(), warning, "nothing received for "), 10);

  daemon.signal(SIGUSR1);
  const std::string stats = "stats radio " + radio.slave + ": ";
  ASSERT_TRUE(daemon.wait_output(stats)) << daemon.output();
  EXPECT_GE(last_value(daemon.output(), stats, ", silent for "), 10) << daemon.output();

  // The radio speaks: a frame for the stack ends the silence.
  ASSERT_TRUE(radio.write(rel_hdlc_encode(rel_stack_frame(0, 1, 16))));
  ASSERT_TRUE(daemon.wait_output("radio heard again " + radio.slave + " after "))
      << daemon.output();
  daemon.signal(SIGUSR1);
  for (const uint64_t until = rel_now_ms() + REL_WAIT_MS;
       rel_count_of(daemon.output(), stats) < 2 && rel_now_ms() < until;) {
    usleep(10000);
  }
  ASSERT_EQ(rel_count_of(daemon.output(), stats), 2u) << daemon.output();
  EXPECT_EQ(last_value(daemon.output(), stats, ", silent for "), -1) << daemon.output();
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
