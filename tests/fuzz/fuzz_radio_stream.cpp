// An arbitrary byte stream from the radio, in arbitrary pieces, through the
// daemon's own radio step (UART read callback, demultiplexer with the
// intercept, the NLI lookup and the stall watch) to four connected stacks,
// whose pseudo-terminals are pipes of one page drained at fuzzed paces.
// Some stacks stop reading for the whole stream.
//
// The oracle is a plain model of the scans: the stream is cut at every 0x7E;
// a piece of 2048 bytes or more loses whole rings of 2048 from its start; a
// piece of 3 to 2046 bytes is a frame for the NLI in its header. Each stack
// must receive 0x7E, frame, 0x7E units only, all for its NLI, in stream
// order, byte for byte. A stack that dropped nothing (every one but the
// stopped ones, and NLI 3 whose keep-alive answers the intercept consumes)
// receives exactly its frames.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/rcpd_devices.h"
#include "framing/rcpd.h"
#include "framing/zb_hdlc.h"
#include "fuzz_input.h"
#include "link/rcpd_radio.h"
#include "osif/zb_osif_ipc.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t NLIS = 4;
constexpr size_t STREAM_MAX = 60000;              // below the radio pipe's capacity
constexpr uint32_t FRAME_MAX = RCPD_RB_SIZE - 2;  // largest piece routed
constexpr int FINAL_ROUNDS = 64;

using fuzz::check;
using fuzz::input;

struct pipe_end {
  int rd = -1;
  int wr = -1;
};

pipe_end g_radio;                  // the fuzzer writes, the daemon reads
std::array<pipe_end, NLIS> g_nli;  // the daemon writes, the fuzzer reads
std::array<bytes, NLIS> g_out;
std::array<size_t, NLIS> g_junk;  // bytes put in a stopped stack's pipe before the stream

pipe_end make_pipe(bool small) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  if (small) fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {fds[0], fds[1]};
}

// Reads what the pipe holds into out, after skipping *skip bytes.
void drain(int fd, bytes *out, size_t *skip = nullptr) {
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    size_t from = 0;
    if (skip != nullptr) {
      from = std::min(*skip, size_t(n));
      *skip -= from;
    }
    if (out != nullptr) out->insert(out->end(), buf + from, buf + n);
  }
}

// Fills the pipe until it takes nothing more; returns the bytes it took.
size_t fill(int fd) {
  static const uint8_t junk[4096] = {};
  size_t total = 0;
  ssize_t n;
  while ((n = write(fd, junk, sizeof junk)) > 0) total += size_t(n);
  return total;
}

void setup_world(uint8_t stopped) {
  rcpd_app_state_reset();
  g_rcpd_config = rcpd_config{};
  g_app.nli_count = NLIS;
  for (uint8_t i = 0; i < NLIS; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    rcpd_app_nli_device_reinit(d, i);
    d->connected = 1;
    d->dev.fd = g_nli[i].wr;
    d->dev.path[0] = char('0' + i);
    drain(g_nli[i].rd, nullptr);
    g_out[i].clear();
    g_junk[i] = 0;
    // A stack stopped long ago, its terminal full: the first frame without
    // room finds it stalled.
    if ((stopped >> i) & 1) {
      d->dev.stall.full_since = timespec{1, 0};
      g_junk[i] = fill(g_nli[i].wr);
    }
  }
  g_app.connected_count = NLIS;
  g_app.radio.dev.fd = g_radio.rd;
  g_app.radio.radio_state = RADIO_READY;
  drain(g_radio.rd, nullptr);
}

// One pass of the daemon's radio step and stack writes; then the stacks in
// `reading` take what their terminals hold.
void step(uint8_t reading) {
  check(rcpd_radio_io(OSIF_IO_READ) == 0);
  for (uint8_t i = 0; i < NLIS; ++i) {
    rcpd_nli_device *d = &g_app.nli[i];
    if (d->iface.tx.used != 0) check(rcpd_app_nli_device_io(d, OSIF_IO_WRITE) == 0);
    if ((reading >> i) & 1) drain(g_nli[i].rd, &g_out[i], &g_junk[i]);
  }
}

bool pipe_empty(int fd) {
  int pending = 0;
  return ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
}

// Nothing left to move: the radio's pipe and every stack's ring and pipe
// are empty, and the radio's ring holds no complete frame.
bool settled(void) {
  for (uint8_t i = 0; i < NLIS; ++i) {
    if (g_app.nli[i].iface.tx.used != 0 || !pipe_empty(g_nli[i].rd)) return false;
  }
  return pipe_empty(g_radio.rd) && buffer_find_end(&g_app.radio.iface.rx) < 0;
}

uint8_t header_nli(const bytes &piece) {
  const uint8_t hdr = piece[0] == HDLC_ESC ? uint8_t(piece[1] ^ HDLC_ESC_XOR) : piece[0];
  return (hdr & SPINEL_HDR_NLI_MASK) >> SPINEL_HDR_NLI_SHIFT;
}

// Frames of the stream per NLI, as the model routes them.
std::array<std::vector<bytes>, NLIS> model(const bytes &stream) {
  std::array<std::vector<bytes>, NLIS> frames;
  bytes piece;
  for (uint8_t b : stream) {
    if (b != HDLC_FLAG) {
      piece.push_back(b);
      continue;
    }
    const size_t keep = piece.size() % RCPD_RB_SIZE;
    bytes eff(piece.end() - long(piece.size() >= RCPD_RB_SIZE ? keep : piece.size()), piece.end());
    if (eff.size() >= 3 && eff.size() <= FRAME_MAX) frames[header_nli(eff)].push_back(eff);
    piece.clear();
  }
  return frames;
}

// The units a stack received: 7E frame 7E, back to back.
std::vector<bytes> units(const bytes &out) {
  std::vector<bytes> got;
  size_t k = 0;
  while (k < out.size()) {
    check(out[k] == HDLC_FLAG);
    bytes f;
    for (k++; k < out.size() && out[k] != HDLC_FLAG; k++) f.push_back(out[k]);
    check(k < out.size() && !f.empty());
    k++;
    got.push_back(f);
  }
  return got;
}

void check_stack(uint8_t nli, const std::vector<bytes> &want) {
  const std::vector<bytes> got = units(g_out[nli]);
  size_t j = 0;
  for (const bytes &f : got) {
    check(header_nli(f) == nli);
    while (j < want.size() && want[j] != f) j++;
    check(j < want.size());  // in stream order, byte for byte
    j++;
  }
  const bool lossless = nli != 3 && g_app.nli[nli].dev.stall.dropped_total == 0;
  if (lossless) check(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_radio = make_pipe(false);
  for (pipe_end &p : g_nli) p = make_pipe(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > STREAM_MAX) return 0;
  input in{data, size};
  const uint8_t stopped = in.take() & 0xF;
  const uint8_t slow = in.take() & 0xF;
  setup_world(stopped);

  bytes stream;
  for (uint32_t pass = 0; in.n > 0; ++pass) {
    const size_t len = std::min<size_t>(in.n, size_t(in.take()) * 9 + 1);
    check(write(g_radio.wr, in.p, len) == ssize_t(len));
    stream.insert(stream.end(), in.p, in.p + len);
    in.p += len;
    in.n -= len;
    const uint8_t reading = uint8_t(~stopped & (pass % 4 == 0 ? 0xF : ~slow) & 0xF);
    step(reading);
  }
  for (int round = 0; round < FINAL_ROUNDS && !settled(); ++round) step(0xF);
  check(settled());

  const std::array<std::vector<bytes>, NLIS> want = model(stream);
  for (uint8_t i = 0; i < NLIS; ++i) check_stack(i, want[i]);
  return 0;
}
