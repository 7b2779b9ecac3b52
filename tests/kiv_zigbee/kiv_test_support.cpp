/*
 * Loads the tab-separated tables of expected values and turns what a function prints on the
 * console into colour and message pairs. A capture first points the console at standard output and
 * switches it on, then runs the function with standard output on a pseudo-terminal, and last
 * splits the recorded text at newlines and parses each line. Problems are reported as non-fatal
 * test failures, so callers still get a result and must check its size before indexing.
 */
#include "kiv_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kiv_trace.h"
#include "tests/kiv_console/tty_capture.h"

namespace {

constexpr const char APP_NAME[] = "kiv_zigbee";
constexpr const char OUT_VAR[] = "KIV_ZIGBEE_TEST_OUT";

void console_to_stdout() {
  // Drops a value inherited from the environment before the variable's name is handed over.
  unsetenv(OUT_VAR);
  kiv_trace_config(APP_NAME, OUT_VAR);
  kiv_out = 1;
}

/* "\e[33m[hh:mm:ss.mmm] name: " + colour + message + "\e[0m\r" */
kiv_console_line parse_line(const std::string &line) {
  const std::string head = std::string("] ") + APP_NAME + ": ";
  const std::string tail = "\x1b[0m\r";
  size_t at = line.find(head);
  EXPECT_EQ(line.rfind("\x1b[33m[", 0), 0u) << line;
  EXPECT_NE(at, std::string::npos) << line;
  EXPECT_TRUE(line.size() >= tail.size() && line.ends_with(tail)) << line;
  // The checks above do not stop the function, so a malformed line comes back whole and without a
  // colour.
  if (at == std::string::npos || !line.ends_with(tail)) return {"", line};
  size_t colour_at = at + head.size();
  // A colour sequence such as "\x1b[31m" is five bytes long.
  size_t msg_at = colour_at + 5;
  // Without this, the unsigned length computed below would wrap around.
  if (msg_at > line.size() - tail.size()) return {"", line};
  return {line.substr(colour_at, 5), line.substr(msg_at, line.size() - tail.size() - msg_at)};
}

}  // namespace

std::vector<kiv_row> kiv_read_table(const std::string &name) {
  std::ifstream in(std::string(KIV_TEST_DATA_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << "cannot read " << name;
  std::vector<kiv_row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    kiv_row row;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) row.push_back(field);
    rows.push_back(row);
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

int64_t kiv_key(const std::string &field) {
  // Base 0 picks the base from the prefix, so "010" would be read as octal 8.
  return std::strtoll(field.c_str(), nullptr, 0);
}

std::vector<kiv_console_line> kiv_capture(const std::function<void()> &fn) {
  console_to_stdout();
  // A terminal, where the lines show their level's colour.
  std::string out = tty_capture(STDOUT_FILENO, fn);
  std::vector<kiv_console_line> lines;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(parse_line(line));
  return lines;
}

std::vector<std::string> kiv_capture_msgs(const std::function<void()> &fn) {
  std::vector<std::string> msgs;
  for (const kiv_console_line &line : kiv_capture(fn)) msgs.push_back(line.msg);
  return msgs;
}
