// A capture into a FIFO: the stream starts, header first, when a reader
// opens it, starts again for the next reader, and never waits for a reader
// that takes nothing. The test plays the main loop's part with the
// capture's hooks, and reads the streams back with libpcap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/rcpd_capture.h"
#include "osif/zb_osif_ipc.h"

namespace {

constexpr int GUARD_PASSES = 100000;  // failure guard of the drain loops

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The records of a stream by the index each carries in its first four
// data bytes; valid is false when libpcap finds the stream broken.
struct stream_indices {
  bool valid = false;
  std::string error;
  std::vector<uint32_t> index;
};

class capture_fifo : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "rcpd_capture_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fifo_ = dir_ + "/live.pcap";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // The capture's lines go to standard error: into a file, for the test.
    fflush(stderr);
    saved_stderr_ = dup(STDERR_FILENO);
    const int fd = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);
    close(fd);
  }
  void TearDown() override {
    rcpd_capture_close(&cap_);
    for (int fd : readers_) close(fd);
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    std::filesystem::remove_all(dir_);
  }

  std::string told() const {
    std::ifstream in(dir_ + "/stderr");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  int open_reader() {
    const int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) readers_.push_back(fd);
    return fd;
  }

  // What the reader holds now.
  static std::string read_now(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    return got;
  }

  // The capture's part of one loop iteration, with a wait that does not
  // sleep.
  void pass() {
    pollfd table[1];
    osif_io_table_reset(table, 1);
    const int32_t n = rcpd_capture_wait_entry(&cap_, table, 0);
    osif_io_wait(table, n, 0);
    rcpd_capture_after_wait(&cap_, table);
  }

  // Lets the next open of a FIFO that waits for its reader come.
  void retry() {
    while (const uint32_t due = rcpd_capture_due_us(&cap_)) usleep(due);
    pass();
  }

  // One record whose data start with its index, len data bytes in all.
  void write_record(uint32_t index, size_t len = 300) {
    std::vector<uint8_t> data(len, uint8_t(index));
    memcpy(data.data(), &index, sizeof index);
    rcpd_capture_write(&cap_, RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_READ, "/dev/ttyMACSPL",
                       data.data(), uint16_t(len));
  }

  stream_indices parse(const std::string &stream) {
    const std::string copy = dir_ + "/copy.pcap";
    std::ofstream(copy, std::ios::binary) << stream;
    stream_indices s;
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t *p = pcap_open_offline(copy.c_str(), err);
    if (p == nullptr) {
      s.error = err;
      return s;
    }
    pcap_pkthdr *h = nullptr;
    const u_char *bytes = nullptr;
    int r;
    while ((r = pcap_next_ex(p, &h, &bytes)) == 1) {
      uint32_t index = 0;
      if (h->caplen >= RCPD_PCAP_PSEUDO_HDR_SIZE + 4) {
        memcpy(&index, bytes + RCPD_PCAP_PSEUDO_HDR_SIZE, sizeof index);
      }
      s.index.push_back(index);
    }
    s.valid = r == PCAP_ERROR_BREAK && pcap_datalink(p) == int(RCPD_PCAP_LINKTYPE);
    if (r == PCAP_ERROR) s.error = pcap_geterr(p);
    pcap_close(p);
    return s;
  }

  std::string dir_;
  std::string fifo_;
  int saved_stderr_ = -1;
  std::vector<int> readers_;
  rcpd_capture cap_{};
};

// Without a reader the start goes on, and says so once; each reader gets a
// stream of its own from the global header, and the capture notices a
// reader that went without waiting for its next record.
TEST_F(capture_fifo, each_reader_gets_a_stream_from_its_header) {
  ASSERT_EQ(rcpd_capture_open(&cap_, fifo_.c_str()), 0);
  EXPECT_EQ(cap_.stream, nullptr);
  write_record(0);  // nobody to read it: not kept
  retry();
  EXPECT_EQ(cap_.stream, nullptr);

  const int first = open_reader();
  ASSERT_GE(first, 0);
  retry();
  ASSERT_NE(cap_.stream, nullptr);
  write_record(1);
  write_record(2);
  stream_indices s = parse(read_now(first));
  EXPECT_TRUE(s.valid) << s.error;
  EXPECT_EQ(s.index, (std::vector<uint32_t>{1, 2}));

  close(first);
  readers_.clear();
  pass();
  EXPECT_EQ(cap_.stream, nullptr) << "the reader's going was not noticed";
  write_record(3);

  const int second = open_reader();
  ASSERT_GE(second, 0);
  retry();
  write_record(4);
  s = parse(read_now(second));
  EXPECT_TRUE(s.valid) << s.error;
  EXPECT_EQ(s.index, (std::vector<uint32_t>{4}));

  const std::string lines = told();
  EXPECT_EQ(count_of(lines, "rcpd: capture FIFO without a reader: " + fifo_), 1u) << lines;
  EXPECT_EQ(count_of(lines, "rcpd: capture paused: " + fifo_ + ": Broken pipe"), 1u) << lines;
}

// A reader that takes nothing: every write returns at once, the pipe and
// the queue fill, later records are dropped whole. Once the reader drains
// the stream, it holds whole records in order with one gap, and one line
// tells how many records it lacks. Records larger than a pipe's atomic
// write are among them.
TEST_F(capture_fifo, slow_reader_sees_whole_records_and_one_gap) {
  const int reader = open_reader();
  ASSERT_GE(reader, 0);
  ASSERT_EQ(rcpd_capture_open(&cap_, fifo_.c_str()), 0);
  ASSERT_NE(cap_.stream, nullptr);
  constexpr uint32_t WRITTEN = 2000;
  for (uint32_t i = 0; i < WRITTEN; ++i) {
    write_record(i, i % 50 == 49 ? 4200 : 300);
    pass();
  }
  EXPECT_EQ(count_of(told(), "rcpd: capture resumed: "), 0u);

  std::string stream;
  for (int guard = 0; cap_.queue.used > 0; ++guard) {
    ASSERT_LT(guard, GUARD_PASSES) << "the queue never drained";
    stream += read_now(reader);
    pass();
  }
  write_record(WRITTEN);
  stream += read_now(reader);

  const stream_indices s = parse(stream);
  ASSERT_TRUE(s.valid) << s.error;
  ASSERT_GE(s.index.size(), 2u);
  EXPECT_EQ(s.index.back(), WRITTEN);
  size_t kept = 0;
  while (kept < s.index.size() && s.index[kept] == kept) kept++;
  ASSERT_EQ(kept, s.index.size() - 1) << "records after the gap: " << s.index.size() - kept;
  EXPECT_LT(kept, WRITTEN) << "nothing was dropped: the reader was never slow";
  const std::string lost = std::to_string(WRITTEN - kept) + " records lost";
  EXPECT_EQ(count_of(told(), "rcpd: capture resumed: " + fifo_ + " (" + lost + ")"), 1u) << told();
}

}  // namespace
