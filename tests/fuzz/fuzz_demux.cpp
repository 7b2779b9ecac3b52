// Demultiplexer and multiplexer fed arbitrary ring contents, at arbitrary
// ring positions, with four stacks of which some are connected and whose
// rings are partly full. Their results are compared with a plain model of
// the routing rules; every ring keeps tail == (head + used) & 0x7FF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"
#include "fuzz_input.h"

namespace {

using bytes = std::vector<uint8_t>;

using fuzz::check;
using fuzz::input;

// Test world: hooks reach it through this pointer.
struct world {
  rcpd_dev_iface dev;
  rcpd_nli_iface nli[4];
  // A cleared bit makes device_get return null, so frames for that NLI are dropped.
  uint8_t connected;   // bit per NLI
  int32_t verdict[4];  // intercept results, used in turn
  // Selects the next verdict. model_run counts its own calls from 0, so this must be 0 before each
  // demultiplexer run for the two to stay in step.
  uint32_t calls;
};
world g;

int32_t intercept(rcpd_iface *dev, uint32_t frame_size) {
  // frame_size counts the closing flag. Pieces of up to 3 bytes are dropped before the intercept
  // is asked, hence the minimum of 4.
  check(dev == &g.dev.io && frame_size >= 4 && frame_size <= dev->rx_rb->used);
  check(rcpd_rb_at(dev->rx_rb, frame_size - 1) == HDLC_FLAG);
  return g.verdict[g.calls++ % 4];
}

rcpd_iface *device_get(uint8_t nli) {
  check(nli < 4);
  return (g.connected >> nli) & 1 ? &g.nli[nli].io : nullptr;
}

const rcpd_demux_hooks hooks = {intercept, device_get};

bool ring_ok(const rcpd_rb *rb) {
  return rb->used <= RCPD_RB_SIZE && rb->head < RCPD_RB_SIZE &&
         rb->tail == ((rb->head + rb->used) & RCPD_RB_MASK);
}

// Reads from head onwards, so the result doesn't depend on where the ring wraps.
bytes contents(const rcpd_rb *rb) {
  bytes out;
  for (uint32_t k = 0; k < rb->used; k++) out.push_back(rcpd_rb_at(rb, k));
  return out;
}

void place(rcpd_rb *rb, uint32_t head, const uint8_t *p, size_t n) {
  rb->head = rb->tail = head & RCPD_RB_MASK;
  rb->used = 0;
  // Input beyond a full ring is ignored; callers take the count really stored from used.
  for (size_t i = 0; i < n && rb->used < RCPD_RB_SIZE; i++) rcpd_rb_put(rb, p[i]);
}

uint8_t header_nli(const std::deque<uint8_t> &q) {
  // An escaped header occupies two bytes, so q must hold at least two. The size check in model_run
  // ensures that.
  uint8_t hdr = q[0] == HDLC_ESC ? q[1] ^ HDLC_ESC_XOR : q[0];
  return (hdr >> 4) & 3;
}

struct model {
  bool mux;  // one destination, no intercept
  std::deque<uint8_t> rx;
  bytes out[4];
  // Free bytes left in each destination ring.
  uint32_t room[4];
  // Becomes -22 when a complete frame has to stay in rx; dropping frames leaves it 0.
  int32_t ret = 0;
};

// The routing rules over plain containers.
void model_run(model *m) {
  uint32_t calls = 0;
  for (;;) {
    size_t end = 0;
    while (end < m->rx.size() && m->rx[end] != HDLC_FLAG) end++;
    if (end == m->rx.size()) {
      // A full ring without a flag could never complete a frame, so everything is discarded. A
      // shorter remainder waits for more bytes.
      if (m->rx.size() == RCPD_RB_SIZE) m->rx.clear();
      return;
    }
    size_t size = end + 1;
    auto drop = [&] { m->rx.erase(m->rx.begin(), m->rx.begin() + static_cast<long>(size)); };
    // The upper bound leaves space for the added opening flag: size 2047 needs 2048 bytes, a whole
    // empty ring.
    if (size <= 3 || size >= RCPD_RB_SIZE) {
      drop();
      continue;
    }
    // The multiplexer's stack is bound to NLI 0: a frame for another NLI
    // is dropped.
    if (m->mux && header_nli(m->rx) != 0) {
      drop();
      continue;
    }
    uint8_t nli = m->mux ? 0 : header_nli(m->rx);
    // The verdict is taken before the connection is looked at, so a frame for an unconnected stack
    // uses one up as well, and -22 holds it back.
    int32_t r = m->mux ? 0 : g.verdict[calls++ % 4];
    if (r == -22) {  // the intercept keeps the frame for later
      m->ret = -22;
      return;
    }
    if (r != 0 || !(m->mux || (g.connected >> nli) & 1)) {
      drop();
      continue;
    }
    // Lack of room stops the run with the frame still in rx, which also holds back later frames
    // for other stacks.
    if (m->room[nli] < size + 1) {
      m->ret = -22;
      return;
    }
    // The closing flag of the previous frame left rx with that frame, so each one gets an opening
    // flag of its own.
    m->out[nli].push_back(HDLC_FLAG);
    m->out[nli].insert(m->out[nli].end(), m->rx.begin(), m->rx.begin() + static_cast<long>(size));
    m->room[nli] -= static_cast<uint32_t>(size + 1);
    drop();
  }
}

void fuzz_demux(input in) {
  g = {};
  rcpd_iface_init(&g.dev, nullptr);
  g.connected = in.take();
  for (int i = 0; i < 4; i++) {
    uint8_t v = in.take();
    // The last branch runs from -72 (v = 200) to -127 (v = 255), so it never yields 0 or -22 and
    // simply means another reason to drop.
    g.verdict[i] = v < 160 ? 0 : v < 190 ? -3 : v < 200 ? -22 : -(v & 0x7F);
  }
  model m{};
  for (uint8_t i = 0; i < 4; i++) {
    rcpd_iface_init(&g.nli[i], nullptr, i);
    // fill is at most 2047, so at least one byte is free at the start.
    uint32_t head = in.take16(), fill = in.take16() & 0x7FF;
    g.nli[i].tx.head = g.nli[i].tx.tail = head & RCPD_RB_MASK;
    for (uint32_t k = 0; k < fill; k++) rcpd_rb_put(&g.nli[i].tx, 0x55);
    m.room[i] = RCPD_RB_SIZE - fill;
  }
  uint32_t head = in.take16();
  place(&g.dev.rx, head, in.p, in.n);
  // The model gets only what fitted in the ring, not the whole input.
  m.rx.assign(in.p, in.p + g.dev.rx.used);

  int32_t ret = rcpd_hdlc_stream_demux(&g.dev.io, &hooks);
  model_run(&m);
  check(ret == m.ret);
  check(ring_ok(&g.dev.rx));
  check(contents(&g.dev.rx) == bytes(m.rx.begin(), m.rx.end()));
  for (int i = 0; i < 4; i++) {
    check(ring_ok(&g.nli[i].tx));
    bytes got = contents(&g.nli[i].tx);
    // model_run takes from room exactly what it adds to out, so their sum is still the initial
    // free space. With fill 100 and one 10-byte unit, 2048 - (1938 + 10) gives 100 again.
    size_t fill = RCPD_RB_SIZE - (m.room[i] + m.out[i].size());
    check(got.size() == fill + m.out[i].size());
    check(bytes(got.begin() + static_cast<long>(fill), got.end()) == m.out[i]);
  }
}

// The multiplexer over the same bytes, into a partly full radio ring.
void fuzz_mux(input in) {
  static rcpd_nli_iface nli;
  static rcpd_dev_iface dev;
  // Both interfaces are static and keep the last input's contents, so they are initialized on
  // every run.
  rcpd_iface_init(&nli, nullptr, 0);
  rcpd_iface_init(&dev, nullptr);
  uint32_t head = in.take16(), dev_head = in.take16(), fill = in.take16() & 0x7FF;
  dev.tx.head = dev.tx.tail = dev_head & RCPD_RB_MASK;
  for (uint32_t k = 0; k < fill; k++) rcpd_rb_put(&dev.tx, 0x55);
  place(&nli.rx, head, in.p, in.n);
  model m{};
  // Limits the model to NLI 0 and out[0], with neither verdicts nor the connected bits consulted.
  m.mux = true;
  m.rx.assign(in.p, in.p + nli.rx.used);
  m.room[0] = RCPD_RB_SIZE - fill;

  int32_t ret = rcpd_hdlc_stream_mux(&nli, &dev.io);
  model_run(&m);
  check(ret == m.ret);
  check(ring_ok(&nli.rx) && ring_ok(&dev.tx));
  check(contents(&nli.rx) == bytes(m.rx.begin(), m.rx.end()));
  bytes got = contents(&dev.tx);
  check(got.size() == fill + m.out[0].size());
  check(bytes(got.begin() + fill, got.end()) == m.out[0]);
}

// A frame encoded into the radio's ring reaches its stack unchanged.
void fuzz_round_trip(input in) {
  static rcpd_dev_iface dev;
  static rcpd_nli_iface nli[4];
  rcpd_iface_init(&dev, nullptr);
  for (uint8_t i = 0; i < 4; i++) rcpd_iface_init(&nli[i], nullptr, i);
  g.connected = 0xF;
  g.verdict[0] = g.verdict[1] = g.verdict[2] = g.verdict[3] = 0;
  uint32_t head = in.take16();
  // An empty payload has no header byte to route by. At 1000 bytes, even with every payload and
  // FCS byte escaped, (1000 + 2) * 2 = 2004 bytes plus flags fit in either ring.
  if (in.n == 0 || in.n > 1000) return;
  dev.rx.head = dev.rx.tail = head & RCPD_RB_MASK;
  check(spnl_hdlc_tx(&dev.rx, in.p, static_cast<uint32_t>(in.n)) == 0);
  // No intercept and every stack present, so nothing but the header decides where the frame goes.
  static const rcpd_demux_hooks all = {nullptr,
                                       [](uint8_t n) -> rcpd_iface * { return &nli[n].io; }};
  check(rcpd_hdlc_stream_demux(&dev.io, &all) == 0);
  // Taken from the payload before encoding, so there is no escape to undo here.
  uint8_t hdr = in.p[0];
  rcpd_rb *tx = &nli[(hdr >> 4) & 3].tx;
  static uint8_t buf[RCPD_RB_SIZE];
  spnl_hdlc_rx rx{};
  spnl_hdlc_rx_init(&rx, buf, sizeof(buf));
  // Stops at the first finished frame, before another byte can reach the decoder.
  for (uint32_t k = 0; k < tx->used && !rx.ready; k++) spnl_hdlc_rx_byte(&rx, rcpd_rb_at(tx, k));
  check(rx.ready && rx.len == in.n && bytes(buf, buf + rx.len) == bytes(in.p, in.p + in.n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Passed by value, so each of the three targets reads the same input from its first byte.
  input in{data, size};
  fuzz_demux(in);
  fuzz_mux(in);
  fuzz_round_trip(in);
  return 0;
}
