/* Helpers of the Zigbee printer tests: table files and console capture. */
#ifndef KIV_TEST_SUPPORT_H
#define KIV_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/* One row of a table file: its tab-separated fields. */
using kiv_row = std::vector<std::string>;

/* Rows of data/<name>, without the '#' comment lines. Fails the test when
 * the file cannot be read. */
std::vector<kiv_row> kiv_read_table(const std::string &name);

/* A key field: "0x" hexadecimal or decimal, possibly negative. */
int64_t kiv_key(const std::string &field);

/* One console line on standard output: its colour sequence and message. */
struct kiv_console_line {
  std::string colour;
  std::string msg;
};

/* Runs fn with the console log going to standard output only and returns
 * the lines it printed. */
std::vector<kiv_console_line> kiv_capture(const std::function<void()> &fn);

/* Messages of the lines that fn printed. */
std::vector<std::string> kiv_capture_msgs(const std::function<void()> &fn);

inline const std::string KIV_RED = "\x1b[31m";
inline const std::string KIV_MAGENTA = "\x1b[35m";
inline const std::string KIV_GREEN = "\x1b[32m";

#endif /* KIV_TEST_SUPPORT_H */
