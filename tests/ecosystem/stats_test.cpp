// Statistics: counts in, console lines out, and the SIGUSR1 request.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/rcpd_app.h"
#include "app/rcpd_stats.h"
#include "eco_support.h"
#include "framing/rcpd.h"
#include "kiv_trace.h"
#include "osif/zb_osif_ipc.h"

namespace {

using bytes = std::vector<uint8_t>;

// The counters and g_rcpd_config are process-wide, so the fixture clears both before and after
// every test. The reset does not clear a pending print request: a test that raises one must use it
// up with rcpd_stats_print, or the next test sees it.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    rcpd_stats_reset();
    g_rcpd_config = rcpd_config{};
  }
  void TearDown() override {
    rcpd_stats_reset();
    // PrintWritesOneConsoleLinePerNliAndTheRadio leaves pointers to its own local arrays in the
    // configuration; they dangle once its body returns and must not outlive this call.
    g_rcpd_config = rcpd_config{};
  }
  static std::string nli_line(uint8_t nli, const char *path) {
    char line[RCPD_STATS_LINE_SIZE];
    // A negative return is a refusal, as the -23 cases below show; otherwise it is the length of
    // the text.
    EXPECT_GE(rcpd_stats_format_nli(nli, path, line, sizeof line), 0);
    return line;
  }
  static std::string radio_line(const char *path, uint8_t is_spi) {
    char line[RCPD_STATS_LINE_SIZE];
    EXPECT_GE(rcpd_stats_format_radio(path, is_spi, line, sizeof line), 0);
    return line;
  }
};

// A frame counts when its closing flag passes, however the reads split it.
TEST_F(Stats, HdlcFramesAreCountedByTheirClosingFlag) {
  // Each chunk stands for one read or write. The count takes in flags and escape bytes as they
  // pass: 7E 81 7E 82 7E is 5 bytes but 2 frames, because the middle flag closes one frame and
  // opens the next.
  struct row {
    const char *what;
    std::vector<bytes> chunks;
    uint64_t frames;
    uint64_t count;
  } rows[] = {
      {"one frame in one read", {{0x7E, 0x81, 0x02, 0x03, 0x7E}}, 1, 5},
      {"frame split over three reads", {{0x7E, 0x81}, {0x02}, {0x03, 0x7E}}, 1, 5},
      {"doubled flags between frames", {{0x7E, 0x7E, 0x81, 0x7E, 0x7E, 0x82, 0x7E}}, 2, 7},
      {"closing flag opens the next frame", {{0x7E, 0x81, 0x7E, 0x82, 0x7E}}, 2, 5},
      {"flags only", {{0x7E, 0x7E}, {0x7E}}, 0, 3},
      {"no closing flag yet", {{0x7E, 0x81, 0x02}}, 0, 3},
      {"escaped flag value", {{0x7E, 0x7D, 0x5E, 0x7E}}, 1, 4},
      {"empty write", {{}}, 0, 0},
      {"data ends one read, its flag starts the next", {{0x81, 0x02}, {0x7E, 0x7E}}, 1, 4},
      {"read of the opening flag alone", {{0x7E}, {0x81, 0x7E}, {0x7E}}, 1, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    for (bool in : {true, false}) {
      // The reset must also forget a frame left open. The row "no closing flag yet" ends inside
      // one; if that survived, the opening flag of the next row would close it and give 2 frames
      // instead of 1.
      rcpd_stats_reset();
      for (const bytes &c : r.chunks) {
        // The empty chunk is passed as a null pointer with size 0, which must count nothing.
        const uint8_t *data = c.empty() ? nullptr : c.data();
        in ? rcpd_stats_hdlc_in(1, data, uint32_t(c.size()))
           : rcpd_stats_hdlc_out(1, data, uint32_t(c.size()));
      }
      const rcpd_stats_slot &s = rcpd_stats_get()->slot[1];
      const rcpd_stats_flow &counted = in ? s.in : s.out;
      const rcpd_stats_flow &other = in ? s.out : s.in;
      EXPECT_EQ(counted.frames, r.frames) << (in ? "in" : "out");
      EXPECT_EQ(counted.bytes, r.count) << (in ? "in" : "out");
      EXPECT_EQ(other.bytes, 0u) << "directions are counted apart";
    }
  }
}

// Slot 2 gets its frame in two halves with a whole radio frame between them. If the slots shared
// the open-frame state, the radio's first flag would close slot 2's half and the radio would show
// 2 frames.
TEST_F(Stats, SlotsAreKeptApartAndBadSlotsCountNothing) {
  const uint8_t frame[] = {0x7E, 0xA0, 0x06, 0x7E};
  rcpd_stats_hdlc_in(2, frame, 2);
  rcpd_stats_hdlc_in(RCPD_STATS_RADIO, frame, sizeof frame);
  rcpd_stats_hdlc_in(2, frame + 2, 2);
  rcpd_stats_hdlc_in(RCPD_STATS_SLOTS, frame, sizeof frame);  // an assertion, ignored
  rcpd_stats_drop(RCPD_STATS_SLOTS, RCPD_DROP_NO_STACK, 1);
  // The slot is valid here and only the reason is out of range, so each argument is checked by
  // itself.
  rcpd_stats_drop(0, RCPD_DROP_REASONS, 1);
  rcpd_stats_radio_event(RCPD_STAT_EVENTS);
  const rcpd_stats *st = rcpd_stats_get();
  EXPECT_EQ(st->slot[2].in.frames, 1u);
  EXPECT_EQ(st->slot[RCPD_STATS_RADIO].in.frames, 1u);
  EXPECT_EQ(st->slot[0].dropped[RCPD_DROP_NO_STACK], 0u);
  for (uint64_t e : st->radio_events) EXPECT_EQ(e, 0u);
}

// A ring emptied while its frames cannot go anywhere: whole frames and a
// started one count, flags alone do not. The rows start at a position that
// makes the stored bytes wrap around the end of the storage.
TEST_F(Stats, DroppedRingCountsItsFrames) {
  struct row {
    const char *what;
    bytes stored;
    uint64_t frames;
  } rows[] = {
      {"two whole frames", {0x7E, 0x81, 0x7E, 0x7E, 0x82, 0x02, 0x7E}, 2},
      {"a whole frame and a started one", {0x7E, 0x81, 0x02, 0x7E, 0x82}, 2},
      {"the end of a frame", {0x81, 0x02, 0x7E}, 1},
      {"flags only", {0x7E, 0x7E}, 0},
      {"empty", {}, 0},
  };
  static rcpd_rb rb;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rcpd_stats_reset();
    rcpd_rb_init(&rb);
    // Done after the init, which would overwrite it. Equal positions mean an empty ring; from here
    // the 7 bytes of the first row fill the last 3 places and go on with 4 at the start.
    rb.head = rb.tail = RCPD_RB_SIZE - 3;
    for (uint8_t b : r.stored) rcpd_rb_put(&rb, b);
    // Unlike the HDLC counters, this counts a frame without its closing flag: in 7E 81 02 7E 82
    // the lone 82 is the second lost frame.
    rcpd_stats_drop_ring(1, RCPD_DROP_RADIO_CLOSED, &rb);
    EXPECT_EQ(rcpd_stats_get()->slot[1].dropped[RCPD_DROP_RADIO_CLOSED], r.frames);
  }
}

TEST_F(Stats, LinesShowEveryCounter) {
  const uint8_t two_frames[] = {0x7E, 0x82, 0x02, 0x01, 0x7E, 0x82, 0x02, 0x02, 0x7E};
  rcpd_stats_hdlc_in(2, two_frames, sizeof two_frames);
  // The first 5 bytes end at the shared middle flag, so this direction shows 1 frame and 5 bytes
  // against 2 and 9 in the other.
  rcpd_stats_hdlc_out(2, two_frames, 5);
  // The line's total is the sum over the reasons: 3 + 1 + 2 = 6.
  rcpd_stats_drop(2, RCPD_DROP_RADIO_CLOSED, 3);
  rcpd_stats_drop(2, RCPD_DROP_NO_STACK, 1);
  rcpd_stats_drop(2, RCPD_DROP_WRONG_NLI, 2);
  // These calls count one frame each with the given length and look for no flags: 40 + 8 gives 2
  // frames and 48 bytes.
  rcpd_stats_frame_out(RCPD_STATS_RADIO, 40);
  rcpd_stats_frame_out(RCPD_STATS_RADIO, 8);
  rcpd_stats_frame_in(RCPD_STATS_RADIO, 11);
  rcpd_stats_drop(RCPD_STATS_RADIO, RCPD_DROP_TOO_BIG, 1);
  rcpd_stats_drop(RCPD_STATS_RADIO, RCPD_DROP_BAD_FRAME, 2);
  const uint8_t events[] = {RCPD_STAT_SPI_EXCHANGE,     RCPD_STAT_SPI_EXCHANGE,
                            RCPD_STAT_SPI_EXCHANGE,     RCPD_STAT_SPI_BUSY,
                            RCPD_STAT_SPI_BROKEN,       RCPD_STAT_SPI_BROKEN,
                            RCPD_STAT_SPI_REFUSED,      RCPD_STAT_RESET,
                            RCPD_STAT_KEEPALIVE_MISSED, RCPD_STAT_KEEPALIVE_MISSED};
  for (uint8_t e : events) rcpd_stats_radio_event(e);

  EXPECT_EQ(
      nli_line(2, "/dev/ttyMACSPL"),
      "stats nli 2 /dev/ttyMACSPL: from stack 2 frames 9 bytes, to stack 1 frames 5 bytes, "
      "dropped 6 (radio closed 3, no stack 1, too big 0, bad frame 0, wrong nli 2, no room 0)");
  // A null path is shown as "-".
  EXPECT_EQ(
      nli_line(0, nullptr),
      "stats nli 0 -: from stack 0 frames 0 bytes, to stack 0 frames 0 bytes, "
      "dropped 0 (radio closed 0, no stack 0, too big 0, bad frame 0, wrong nli 0, no room 0)");
  const std::string radio =
      "stats radio /dev/spidev0.0: from radio 1 frames 11 bytes, to radio 2 frames 48 bytes, "
      "dropped 3 (radio closed 0, no stack 0, too big 1, bad frame 2, wrong nli 0, no room 0), "
      "resets 1, "
      "keep-alives missed 2";
  EXPECT_EQ(radio_line("/dev/spidev0.0", 0), radio);
  // The SPI part is only appended; the text before it is the same as on a UART.
  EXPECT_EQ(radio_line("/dev/spidev0.0", 1),
            radio + ", spi exchanges 3, busy 1, broken 2, refused 1");
}

TEST_F(Stats, LinesAreCutToTheBufferAndBadArgumentsRefused) {
  const std::string full = nli_line(1, "/dev/ttyOT");
  char small[21];
  // The return is the length after the cut, not the length the full line would need as with
  // snprintf: 21 bytes hold 20 characters and the terminator.
  EXPECT_EQ(rcpd_stats_format_nli(1, "/dev/ttyOT", small, sizeof small), 20);
  EXPECT_EQ(std::string(small), full.substr(0, 20));
  char one[1];
  // A buffer with room for the terminator alone is valid and gives an empty string; only size 0 is
  // refused, below.
  EXPECT_EQ(rcpd_stats_format_radio("/dev/ttyACM0", 1, one, sizeof one), 0);
  EXPECT_EQ(one[0], '\0');
  char line[RCPD_STATS_LINE_SIZE];
  EXPECT_EQ(rcpd_stats_format_nli(RCPD_STATS_NLI_SLOTS, "x", line, sizeof line), -23);
  EXPECT_EQ(rcpd_stats_format_nli(0, "x", nullptr, sizeof line), -23);
  EXPECT_EQ(rcpd_stats_format_radio("x", 0, line, 0), -23);
}

// Standard output of one call, through a file in a private directory.
std::string stdout_of(void (*fn)(void)) {
  eco_dir dir;
  const std::string path = dir.file("stdout");
  // Text already buffered must go to the real output, or it would end up in the captured file.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDOUT_FILENO);
  close(fd);
  fn();
  // Flushed before the descriptor is put back; otherwise the output of fn would miss the file.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return eco_read_file(path);
}

// Bound NLIs in command-line order, then unbound ones that saw traffic,
// then the radio; an unbound NLI without traffic gets no line.
TEST_F(Stats, PrintWritesOneConsoleLinePerNliAndTheRadio) {
  char p2[] = "/dev/ttyMACSPL";
  char p0[] = "/dev/ttyOpenThread";
  char radio[] = "/dev/ttyACM0";
  // NLI 2 is bound before NLI 0, so command-line order and numeric order give different output.
  g_rcpd_config.binding_count = 2;
  g_rcpd_config.bindings[0] = {2, p2};
  g_rcpd_config.bindings[1] = {0, p0};
  g_rcpd_config.input_device = radio;
  // NLI 3 is unbound and has no frames; dropped ones alone are enough to earn it a line.
  rcpd_stats_drop(3, RCPD_DROP_NO_STACK, 2);
  rcpd_stats_request();
  ASSERT_TRUE(rcpd_stats_pending());
  const int32_t saved_out = kiv_out;
  kiv_out = 1;
  const std::string out = stdout_of(rcpd_stats_print);
  kiv_out = saved_out;
  EXPECT_FALSE(rcpd_stats_pending());
  const size_t l2 = out.find("stats nli 2 /dev/ttyMACSPL: ");
  const size_t l0 = out.find("stats nli 0 /dev/ttyOpenThread: ");
  const size_t l3 = out.find(
      "stats nli 3 -: from stack 0 frames 0 bytes, to stack 0 frames 0 "
      "bytes, dropped 2 (radio closed 0, no stack 2,");
  const size_t lr = out.find("stats radio /dev/ttyACM0: ");
  ASSERT_NE(l2, std::string::npos) << out;
  ASSERT_NE(l0, std::string::npos) << out;
  ASSERT_NE(l3, std::string::npos) << out;
  ASSERT_NE(lr, std::string::npos) << out;
  EXPECT_LT(l2, l0);
  EXPECT_LT(l0, l3);
  EXPECT_LT(l3, lr);
  EXPECT_EQ(out.find("stats nli 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("spi exchanges"), std::string::npos) << "UART run: no SPI part";

  kiv_out = 0;
  EXPECT_EQ(stdout_of(rcpd_stats_print), "") << "console off: nothing printed";
  kiv_out = saved_out;
}

// The handler only raises the request, and interrupts a wait rather than
// restarting it.
TEST_F(Stats, Sigusr1RaisesTheRequestWithoutRestartingCalls) {
  // The previous action is kept, since the handler would otherwise stay installed for the rest of
  // the process.
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &old), 0);
  ASSERT_EQ(rcpd_stats_install_signal(), 0);
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
  EXPECT_FALSE(rcpd_stats_pending());
  // Taken at once, and the next wait, even one without a time limit,
  // ends for it.
  raise(SIGUSR1);
  EXPECT_TRUE(rcpd_stats_pending());
  // The handler has already run, so no signal is left to interrupt this wait. With no descriptors
  // and no time limit it ends only because the earlier signal is noticed. EINTR is 4 on Linux,
  // which makes the result -260.
  EXPECT_EQ(osif_io_wait(nullptr, 0, OSIF_IO_NO_TIMEOUT), -(256 + EINTR));
  rcpd_stats_reset();
  EXPECT_TRUE(rcpd_stats_pending()) << "a reset leaves the request";
  const int32_t saved_out = kiv_out;
  kiv_out = 0;
  // With the console off nothing is printed, yet the request is still used up.
  rcpd_stats_print();
  kiv_out = saved_out;
  EXPECT_FALSE(rcpd_stats_pending());
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
