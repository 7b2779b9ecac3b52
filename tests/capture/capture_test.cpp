// Packet capture and the descriptor callbacks. Captures are read back with
// libpcap, as any pcap tool would read them.
#include "app/rcpd_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/rcpd_app.h"
#include "app/rcpd_dev.h"
#include "framing/rcpd.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_fail.h"
#include "trace/zb_trace.h"

namespace {

// mkdtemp replaces the X's in place, hence the writable string. An empty result means failure,
// which SetUp turns into a failed assertion.
std::string make_private_dir() {
  std::string tmpl = testing::TempDir() + "rcpd_capture_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// One record as libpcap returns it, with the pseudo-header taken apart.
struct record {
  timeval ts;
  uint32_t caplen;
  uint32_t len;
  uint32_t sequence;
  uint8_t iface;
  uint8_t direction;
  std::vector<uint8_t> name;  // the whole 32-byte field
  std::vector<uint8_t> data;
};

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// p. Each byte is widened before its shift, which keeps the top one out of an int's sign bit.
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The -1 defaults remain when the file could not be opened, so expect_pcap_header fails on such a
// result.
struct capture_file {
  int linktype = -1;
  int snaplen = -1;
  int major = -1;
  int minor = -1;
  std::vector<record> records;
  std::string error;
};

// Takes over p and closes it, so the caller must not use it afterwards. The loop ends at the end
// of the stream or at a damaged record; only the latter sets error, and the records read before it
// are kept.
capture_file read_capture(pcap_t *p) {
  capture_file f;
  f.linktype = pcap_datalink(p);
  f.snaplen = pcap_snapshot(p);
  f.major = pcap_major_version(p);
  f.minor = pcap_minor_version(p);
  pcap_pkthdr *h = nullptr;
  const u_char *bytes = nullptr;
  int r;
  while ((r = pcap_next_ex(p, &h, &bytes)) == 1) {
    record rec{h->ts, h->caplen, h->len, 0, 0, 0, {}, {}};
    // A record too short for the pseudo-header is still added, with zeros and empty vectors, so
    // the number of records stays right. The bytes are copied because libpcap reuses its buffer on
    // the next call.
    if (h->caplen >= RCPD_PCAP_PSEUDO_HDR_SIZE) {
      rec.sequence = le32(bytes + RCPD_PCAP_PH_SEQUENCE);
      rec.iface = bytes[RCPD_PCAP_PH_IFACE];
      rec.direction = bytes[RCPD_PCAP_PH_DIRECTION];
      rec.name.assign(bytes + RCPD_PCAP_PH_NAME, bytes + RCPD_PCAP_PH_NAME + RCPD_PCAP_NAME_SIZE);
      rec.data.assign(bytes + RCPD_PCAP_PSEUDO_HDR_SIZE, bytes + h->caplen);
    }
    f.records.push_back(rec);
  }
  // The text belongs to p, so it has to be copied before pcap_close.
  if (r == -1) f.error = pcap_geterr(p);
  pcap_close(p);
  return f;
}

// When the open fails there is no handle to close, and the reason comes from err instead of
// pcap_geterr.
capture_file read_capture(const std::string &path) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    capture_file f;
    f.error = err;
    return f;
  }
  return read_capture(p);
}

// Builds the expected field: the name cut to the longest length allowed, then zeros to the field's
// end. It does only the plain cut; the shortening that keeps a port is written out in the test's
// own table.
std::vector<uint8_t> name_field(const std::string &name) {
  std::vector<uint8_t> field(RCPD_PCAP_NAME_SIZE, 0);
  memcpy(field.data(), name.data(), std::min(name.size(), RCPD_PCAP_NAME_MAX_LEN));
  return field;
}

// Literal numbers, not the capture's own constants, so that a changed constant fails here instead
// of being compared with itself.
void expect_pcap_header(const capture_file &f) {
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.linktype, 147);
  EXPECT_EQ(f.snaplen, 65535);
  EXPECT_EQ(f.major, 2);
  EXPECT_EQ(f.minor, 4);
}

// Microseconds count only when the seconds are equal: 10.900000 comes before 11.100000. Equal
// times pass, since several records can fall in one microsecond.
bool before_or_same(const timeval &a, const timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

class capture_test : public testing::Test {
 protected:
  // Each test gets a new directory, so nothing exists at path_ until the test creates it.
  void SetUp() override {
    dir_ = make_private_dir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/rcpd.pcap";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

// ---- Records written directly ----

TEST_F(capture_test, records_carry_codes_lengths_and_names) {
  rcpd_capture cap{};
  ASSERT_EQ(rcpd_capture_open(&cap, path_.c_str()), 0);
  // Close-on-exec keeps the capture's descriptor from passing to a program the process starts.
  EXPECT_NE(fcntl(fileno(cap.stream), F_GETFD) & FD_CLOEXEC, 0);

  const std::string long_name = "/run/rcpd/stacks/" + std::string(23, 'z');  // 40 characters
  ASSERT_EQ(long_name.size(), 40u);
  // Besides ordinary frames, the table has a null name, which must give a field of zeros, a name
  // longer than the field, and a record without data, which must still be written.
  const struct {
    uint8_t iface;
    uint8_t direction;
    const char *name;
    std::vector<uint8_t> data;
  } cases[] = {
      {RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_READ, "/dev/ttyMACSPL", {0x7E, 0xA2, 0x03, 0x7E}},
      {RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_WRITE, "/dev/ttyACM0", {0x7E, 0x7D, 0x5E, 0x7E}},
      {RCPD_PCAP_IFACE_SPI, RCPD_PCAP_DIR_SPI_TX, nullptr, std::vector<uint8_t>(2048, 0xFF)},
      {RCPD_PCAP_IFACE_SPI, RCPD_PCAP_DIR_SPI_RX, nullptr, {0x02, 0, 0, 0, 0}},
      {RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_READ, long_name.c_str(), {0x7E}},
      {RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_WRITE, "/dev/ttyACM0", {}},
  };
  timeval before{};
  gettimeofday(&before, nullptr);
  // Read once and expected in every record below, so writing a record must not advance this
  // counter.
  const uint32_t sequence = htrace_line_counter();
  for (const auto &c : cases) {
    rcpd_capture_write(&cap, c.iface, c.direction, c.name, c.data.data(), uint16_t(c.data.size()));
  }
  timeval after{};
  gettimeofday(&after, nullptr);

  // The capture is still open here, so the records must have reached the file without waiting for
  // a close.
  const capture_file f = read_capture(path_);
  expect_pcap_header(f);
  ASSERT_EQ(f.records.size(), std::size(cases));
  for (size_t i = 0; i < f.records.size(); ++i) {
    const record &r = f.records[i];
    const auto &c = cases[i];
    SCOPED_TRACE(i);
    // 38 is the pseudo-header: 4 bytes of sequence, 1 of interface, 1 of direction and 32 of name.
    // The four-byte frame thus gives 42, and the empty one 38.
    EXPECT_EQ(r.caplen, c.data.size() + 38);
    EXPECT_EQ(r.len, c.data.size() + 38);
    EXPECT_EQ(r.sequence, sequence);
    EXPECT_EQ(r.iface, c.iface);
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.name, name_field(c.name ? c.name : ""));
    EXPECT_EQ(r.data, c.data);
    EXPECT_TRUE(before_or_same(before, r.ts));
    EXPECT_TRUE(before_or_same(r.ts, after));
  }
  // The 40-character path: its first 31 characters, then zeros.
  EXPECT_EQ(std::string(f.records[4].name.begin(), f.records[4].name.begin() + 31),
            long_name.substr(0, 31));
  EXPECT_EQ(f.records[4].name[31], 0);
}

// A network radio's URL that does not fit keeps its port, so that a cut
// name never shows another one; any other name keeps its start.
TEST_F(capture_test, long_url_names_keep_their_port) {
  const struct {
    const char *name;
    const char *field;
  } cases[] = {
      {"tcp://192.168.100.200:20108", "tcp://192.168.100.200:20108"},
      {"socket://zigbee-bridge.local:6638", "socket://zigbee-bridge.lo~:6638"},
      {"tcp://[2001:db8:aaaa:bbbb:cccc::1]:6638", "tcp://[2001:db8:aaaa:bbbb~:6638"},
      {"/run/rcpd/stacks/zzzzzzzzzzzzzzzzzz:1234", "/run/rcpd/stacks/zzzzzzzzzzzzzz"},
      {"tcp://bridge-without-a-port-at-all", "tcp://bridge-without-a-port-at-"},
      // A port of leading zeros: one that fills the field is kept whole,
      // one longer than the field is cut as any other name.
      {"tcp://bridge:00000000000000000000000006638", "~:00000000000000000000000006638"},
      {"socket://127.0.0.1:0000000000000000000000000000006638", "socket://127.0.0.1:000000000000"},
  };
  rcpd_capture cap{};
  ASSERT_EQ(rcpd_capture_open(&cap, path_.c_str()), 0);
  for (const auto &c : cases) {
    // Null data with length 0 is allowed and gives a record that carries just the name.
    rcpd_capture_write(&cap, RCPD_PCAP_IFACE_TCP, RCPD_PCAP_DIR_WRITE, c.name, nullptr, 0);
  }
  rcpd_capture_close(&cap);
  const capture_file f = read_capture(path_);
  ASSERT_EQ(f.records.size(), std::size(cases));
  for (size_t i = 0; i < f.records.size(); ++i) {
    EXPECT_EQ(f.records[i].name, name_field(cases[i].field)) << cases[i].name;
  }
}

TEST_F(capture_test, unopenable_file_gives_48_and_no_stream) {
  rcpd_capture cap{};
  // The directory "missing" does not exist, and opening a capture must not create it.
  EXPECT_EQ(rcpd_capture_open(&cap, (dir_ + "/missing/rcpd.pcap").c_str()), -48);
  EXPECT_EQ(cap.stream, nullptr);
  const uint8_t byte = 0x7E;
  // A write after a failed open must return without touching the null stream.
  rcpd_capture_write(&cap, RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_READ, "x", &byte, 1);
}

// A link at the name is refused at once with -48 and a reason: a symbolic
// one (to a file, or dangling) and a hard one to somebody's file. The
// other file is neither written, truncated nor created.
TEST_F(capture_test, links_at_the_name_are_refused) {
  const std::string victim = dir_ + "/victim";
  const struct {
    const char *name;
    bool hard;
    bool victim_exists;
    const char *reason;
  } cases[] = {
      {"link to a file", false, true, "a symbolic link is not followed"},
      {"dangling link", false, false, "a symbolic link is not followed"},
      {"hard link", true, true, "it has other hard links, which are not written"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share both names, so leftovers of the previous one have to go first, or link and
    // symlink would fail with EEXIST. On the first pass there is nothing to remove, and the failed
    // unlink does not matter.
    unlink(path_.c_str());
    unlink(victim.c_str());
    if (c.victim_exists) {
      ASSERT_EQ(system(("echo theirs > " + victim).c_str()), 0);
    }
    if (c.hard) {
      // Both names now stand for one inode with a link count of two. Unlike a symbolic link it
      // looks like a regular file, so the count is what gives it away.
      ASSERT_EQ(link(victim.c_str(), path_.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    }
    rcpd_capture cap{};
    EXPECT_EQ(rcpd_capture_open(&cap, path_.c_str()), -48);
    EXPECT_EQ(cap.stream, nullptr);
    // Every refusal returns the same -48, so the text of the fail line is what tells the causes
    // apart.
    EXPECT_NE(std::string(osif_fail_line()).find(c.reason), std::string::npos) << osif_fail_line();
    // For the dangling link this shows that the open did not create the target through the link.
    EXPECT_EQ(std::filesystem::exists(victim), c.victim_exists);
    if (c.victim_exists) {
      // "theirs" and the newline from echo make 7 bytes; a truncated file would have 0.
      EXPECT_EQ(std::filesystem::file_size(victim), 7u);
    }
  }
}

// A second run with the same name starts a fresh capture.
TEST_F(capture_test, reopening_truncates) {
  const uint8_t byte = 0x7E;
  for (int run = 0; run < 2; ++run) {
    rcpd_capture cap{};
    ASSERT_EQ(rcpd_capture_open(&cap, path_.c_str()), 0);
    rcpd_capture_write(&cap, RCPD_PCAP_IFACE_UART, RCPD_PCAP_DIR_READ, "x", &byte, 1);
    fclose(cap.stream);
  }
  // Two would mean that the second run had added to the first one's file.
  EXPECT_EQ(read_capture(path_).records.size(), 1u);
}

// "-p /dev/stdout": a child whose standard output is a pipe writes a stream
// that libpcap reads as it arrives.
TEST(capture_stdout, dev_stdout_is_a_valid_stream) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it neither goes on with the test run nor
  // flushes output buffered before the fork a second time. Its status names the step that failed:
  // 2 for dup2, 1 for the capture's open.
  if (child == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(2);
    // Must be set before rcpd_radio_select, which gets its kind from this configuration; the
    // records are expected to carry the SPI code.
    g_rcpd_config.is_spi = 1;
    rcpd_radio_select(rcpd_radio_kind_of(&g_rcpd_config));
    g_rcpd_config.pcap_enabled = 1;
    g_rcpd_config.pcap_file_name = "/dev/stdout";
    if (rcpd_pcap_open() != 0) _exit(1);
    const uint8_t frame[] = {0x00, 0x10, 0x00, 0x03, 0x00, 0x81, 0x02, 0x6F};
    rcpd_pcap_write_record(RCPD_PCAP_DIR_SPI_TX, nullptr, frame, sizeof frame);
    rcpd_pcap_write_record(RCPD_PCAP_DIR_SPI_RX, nullptr, frame, sizeof frame);
    // _exit does not flush stdio, so the parent sees both records only if the capture has already
    // flushed them.
    _exit(0);
  }
  // While the parent held a write end, its read would never see end of file after the child has
  // gone.
  close(fds[1]);
  char err[PCAP_ERRBUF_SIZE] = {};
  // The descriptor now belongs to the FILE, which libpcap takes over in turn; pcap_close in
  // read_capture closes both.
  FILE *in = fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  pcap_t *p = pcap_fopen_offline(in, err);
  ASSERT_NE(p, nullptr) << err;
  // Reading to the end comes before waitpid, so the child cannot block on a full pipe while the
  // parent waits for it.
  const capture_file f = read_capture(p);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  expect_pcap_header(f);
  ASSERT_EQ(f.records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.records[i].caplen, 8u + 38);
    EXPECT_EQ(f.records[i].iface, RCPD_PCAP_IFACE_SPI);
    EXPECT_EQ(f.records[i].direction, i == 0 ? RCPD_PCAP_DIR_SPI_TX : RCPD_PCAP_DIR_SPI_RX);
    EXPECT_EQ(f.records[i].name, name_field(""));
  }
}

// ---- Descriptor callbacks ----

// A device whose descriptor is one end of a pipe, on an interface whose
// owner it is, with the program's capture open on a private file.
class callback_test : public capture_test, public testing::WithParamInterface<uint8_t> {
 protected:
  // The base part runs first because it sets path_. The callbacks take no capture argument, so the
  // one in g_rcpd_config is opened. They reach the descriptor and the path through iface_.owner;
  // fd stays -1 until a test picks a pipe end.
  void SetUp() override {
    capture_test::SetUp();
    g_rcpd_config.is_spi = GetParam();
    rcpd_radio_select(rcpd_radio_kind_of(&g_rcpd_config));
    ASSERT_EQ(rcpd_capture_open(&g_rcpd_config.capture, path_.c_str()), 0);
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    dev_.fd = -1;
    dev_.io_index = -1;
    snprintf(dev_.path, sizeof dev_.path, "%s", "/dev/ttyOpenThread");
    iface_.owner = &dev_;
  }
  // A pipe end may already be -1 and the stream already null, as some tests close them early. The
  // stream is closed before the configuration is reset, which would lose the pointer, and the
  // radio goes back to uart so that later tests do not inherit this one's link.
  void TearDown() override {
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
    if (g_rcpd_config.capture.stream) fclose(g_rcpd_config.capture.stream);
    g_rcpd_config = rcpd_config{};
    rcpd_radio_select(rcpd_radio_kind::uart);
    capture_test::TearDown();
  }
  uint8_t iface_code() const { return GetParam() ? RCPD_PCAP_IFACE_SPI : RCPD_PCAP_IFACE_UART; }
  // The -1 keeps TearDown from closing the same number again, when it might already stand for
  // another open file.
  void close_end(int end) {
    close(pipe_[end]);
    pipe_[end] = -1;
  }

  int pipe_[2] = {-1, -1};
  rcpd_dev_head dev_{};
  rcpd_iface iface_{};
};

TEST_P(callback_test, read_records_the_bytes_read) {
  dev_.fd = pipe_[0];
  const uint8_t frame[] = {0x7E, 0x80, 0x06, 0x00, 0x12, 0x34, 0x7E};
  ASSERT_EQ(write(pipe_[1], frame, sizeof frame), ssize_t(sizeof frame));

  uint8_t buf[64] = {};
  // The buffer has room for 64 bytes, but the read returns the 7 that are waiting, and the record
  // must hold those 7 alone.
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), int32_t(sizeof frame));
  EXPECT_EQ(memcmp(buf, frame, sizeof frame), 0);

  const capture_file f = read_capture(path_);
  expect_pcap_header(f);
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].iface, iface_code());
  EXPECT_EQ(f.records[0].direction, RCPD_PCAP_DIR_READ);
  EXPECT_EQ(f.records[0].name, name_field(dev_.path));
  EXPECT_EQ(f.records[0].data, std::vector<uint8_t>(frame, frame + sizeof frame));
}

// Nothing crossed: an empty write, end of file, failed calls.
TEST_P(callback_test, end_of_file_and_errors_record_nothing) {
  uint8_t buf[16] = {};
  dev_.fd = pipe_[1];
  EXPECT_EQ(rcpd_ipc_write_cb(&iface_, buf, 0), 0);

  dev_.fd = pipe_[0];
  close_end(1);
  // With the writer gone and the pipe empty, read() returns 0; the callback has to turn that into
  // a negative result.
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), -261);

  // close_end left -1 here, which can never be a valid descriptor. EBADF is 9 on Linux, so both
  // calls give -265.
  dev_.fd = pipe_[1];  // closed: EBADF
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), -(256 + EBADF));
  EXPECT_EQ(rcpd_ipc_write_cb(&iface_, buf, sizeof buf), -(256 + EBADF));

  EXPECT_EQ(read_capture(path_).records.size(), 0u);
}

// A pipe of one page takes only part of a larger non-blocking write. Each
// record shows what crossed the pipe, so the records together hold every
// offered byte exactly once.
TEST_P(callback_test, short_write_records_only_the_written_bytes) {
  ASSERT_GT(fcntl(pipe_[1], F_SETPIPE_SZ, 4096), 0);
  // The kernel may round the size up, for instance to a larger page, so the real capacity is read
  // back. With 4096 the offer is 6000 bytes, 1904 more than fit.
  const int page = fcntl(pipe_[1], F_GETPIPE_SZ);
  // A blocking write would wait forever for room, since the only reader is this same thread,
  // further down.
  ASSERT_EQ(fcntl(pipe_[1], F_SETFL, O_NONBLOCK), 0);
  dev_.fd = pipe_[1];
  std::vector<uint8_t> offered(size_t(page) + 1904);
  // The pattern repeats only every 256 bytes, so a lost, doubled or shifted piece shows in the
  // comparison.
  for (size_t i = 0; i < offered.size(); ++i) offered[i] = uint8_t(i * 7);

  const int32_t first = rcpd_ipc_write_cb(&iface_, offered.data(), uint16_t(offered.size()));
  ASSERT_GT(first, 0);
  ASSERT_LT(size_t(first), offered.size());
  std::vector<uint8_t> drained(offered.size());
  // Emptying the pipe makes room for the rest. With a 4096-byte pipe the first write takes 4096
  // and the second the remaining 1904.
  ASSERT_EQ(read(pipe_[0], drained.data(), drained.size()), first);
  const int32_t second =
      rcpd_ipc_write_cb(&iface_, offered.data() + first, uint16_t(offered.size() - size_t(first)));
  EXPECT_EQ(size_t(first + second), offered.size());

  const capture_file f = read_capture(path_);
  ASSERT_EQ(f.records.size(), 2u);
  EXPECT_EQ(f.records[0].caplen, uint32_t(first) + 38);
  // The original length also counts only what was written, so the record does not look like a
  // longer packet cut by the capture.
  EXPECT_EQ(f.records[0].len, uint32_t(first) + 38);
  std::vector<uint8_t> recorded = f.records[0].data;
  recorded.insert(recorded.end(), f.records[1].data.begin(), f.records[1].data.end());
  EXPECT_EQ(recorded, offered);
  for (const record &r : f.records) {
    EXPECT_EQ(r.iface, iface_code());
    EXPECT_EQ(r.direction, RCPD_PCAP_DIR_WRITE);
    EXPECT_EQ(r.name, name_field(dev_.path));
  }
}

TEST_P(callback_test, without_capture_bytes_still_pass) {
  fclose(g_rcpd_config.capture.stream);
  // The null pointer is how the callbacks learn that there is no capture; it also keeps TearDown
  // from closing the stream twice.
  g_rcpd_config.capture.stream = nullptr;
  const uint8_t frame[] = {0x7E, 0x81, 0x7E};
  dev_.fd = pipe_[1];
  EXPECT_EQ(rcpd_ipc_write_cb(&iface_, frame, sizeof frame), 3);
  dev_.fd = pipe_[0];
  uint8_t buf[8] = {};
  EXPECT_EQ(rcpd_ipc_read_cb(&iface_, buf, sizeof buf), 3);
  EXPECT_EQ(memcmp(buf, frame, sizeof frame), 0);
  // The file exists because SetUp opened it, but it must have gained no record from either call.
  EXPECT_EQ(read_capture(path_).records.size(), 0u);
}

// Each callback test runs twice, with is_spi 0 and 1, and the lambda puts "uart" or "spi" into its
// name.
INSTANTIATE_TEST_SUITE_P(links, callback_test, testing::Values(uint8_t(0), uint8_t(1)),
                         [](const auto &info) { return info.param ? "spi" : "uart"; });

TEST(capture_config, no_capture_without_p) {
  // The reset drops what earlier tests left in the global configuration. Capture is then off, and
  // opening it counts as success without a stream.
  g_rcpd_config = rcpd_config{};
  EXPECT_EQ(rcpd_pcap_open(), 0);
  EXPECT_EQ(g_rcpd_config.capture.stream, nullptr);
}

}  // namespace
