/*
 * Stands in for the spidev functions with a scripted recorder, encodes frames, and reads the trace
 * file and the console back for checks. A transfer records what was sent and then uses up the next
 * queued reply, so a test queues its replies before the exchange and resets the shared state
 * between cases. The trace helpers read a log file in a temporary directory, which the environment
 * registered at the end opens before the first test and removes after the last.
 */
#include "link_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framing/zb_hdlc.h"
#include "osif/zb_osif_spi.h"
#include "osif/zb_random.h"
#include "trace/zb_trace.h"

spi_double_state g_spi_double;

void spi_double_reset(void) {
  g_spi_double = spi_double_state{};
}

int32_t spi_open_device(const char *, uint8_t, uint32_t, bool) {
  return -(256 + ENODEV);
}

int32_t spi_transfer(int32_t, uint8_t *tx, uint32_t tx_len, uint8_t *rx, uint32_t rx_len,
                     uint32_t speed_hz, uint16_t cs_delay_us) {
  // The transmit length decides; the receive length counts only when that is zero.
  const uint32_t len = tx_len != 0 ? tx_len : rx_len;
  EXPECT_GT(len, 0u);
  EXPECT_GE(rx_len, len);
  // The record is taken while the last byte is zero, and 0xFF is put back afterwards, so the
  // caller finds its buffer filled as before.
  tx[len - 1] = 0x00;
  g_spi_double.xfers.push_back({bytes(tx, tx + len), len, speed_hz, cs_delay_us});
  g_spi_double.calls.push_back(spi_call::transfer);
  tx[len - 1] = 0xFF;
  bytes reply;
  if (!g_spi_double.replies.empty()) {
    reply = g_spi_double.replies.front();
    g_spi_double.replies.pop_front();
  }
  // A reply longer than the exchange is cut at len, and a short one is followed by 0xFF. This
  // happens even when a failure is scripted, so tests can show that such a reply is not used.
  for (uint32_t i = 0; i < len; ++i) rx[i] = i < reply.size() ? reply[i] : 0xFF;
  return g_spi_double.transfer_result;
}

int32_t spi_wakeup_frame(int32_t, bool normal) {
  g_spi_double.calls.push_back(normal ? spi_call::wake_normal : spi_call::wake_low);
  return g_spi_double.wakeup_result;
}

bytes spi_frame(uint8_t flag, uint16_t accept, uint16_t data, const bytes &payload) {
  // The data length is taken as given and need not match the payload, so a frame can announce more
  // than it carries. Lengths go low byte first: 300 becomes 0x2C 0x01.
  bytes f = {flag, uint8_t(accept), uint8_t(accept >> 8), uint8_t(data), uint8_t(data >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

bytes late(size_t n, const bytes &frame) {
  bytes out(n, 0xFF);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

static void put_escaped(bytes *out, uint8_t b) {
  if (hdlc_needs_escape(b)) {
    out->push_back(HDLC_ESC);
    out->push_back(b ^ HDLC_ESC_XOR);
  } else {
    out->push_back(b);
  }
}

bytes hdlc_encode(const bytes &frame) {
  // The FCS covers the frame before escaping and is sent complemented, low byte first; its own
  // bytes may need escaping too.
  const uint16_t fcs = uint16_t(~fcs16_calc(frame.data(), HDLC_FCS_INIT, uint32_t(frame.size())));
  bytes out = {HDLC_FLAG};
  for (uint8_t b : frame) put_escaped(&out, b);
  put_escaped(&out, uint8_t(fcs));
  put_escaped(&out, uint8_t(fcs >> 8));
  out.push_back(HDLC_FLAG);
  return out;
}

// ---- Host trace ----

static std::string s_dir;

void link_env::SetUp() {
  std::string tmpl = testing::TempDir() + "rcpd_link_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  s_dir = tmpl;
  ASSERT_EQ(chdir(s_dir.c_str()), 0);
  htrace_open("link_test");
  htrace_set_level(4);
  htrace_set_mask(HTRACE_ALL);
}

void link_env::TearDown() {
  htrace_close();
  std::filesystem::remove_all(s_dir);
}

std::string link_env::dir() {
  return s_dir;
}

static std::string read_trace() {
  // Lines still buffered would be missing from the file otherwise.
  htrace_flush();
  std::ifstream in(s_dir + "/link_test.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

trace_log::trace_log() : start_(read_trace().size()) {}

std::string trace_log::text() const {
  const std::string all = read_trace();
  // The check matters because substr throws when the start lies past the end.
  return all.size() > start_ ? all.substr(start_) : "";
}

// ---- Console log ----

// A terminal, where the lines show their level's colour.
console_capture::console_capture() : tty_(std::make_unique<tty_recorder>(STDOUT_FILENO)) {}

console_capture::~console_capture() {
  if (!done_) lines();
}

// Colour sequence of each console level.
static const char *const LEVEL_COLOURS[] = {"\x1b[31m", "\x1b[33m", "\x1b[35m", "\x1b[34m",
                                            "\x1b[32m"};

static console_line parse_line(const std::string &line) {
  // Level 99 marks a line without a known colour; a line without the program's name also keeps its
  // whole text.
  console_line out{99, line};
  const size_t name = line.find("] link_test: ");
  if (name == std::string::npos) return out;
  std::string rest = line.substr(name + strlen("] link_test: "));
  for (uint32_t level = 0; level < 5; ++level) {
    const std::string colour = LEVEL_COLOURS[level];
    if (rest.compare(0, colour.size(), colour) == 0) {
      out.level = level;
      rest = rest.substr(colour.size());
      break;
    }
  }
  const size_t end = rest.rfind("\x1b[0m");
  out.text = end == std::string::npos ? rest : rest.substr(0, end);
  return out;
}

std::vector<console_line> console_capture::lines() {
  const std::string all = tty_->finish();
  done_ = true;
  std::vector<console_line> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) end = all.size();
    out.push_back(parse_line(all.substr(at, end - at)));
    at = end + 2;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<console_line> &lines) {
  std::vector<std::string> out;
  for (const console_line &l : lines) out.push_back(l.text);
  return out;
}

// Registered during static initialisation, before the tests run; the framework owns and deletes
// the object.
testing::Environment *const g_link_env = testing::AddGlobalTestEnvironment(new link_env);
