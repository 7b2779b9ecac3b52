// The vectored descriptor callbacks: what one readv or writev moved over
// two pieces of a ring makes one capture record, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/rcpd_app.h"
#include "app/rcpd_capture.h"
#include "app/rcpd_dev.h"
#include "app/rcpd_iov.h"

namespace {

using bytes = std::vector<uint8_t>;

struct record {
  uint8_t direction;
  bytes data;
};

// A file that fails to open gives an empty vector, so the caller's check on the record count
// reports it. Packets too short for the pseudo header are skipped, which keeps the direction byte
// and the payload range within caplen.
std::vector<record> read_records(const std::string &path) {
  std::vector<record> out;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) return out;
  pcap_pkthdr *h = nullptr;
  const u_char *data = nullptr;
  while (pcap_next_ex(p, &h, &data) == 1) {
    if (h->caplen < RCPD_PCAP_PSEUDO_HDR_SIZE) continue;
    out.push_back(
        {data[RCPD_PCAP_PH_DIRECTION], bytes(data + RCPD_PCAP_PSEUDO_HDR_SIZE, data + h->caplen)});
  }
  pcap_close(p);
  return out;
}

class iov_capture : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "rcpd_iov_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/capture.pcap";
    ASSERT_EQ(rcpd_capture_open(&g_rcpd_config.capture, path_.c_str()), 0);
    // O_NONBLOCK lets a read of the empty pipe fail at once instead of hanging the test.
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    snprintf(dev_.path, sizeof dev_.path, "%s", "/dev/ttyMACSPL");
    iface_.owner = &dev_;
  }
  void TearDown() override {
    for (int fd : pipe_) close(fd);
    // The stream is closed before the config is reset, since the reset drops the only pointer to
    // it used here.
    if (g_rcpd_config.capture.stream) fclose(g_rcpd_config.capture.stream);
    g_rcpd_config = rcpd_config{};
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
  int pipe_[2] = {-1, -1};
  rcpd_dev_head dev_{};
  rcpd_iface iface_{};
};

TEST_F(iov_capture, one_record_per_call_over_both_pieces) {
  const bytes frame = {0x7E, 0x80, 0x06, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0x7E};
  uint8_t ring[16] = {};
  // The end of the storage, then its start: a ring that wraps.
  iovec pieces[2] = {{ring + 12, 4}, {ring, 6}};

  // The callbacks reach the descriptor through iface_.owner, so changing dev_.fd switches between
  // the pipe's write end and its read end.
  dev_.fd = pipe_[1];
  std::memcpy(ring + 12, frame.data(), 4);
  std::memcpy(ring, frame.data() + 4, 6);
  EXPECT_EQ(rcpd_ipc_writev_cb(&iface_, pieces, 2), int32_t(frame.size()));

  dev_.fd = pipe_[0];
  std::memset(ring, 0, sizeof ring);
  EXPECT_EQ(rcpd_ipc_readv_cb(&iface_, pieces, 2), int32_t(frame.size()));
  EXPECT_EQ(bytes(ring + 12, ring + 16), bytes(frame.begin(), frame.begin() + 4));
  EXPECT_EQ(bytes(ring, ring + 6), bytes(frame.begin() + 4, frame.end()));
  // Nothing there now: no record, and not an end of file.
  EXPECT_EQ(rcpd_ipc_readv_cb(&iface_, pieces, 2), 0);
  close(pipe_[1]);
  // With the last write end closed, the next read meets end of file, expected as -261 rather than
  // 0. The slot gets a fresh descriptor so that TearDown still has an open one to close.
  pipe_[1] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(rcpd_ipc_readv_cb(&iface_, pieces, 2), -261);

  // The capture stream is still open here, so both records must already have reached the file.
  // Four callback calls leave two records: the empty read and the end of file add none.
  const std::vector<record> got = read_records(path_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].direction, RCPD_PCAP_DIR_WRITE);
  EXPECT_EQ(got[0].data, frame);
  EXPECT_EQ(got[1].direction, RCPD_PCAP_DIR_READ);
  EXPECT_EQ(got[1].data, frame);
}

}  // namespace
