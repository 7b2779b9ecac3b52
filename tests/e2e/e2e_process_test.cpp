// rcpd as a process: exit statuses in the foreground and in daemon mode,
// the command line in the trace, and the capture file of a run.
#include <dirent.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "e2e_fixture.h"
#include "osif/zb_osif_serial.h"

namespace {

// Processes running rcpd with an argument inside dir, zombies and the
// children of parent left out.
std::vector<pid_t> rcpd_pids_in(const e2e_dir &dir, pid_t parent = -1) {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return pids;
  const std::string program = e2e_program("rcpd");
  while (const dirent *e = readdir(proc)) {
    const pid_t pid = pid_t(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    const std::string stat = e2e_read_file(base + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || stat.compare(close_paren, 3, ") Z") == 0) continue;
    if (atoi(stat.c_str() + close_paren + 4) == parent) continue;
    const std::string cmdline = e2e_read_file(base + "/cmdline");
    if (cmdline.rfind(program + '\0', 0) == 0 && cmdline.find(dir.path()) != std::string::npos)
      pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// The daemon: the process of the run that is neither the starting one nor
// its child (which detaches and ends at once).
pid_t find_daemon(const e2e_rig &rig) {
  pid_t daemon = -1;
  e2e_wait_until([&] {
    for (pid_t p : rcpd_pids_in(rig.dir, rig.rcpd.pid()))
      if (p != rig.rcpd.pid()) daemon = p;
    return daemon > 0;
  });
  return daemon;
}

bool gone(pid_t pid) {
  const std::string stat = e2e_read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

// ---- Exit statuses ----

struct status_case {
  const char *name;
  bool daemon;
  const char *capture;  // -p below the rig's directory; null: none
  const char *pty;      // path of the only binding below the directory
  int status;
  const char *trace;  // in the trace of the run
};

void PrintTo(const status_case &c, std::ostream *os) {
  *os << c.name;
}

const status_case k_status_cases[] = {
    {"CaptureInMissingDirectory", false, "missing/cap.pcap", "tty0", 208,
     "Failed to initialize pcap sniffer"},
    {"DaemonCaptureInMissingDirectory", true, "missing/cap.pcap", "tty0", 208,
     "Failed to open pcap file"},
    {"DaemonPtyNotCreated", true, nullptr, "missing/tty0", 255, "Failed to open nli device tty"},
    {"DaemonStarted", true, "cap.pcap", "tty0", 0, "<initialization done"},
};

class E2eExitStatus : public E2eTest, public ::testing::WithParamInterface<status_case> {};

TEST_P(E2eExitStatus, OfTheStartingProcess) {
  const status_case &sc = GetParam();
  e2e_rig_config c;
  c.nlis = {};
  ASSERT_TRUE(rig.start_emu(c));
  std::vector<std::string> argv = rig.rcpd_argv();
  argv.insert(argv.end(), {"-o", "0:" + (rig.dir / sc.pty)});
  if (sc.capture != nullptr) argv.insert(argv.end(), {"-p", rig.dir / sc.capture});
  if (sc.daemon) argv.push_back("-D");
  ASSERT_TRUE(rig.launch_rcpd(argv));
  EXPECT_EQ(rig.rcpd.wait(), sc.status) << output();

  if (sc.status == 0) {
    // The daemon runs on, detached, until SIGTERM.
    const pid_t daemon = find_daemon(rig);
    ASSERT_GT(daemon, 0);
    e2e_stack stack;
    ASSERT_TRUE(stack.open(rig.dir / sc.pty));
    ASSERT_TRUE(rig.wait_radio_frame(0, e2e_hex("80 03 80 7A 00")));
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(e2e_wait_until([&] { return gone(daemon); }));
  } else {
    EXPECT_TRUE(e2e_wait_until([&] { return rcpd_pids_in(rig.dir).empty(); }));
  }
  EXPECT_NE(rig.log().find(sc.trace), std::string::npos) << sc.trace;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eExitStatus, ::testing::ValuesIn(k_status_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A daemon that ends before it reports leaves the starting process with end
// of file on the handshake: it must not pass for a successful start.
TEST_F(E2eTest, DaemonEndingBeforeItReports) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: holds the pty lock in /var/lock";
  e2e_rig_config c;
  ASSERT_TRUE(rig.start_emu(c));
  // While the pty lock is held the daemon retries it before it creates its
  // pseudo-terminals, so it has not reported yet when it is killed.
  const std::string lock_path = std::string(OSIF_PTY_LOCK_DIR) + "/" + OSIF_PTY_LOCK_NAME;
  const int held = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0) << lock_path;
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> argv = rig.rcpd_argv();
  argv.insert(argv.end(), {"-D"});
  ASSERT_TRUE(rig.launch_rcpd(argv));

  const pid_t daemon = find_daemon(rig);
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(rig.rcpd.wait(e2e_ms(300)), -1);  // still waiting for the report
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  EXPECT_EQ(rig.rcpd.wait(), 1);
  close(held);
  EXPECT_NE(output().find("rcpd: daemon ended before reporting its start-up"), std::string::npos)
      << output();
}

// ---- The command line in the trace ----

class E2eCommandLine : public E2eTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(E2eCommandLine, LongArgumentLeavesTheLineOut) {
  const size_t arg_len = GetParam();
  e2e_rig_config c;
  c.nlis = {};
  ASSERT_TRUE(rig.start_emu(c));
  std::vector<std::string> argv = rig.rcpd_argv();
  // A binding "0:<path>" of arg_len characters.
  const std::string prefix = "0:" + rig.dir.path() + "/";
  ASSERT_LT(prefix.size(), arg_len);
  const std::string pty = rig.dir.path() + "/" + std::string(arg_len - prefix.size(), 't');
  argv.insert(argv.end(), {"-o", "0:" + pty});
  ASSERT_EQ(argv.back().size(), arg_len);
  ASSERT_TRUE(rig.launch_rcpd(argv));
  ASSERT_TRUE(rig.wait_console(E2E_LINK_CLOSED));

  // The program runs normally either way.
  e2e_stack stack;
  ASSERT_TRUE(stack.open(pty));
  const e2e_bytes frame = e2e_hex("81 03 77");
  ASSERT_TRUE(stack.send(frame));
  EXPECT_TRUE(rig.wait_radio_frame(0, frame));
  ASSERT_EQ(rig.stop(), 0);

  const bool logged = arg_len < 255;
  EXPECT_EQ(rig.log().find("Muxer started as: " + argv[0]) != std::string::npos, logged);
}

INSTANTIATE_TEST_SUITE_P(Lengths, E2eCommandLine, ::testing::Values(size_t(254), size_t(255)),
                         [](const auto &info) { return "Chars" + std::to_string(info.param); });

// ---- Capture of one stack frame ----

struct capture_record {
  uint8_t iface;
  uint8_t direction;
  std::string name;
  e2e_bytes data;
};

constexpr size_t PSEUDO_HEADER_LEN = 38;
constexpr size_t NAME_OFFSET = 6;
constexpr size_t NAME_LEN = 32;

std::vector<capture_record> read_capture(const std::string &path, int *link_type) {
  std::vector<capture_record> records;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    ADD_FAILURE() << err;
    return records;
  }
  *link_type = pcap_datalink(p);
  pcap_pkthdr *h = nullptr;
  const u_char *bytes = nullptr;
  while (pcap_next_ex(p, &h, &bytes) == 1) {
    if (h->caplen < PSEUDO_HEADER_LEN) {
      ADD_FAILURE() << "short record of " << h->caplen << " bytes";
      continue;
    }
    const char *name = reinterpret_cast<const char *>(bytes + NAME_OFFSET);
    records.push_back({bytes[4], bytes[5], std::string(name, strnlen(name, NAME_LEN)),
                       e2e_bytes(bytes + PSEUDO_HEADER_LEN, bytes + h->caplen)});
  }
  pcap_close(p);
  return records;
}

bool contains(const e2e_bytes &hay, const e2e_bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class E2eCapture : public E2eLinkTest {};
E2E_LINKS(E2eCapture);
E2E_NETWORK_LINK(E2eCapture);

TEST_P(E2eCapture, RecordsOfOneStackFrame) {
  const bool stream = GetParam() != e2e_link::spi;
  e2e_rig_config c = config();
  c.nlis = {0};
  c.rcpd_args = {"-p", rig.dir / "cap.pcap"};
  ASSERT_TRUE(rig.start(c));
  ASSERT_TRUE(rig.connect(0));
  const e2e_bytes frame = e2e_hex("81 03 7E 5A");
  ASSERT_TRUE(rig.stacks[0].send(frame));
  ASSERT_TRUE(rig.wait_radio_frame(0, frame));
  ASSERT_EQ(rig.stop(), 0);

  int link_type = 0;
  const std::vector<capture_record> records = read_capture(rig.dir / "cap.pcap", &link_type);
  EXPECT_EQ(link_type, 147);
  const uint8_t iface = GetParam() == e2e_link::uart ? 2 : GetParam() == e2e_link::spi ? 1 : 3;
  for (const capture_record &r : records) EXPECT_EQ(r.iface, iface);

  // Read from the stack's terminal, HDLC-lite framed, under its path.
  const e2e_bytes encoded = e2e_hdlc_encode(frame);
  const auto read = std::find_if(records.begin(), records.end(), [&](const capture_record &r) {
    return r.direction == 3 && r.data == encoded;
  });
  ASSERT_NE(read, records.end());
  EXPECT_EQ(read->name, rig.pty(0).substr(0, 31));

  // Then towards the radio: written to the UART or the TCP connection as
  // read, under its path or URL, or sent raw in an SPI frame after its
  // 5-byte header.
  const auto sent = std::find_if(read + 1, records.end(), [&](const capture_record &r) {
    if (stream) return r.direction == 4 && contains(r.data, encoded);
    return r.direction == 1 && r.data.size() >= 5 + frame.size() &&
           std::equal(frame.begin(), frame.end(), r.data.begin() + 5);
  });
  ASSERT_NE(sent, records.end());
  EXPECT_EQ(sent->name, stream ? rig.radio().substr(0, 31) : "");
}

}  // namespace
