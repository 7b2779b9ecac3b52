// The Wireshark dissector, run by tshark on a capture that the daemon wrote
// while a stack talked to the radio emulator, and on records of every kind
// written with the capture functions.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/rcpd_capture.h"
#include "eco_support.h"
#include "trace/zb_trace.h"

namespace {

using bytes = std::vector<uint8_t>;
using field_map = std::map<std::string, std::string>;

const std::string k_script = std::string(ECO_SOURCE_DIR) + "/tools/wireshark/rcpd.lua";
constexpr int NOBODY = 65534;
constexpr char ANY[] = "*";  // expected: present, any value

// One capture record as the dissector showed it: its fields outside the
// HDLC-lite frames, and the fields of each frame. A name seen more than
// once keeps its values joined with ','.
struct shown_record {
  // Fields seen while no HDLC-lite frame is open. SPI records have no such frames, so their Spinel
  // fields land here as well.
  field_map fields;
  std::vector<field_map> frames;
};

std::string xml_unescape(std::string s) {
  static const std::pair<const char *, const char *> entities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  // The ampersand entity is last in the table on purpose: decoded earlier, it could complete one
  // of the other entities and have text that was meant literally decoded a second time.
  for (const auto &[from, to] : entities) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, strlen(from), to);
  }
  return s;
}

void add_field(field_map &m, const std::string &name, const std::string &show) {
  // emplace leaves an existing entry untouched and reports it through fresh, so a second value is
  // appended: "3" and then "4" become "3,4".
  auto [it, fresh] = m.emplace(name, show);
  if (!fresh) it->second += "," + show;
}

// Value of the attribute ' name="..."' in an element's line, or "".
std::string attribute(const std::string &line, const std::string &name) {
  // The leading blank keeps a search for "name" from matching inside "showname", and the "=" with
  // its quote keeps "show" from matching "showname".
  const std::string key = " " + name + "=\"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return xml_unescape(line.substr(from, line.find('"', from) - from));
}

// PDML has one element per line; fields with children open and close on
// lines of their own.
std::vector<shown_record> parse_pdml(const std::string &xml) {
  // Walks the lines while counting open elements in depth, and uses frame_depth to decide whether
  // a field belongs to the record or to its newest frame. It relies on the one-element-per-line
  // layout and is not a general XML parser.
  std::vector<shown_record> records;
  int depth = 0;
  int frame_depth = -1;  // depth at which the current frame opened, -1 outside frames
  std::istringstream in(xml);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const bool field = line.compare(start, 7, "<field ") == 0;
    const bool proto = line.compare(start, 7, "<proto ") == 0;
    if (line.find("<packet>") != std::string::npos) {
      // Each packet starts afresh, so the nesting of one record cannot carry over into the next.
      records.emplace_back();
      depth = 0;
      frame_depth = -1;
    } else if ((field || proto) && !records.empty()) {
      const std::string name = attribute(line, "name");
      shown_record &r = records.back();
      // The frame is opened before its own element is stored, so "rcpd.hdlc" itself is found among
      // the frame's fields and not among the record's.
      if (name == "rcpd.hdlc") {
        r.frames.emplace_back();
        frame_depth = depth;
      }
      if (field)
        add_field(frame_depth >= 0 ? r.frames.back() : r.fields, name, attribute(line, "show"));
      // An element that does not close itself on its line has children, and a closing line of its
      // own will follow.
      if (line.find("/>") == std::string::npos) depth++;
    } else if (line.find("</field>") != std::string::npos ||
               line.find("</proto>") != std::string::npos) {
      depth--;
      // A frame that opened at depth 1 has its children at depth 2; its closing line brings depth
      // back to 1 and ends the frame. Closing a nested field only returns to 2, so the frame stays
      // open.
      if (depth == frame_depth) frame_depth = -1;
    }
  }
  return records;
}

// Every expected field shows the expected value (ANY: is there).
::testing::AssertionResult shows(const field_map &got, const field_map &want) {
  // Only the wanted names are looked at; additional fields in got pass. A field that must not
  // appear therefore needs a check of its own, as with record_case::absent.
  for (const auto &[name, value] : want) {
    auto it = got.find(name);
    if (it == got.end()) return ::testing::AssertionFailure() << name << " is missing";
    if (value != ANY && it->second != value) {
      return ::testing::AssertionFailure()
             << name << " is '" << it->second << "', not '" << value << "'";
    }
  }
  return ::testing::AssertionSuccess();
}

// One single frame has to satisfy the whole of want; matches spread over several frames do not
// count.
bool has_frame(const shown_record &r, const field_map &want) {
  for (const field_map &f : r.frames) {
    if (shows(f, want)) return true;
  }
  return false;
}

// tshark with the dissector loaded, as the test's user or, when tshark
// refuses scripts to root here, as nobody.
class Dissector : public ::testing::Test {
 protected:
  eco_dir dir;
  std::string script;  // the private copy of the dissector
  // Stays -1 unless SetUp finds that the dissector registers only as nobody; decode() and
  // filtered() then run tshark with the user found here.
  int uid = -1;

  // Finds a way to run tshark with the dissector before any test body starts. The script is first
  // tried as the current user, then, if that is root, as nobody. When neither works, a tshark
  // without Lua skips the test, while one with Lua fails it, because then the script itself did
  // not load.
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    if (eco_find_program("tshark").empty()) GTEST_SKIP() << "tshark is not installed";
    // Working on a copy lets the modes be opened up below without touching the source tree.
    script = dir.file("rcpd.lua");
    ASSERT_EQ(eco_run({"cp", k_script, script}).status, 0);
    const eco_result probe = probe_as(-1);
    if (registered(probe)) return;
    if (geteuid() == 0) {
      // nobody has to be able to enter the directory and read the script, or the second probe
      // would fail for reasons unrelated to the dissector.
      chmod(dir.path.c_str(), 0755);
      chmod(script.c_str(), 0644);
      if (registered(probe_as(NOBODY))) {
        uid = NOBODY;
        return;
      }
    }
    const eco_result version = eco_run({"tshark", "-v"});
    if (version.out.find("with Lua") == std::string::npos) {
      GTEST_SKIP() << "tshark is built without Lua";
    }
    FAIL() << "the dissector did not register:\n" << probe.err;
  }

  eco_result probe_as(int as_uid) {
    // Listing the known protocols needs no capture, and the dissector appears in the list only if
    // its script loaded and registered it.
    return eco_run({"tshark", "-G", "protocols", "-X", "lua_script:" + script}, opts(as_uid));
  }
  static bool registered(const eco_result &r) {
    // The tabs and the newline tie the match to whole columns, so a protocol whose name merely
    // contains these letters does not count.
    return r.out.find("\tRCPD\trcpd\n") != std::string::npos;
  }
  // HOME points into the private directory, so tshark does not pick up preferences through the
  // tester's own home directory.
  eco_run_opts opts(int as_uid) const { return {.env = {"HOME=" + dir.path}, .uid = as_uid}; }

  std::vector<shown_record> decode(const std::string &capture) {
    // The capture was created by the test's user or the daemon, and nobody must be able to read
    // it.
    if (uid >= 0) chmod(capture.c_str(), 0644);
    const eco_result r =
        eco_run({"tshark", "-r", capture, "-X", "lua_script:" + script, "-T", "pdml"}, opts(uid));
    EXPECT_EQ(r.status, 0) << r.err;
    // A script error during dissection need not change the exit status, so any mention of Lua on
    // standard error is treated as a failure.
    EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
    return parse_pdml(r.out);
  }

  // Runs tshark with a display filter and returns the value of field for each matching record, one
  // per line, in capture order.
  std::string filtered(const std::string &capture, const std::string &filter,
                       const std::string &field) {
    const eco_result r = eco_run({"tshark", "-r", capture, "-X", "lua_script:" + script, "-Y",
                                  filter, "-T", "fields", "-e", field},
                                 opts(uid));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

std::string record_name(const std::string &path) {
  // Names longer than the limit are expected cut in the capture, so an expected path is cut in the
  // same way before it is compared.
  return path.substr(0, RCPD_PCAP_NAME_MAX_LEN);
}

// A stack on NLI 0 sends one PROP_VAL_SET through the daemon over a UART;
// the emulator answers with PROP_VAL_IS. Each leg of the trip is one record.
TEST_F(Dissector, DecodesACaptureOfTheDaemonOverUart) {
  const std::string radio_path = dir.file("radio");
  const std::string stack_path = dir.file("stack");
  const std::string capture = dir.file("uart.pcap");
  eco_process emu;
  ASSERT_TRUE(emu.start({ECO_RADIO_EMU, "-u", radio_path}));
  // The UART link has to exist before the daemon is told to open it.
  ASSERT_TRUE(emu.wait_output("radio_emu ready")) << emu.out;
  eco_process daemon;
  ASSERT_TRUE(daemon.start(
      {eco_build_dir() + "/rcpd", "-i", radio_path, "-o", "0:" + stack_path, "-p", capture},
      {.cwd = dir.path, .env = {"RCPD_OUT=0"}}));
  ASSERT_TRUE(eco_wait_path(stack_path));
  eco_stack stack;
  ASSERT_TRUE(stack.open(stack_path));
  // NLI 0, TID 5, PROP_VAL_SET 0x3D0E, a value with two escaped bytes.
  const bytes request = {0x85, 0x03, 0x8E, 0x7A, 0x7E, 0x11};
  ASSERT_TRUE(stack.write_frame(request));
  bytes answer;
  // Frames with another header may arrive first and are skipped. The size test also makes the look
  // at answer[1] below valid.
  do {
    ASSERT_TRUE(stack.read_frame(answer)) << "no answer to the request";
  } while (answer.size() < 2 || answer[0] != 0x85);
  EXPECT_EQ(answer[1], 0x06);
  // The daemon is stopped before the capture is decoded, so that its records have all reached the
  // file.
  EXPECT_EQ(daemon.stop(SIGTERM), 0);

  const std::vector<shown_record> records = decode(capture);
  ASSERT_FALSE(records.empty());
  // The header 0x85 is 10 00 0101 in binary: flag 2, NLI 0, TID 5. The property is packed seven
  // bits at a time, lowest first: 0x8E gives 0x0E, 0x7A shifted left by 7 gives 0x3D00, together
  // 0x3D0E.
  const field_map request_frame = {{"rcpd.flag", "2"},          {"rcpd.nli", "0"},
                                   {"rcpd.tid", "5"},           {"rcpd.cmd", "3"},
                                   {"rcpd.prop", "0x00003d0e"}, {"rcpd.fcs.status", "good"}};
  // The answer repeats the header and the property of the request; only the command differs, 6
  // instead of 3.
  field_map answer_frame = request_frame;
  answer_frame["rcpd.cmd"] = "6";
  // One hop of a frame as the daemon sees it: direction 3 is a read by the daemon and 4 a write,
  // and device is the path it used.
  struct leg {
    const char *what;
    const char *direction;
    std::string device;
    field_map frame;
  } legs[] = {
      {"read from the stack", "3", stack_path, request_frame},
      {"written to the radio", "4", radio_path, request_frame},
      {"configuration to the radio",
       "4",
       radio_path,
       {{"rcpd.tid", "0"}, {"rcpd.cmd", "3"}, {"rcpd.prop", "0x00003d00"}}},
      {"read from the radio", "3", radio_path, answer_frame},
      {"written to the stack", "4", stack_path, answer_frame},
  };
  for (const leg &l : legs) {
    SCOPED_TRACE(l.what);
    bool found = false;
    // Every record is searched for each leg, because other traffic, such as the daemon's own
    // configuration of the radio, lies between them. Order is checked only by the filter at the
    // end.
    for (const shown_record &r : records) {
      found = found || (shows(r.fields, {{"rcpd.direction", l.direction},
                                         {"rcpd.name", record_name(l.device)}}) &&
                        has_frame(r, l.frame));
    }
    EXPECT_TRUE(found);
  }
  // Holds for all records and not just the legs: the radio and the stack are both on UART-type
  // links here, and each frame completed within a record must have a good FCS.
  for (const shown_record &r : records) {
    EXPECT_TRUE(shows(r.fields, {{"rcpd.iface", "2"}, {"rcpd.seq", ANY}}));
    for (const field_map &f : r.frames) EXPECT_TRUE(shows(f, {{"rcpd.fcs.status", "good"}}));
  }
  // The fields filter: the request and its answer, each read and written.
  EXPECT_EQ(filtered(capture, "rcpd.nli == 0 && rcpd.tid == 5", "rcpd.direction"), "3\n4\n3\n4\n");
}

// One record to write and what the dissector must show for it. fields and frames name only what
// matters to the case, since shows() ignores the rest; absent lists names that may appear neither
// in the record nor in any of its frames.
struct record_case {
  const char *what;
  uint8_t iface;
  uint8_t direction;
  std::string name;  // "" for none
  bytes data;
  field_map fields;               // outside the frames
  std::vector<field_map> frames;  // one per HDLC-lite frame, in order
  std::vector<std::string> absent;
};

bytes hdlc(const bytes &spinel) {
  return eco_hdlc_encode(spinel);
}

// Joins byte strings, to put two frames into one record or to surround an SPI frame with 0xFF
// filler.
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Changes one bit in the byte before the closing flag. Length and framing stay as they were, so
// the frame is still recognized and only its check fails.
bytes with_bad_fcs(bytes frame) {
  frame[frame.size() - 2] ^= 0x01;  // the FCS high byte, never escaped here
  return frame;
}

// The cases cover UART, TCP and SPI records, both good and malformed. Expected values are written
// out by hand rather than computed, so they check the dissector independently of the encoder.
// Cases may be added in any order, because the test pairs them with records by index.
std::vector<record_case> record_cases() {
  // Encoded, this is 7E 81 02 01, two FCS bytes and 7E. The cases below cut it after three bytes;
  // each part must be shown as partial bytes with no frame, as the dissector is not expected to
  // join records.
  const bytes split = hdlc({0x81, 0x02, 0x01});
  // 40 characters, five for "/dev/" and 35 times p; the case expects the name cut at the capture's
  // limit.
  const std::string long_name = "/dev/" + std::string(35, 'p');
  // Two worked examples. The packed property 80 80 01 has seven-bit groups 0, 0 and 1, so it is 1
  // shifted left by 14, 0x4000. The SPI block 82 30 00 04 00 has the reset bit 0x80 and the
  // pattern 0x02 in its flag, then two little-endian lengths, 48 accepted and 4 of data; the next
  // four bytes are the Spinel frame and the twelve 0xFF after them padding.
  return {
      {"stack frame with escaped value bytes",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       hdlc({0x85, 0x03, 0x8E, 0x7A, 0x7E, 0x11}),
       {{"rcpd.iface", "2"}, {"rcpd.direction", "3"}, {"rcpd.name", "/dev/pts/7"}},
       {{{"rcpd.hdlc.escapes", "2"},
         {"rcpd.nli", "0"},
         {"rcpd.tid", "5"},
         {"rcpd.cmd", "3"},
         {"rcpd.prop", "0x00003d0e"},
         {"rcpd.value", "7e:11"},
         {"rcpd.fcs.status", "good"}}},
       {}},
      {"second of two frames with a bad FCS",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_WRITE,
       "/dev/ttyUSB0",
       hdlc({0x80, 0x03, 0x80, 0x7A, 0x01}) + with_bad_fcs(hdlc({0x80, 0x03, 0x8F, 0x7A, 0x01})),
       {},
       {{{"rcpd.prop", "0x00003d00"}, {"rcpd.fcs.status", "good"}},
        {{"rcpd.prop", "0x00003d0f"}, {"rcpd.fcs.status", "bad"}, {"rcpd.fcs.bad", ANY}}},
       {}},
      {"escaped header byte and one-byte property",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       hdlc({0x13, 0x02, 0x7E}),
       {},
       {{{"rcpd.header", "0x13"},
         {"rcpd.flag", "0"},
         {"rcpd.nli", "1"},
         {"rcpd.tid", "3"},
         {"rcpd.cmd", "2"},
         {"rcpd.prop", "0x0000007e"}}},
       {}},
      {"three-byte packed property",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       hdlc({0x81, 0x02, 0x80, 0x80, 0x01}),
       {},
       {{{"rcpd.prop", "0x00004000"}}},
       {}},
      {"keep-alive without command",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_WRITE,
       "/dev/ttyUSB0",
       hdlc({0xB0, 0x81, 0x78}),
       {},
       {{{"rcpd.nli", "3"}, {"rcpd.prop", "0x00003c01"}}},
       {"rcpd.cmd", "rcpd.status"}},
      {"reset notice on the broadcast interface",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/ttyUSB0",
       hdlc({0xB0, 0x06, 0x00, 0x70}),
       {},
       {{{"rcpd.nli", "3"},
         {"rcpd.cmd", "6"},
         {"rcpd.prop", "0x00000000"},
         {"rcpd.status", "112"},
         {"rcpd.status.name", "RESET_POWER_ON"}}},
       {"rcpd.value"}},
      {"a standard radio's keep-alive answer and a reset without a name",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/ttyUSB0",
       hdlc({0xB0, 0x06, 0x00, 0x06}) + hdlc({0xB0, 0x06, 0x00, 0x7C}),
       {},
       {{{"rcpd.status.name", "INVALID_INTERFACE"}}, {{"rcpd.status.name", "RESET_7C"}}},
       {}},
      {"last status on a stack's NLI",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_WRITE,
       "/dev/pts/7",
       hdlc({0x81, 0x06, 0x00, 0x00}),
       {},
       {{{"rcpd.nli", "0"}, {"rcpd.status", "0"}, {"rcpd.status.name", "OK"}}},
       {}},
      {"packed property that never ends",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       hdlc({0x81, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}),
       {},
       {{{"rcpd.cmd", "2"}, {"rcpd.prop.malformed", ANY}, {"rcpd.fcs.status", "good"}}},
       {"rcpd.prop"}},
      {"frame of one byte",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       {0x7E, 0x01, 0x7E},
       {},
       {{{"rcpd.hdlc.short", ANY}}},
       {"rcpd.nli"}},
      {"frame split over records: first part",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       bytes(split.begin(), split.begin() + 3),
       {{"rcpd.partial", "7e:81:02"}, {"rcpd.partial.note", ANY}},
       {},
       {"rcpd.nli", "rcpd.hdlc"}},
      {"frame split over records: second part",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_READ,
       "/dev/pts/7",
       bytes(split.begin() + 3, split.end()),
       {{"rcpd.partial", ANY}},
       {},
       {"rcpd.nli", "rcpd.hdlc"}},
      {"frame from a radio bridged to TCP",
       RCPD_PCAP_IFACE_TCP,
       RCPD_PCAP_DIR_READ,
       "tcp://192.168.1.20:6638",
       hdlc({0x80, 0x06, 0x00, 0x72}),
       {{"rcpd.iface", "3"}, {"rcpd.direction", "3"}, {"rcpd.name", "tcp://192.168.1.20:6638"}},
       {{{"rcpd.nli", "0"}, {"rcpd.cmd", "6"}, {"rcpd.fcs.status", "good"}}},
       {}},
      {"long device path",
       RCPD_PCAP_IFACE_UART,
       RCPD_PCAP_DIR_WRITE,
       long_name,
       hdlc({0x81, 0x06, 0x01}),
       {{"rcpd.name", long_name.substr(0, RCPD_PCAP_NAME_MAX_LEN)}},
       {{{"rcpd.cmd", "6"}}},
       {}},
      {"SPI frame to the radio with the reset bit",
       RCPD_PCAP_IFACE_SPI,
       RCPD_PCAP_DIR_SPI_TX,
       "",
       bytes{0x82, 0x30, 0x00, 0x04, 0x00, 0x81, 0x02, 0x01, 0x00} + bytes(12, 0xFF),
       {{"rcpd.iface", "1"},
        {"rcpd.direction", "1"},
        {"rcpd.spi.flag", "0x82"},
        {"rcpd.spi.reset", "1"},
        {"rcpd.spi.pattern", "0x02"},
        {"rcpd.spi.accept", "48"},
        {"rcpd.spi.data_len", "4"},
        {"rcpd.nli", "0"},
        {"rcpd.tid", "1"},
        {"rcpd.cmd", "2"},
        {"rcpd.prop", "0x00000001"},
        {"rcpd.value", "00"},
        {"rcpd.spi.padding", ANY}},
       {},
       {"rcpd.hdlc", "rcpd.spi.skipped"}},
      {"SPI reply from the radio that starts late",
       RCPD_PCAP_IFACE_SPI,
       RCPD_PCAP_DIR_SPI_RX,
       "",
       bytes(3, 0xFF) + bytes{0x02, 0x10, 0x00, 0x03, 0x00, 0xA0, 0x06, 0x72} + bytes(4, 0xFF),
       {{"rcpd.spi.skipped", "ff:ff:ff"},
        {"rcpd.spi.reset", "0"},
        {"rcpd.spi.accept", "16"},
        {"rcpd.spi.data_len", "3"},
        {"rcpd.nli", "2"},
        {"rcpd.cmd", "6"},
        {"rcpd.prop", "0x00000072"}},
       {},
       {}},
      {"SPI line not driven",
       RCPD_PCAP_IFACE_SPI,
       RCPD_PCAP_DIR_SPI_RX,
       "",
       bytes(21, 0xFF),
       {{"rcpd.spi.no_frame", ANY}},
       {},
       {"rcpd.spi.flag", "rcpd.nli"}},
      {"SPI data length beyond the block",
       RCPD_PCAP_IFACE_SPI,
       RCPD_PCAP_DIR_SPI_RX,
       "",
       {0x02, 0x30, 0x00, 0x40, 0x00, 0x81, 0x02},
       {{"rcpd.spi.data_len", "64"}, {"rcpd.spi.truncated", ANY}, {"rcpd.cmd", "2"}},
       {},
       {"rcpd.prop"}},
      {"SPI flag with a wrong pattern",
       RCPD_PCAP_IFACE_SPI,
       RCPD_PCAP_DIR_SPI_RX,
       "",
       {0x01, 0x30, 0x00, 0x00, 0x00},
       {{"rcpd.spi.pattern", "0x01"}, {"rcpd.spi.bad_pattern", ANY}},
       {},
       {"rcpd.nli"}},
  };
}

TEST_F(Dissector, DecodesEveryKindOfRecord) {
  const std::vector<record_case> cases = record_cases();
  const std::string capture = dir.file("records.pcap");
  rcpd_capture cap = {};
  ASSERT_EQ(rcpd_capture_open(&cap, capture.c_str()), 0);
  // Read once before the loop: every record is expected to carry this same number, so nothing that
  // advances the counter may run between here and the last write.
  const uint32_t seq = htrace_line_counter();
  for (const record_case &c : cases) {
    // SPI cases have an empty name, which is passed as a null pointer to write a record without
    // one.
    rcpd_capture_write(&cap, c.iface, c.direction, c.name.empty() ? nullptr : c.name.c_str(),
                       c.data.data(), uint16_t(c.data.size()));
  }
  // Closing the stream flushes buffered records; tshark would otherwise read a file that is cut
  // short.
  fclose(cap.stream);

  const std::vector<shown_record> records = decode(capture);
  // Records and cases are matched by position from here on, so a differing count has to end the
  // test before the loop.
  ASSERT_EQ(records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const record_case &c = cases[i];
    const shown_record &r = records[i];
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(shows(r.fields, {{"rcpd.seq", std::to_string(seq)}}));
    EXPECT_TRUE(shows(r.fields, c.fields));
    // Fatal for the same reason: the next loop indexes r.frames by the expected count. For SPI and
    // partial records this also checks that no frame was reported.
    ASSERT_EQ(r.frames.size(), c.frames.size());
    for (size_t k = 0; k < c.frames.size(); ++k) EXPECT_TRUE(shows(r.frames[k], c.frames[k])) << k;
    for (const std::string &name : c.absent) {
      // A name may turn up outside the frames or within any of them, so both places are searched
      // before it is accepted as absent.
      bool anywhere = r.fields.count(name) != 0;
      for (const field_map &f : r.frames) anywhere = anywhere || f.count(name) != 0;
      EXPECT_FALSE(anywhere) << name;
    }
  }
}

}  // namespace
