// Throughput of the HDLC-lite codec and of a frame's trip through the
// multiplexer and the demultiplexer, in payload bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "framing/rcpd.h"
#include "framing/rcpd_hdlc.h"
#include "framing/zb_hdlc.h"
#include "trace/zb_trace.h"

namespace {

// A Spinel-like payload with about one escaped byte in 32.
std::vector<uint8_t> payload(size_t len) {
  // The fixed seed gives every run the same bytes, so figures from different runs compare the same
  // work.
  std::mt19937 gen(1);
  std::vector<uint8_t> p(len);
  for (auto &v : p) v = static_cast<uint8_t>(gen());
  // For len 128 this sets bytes 0, 32, 64 and 96, and the next line then overwrites byte 0,
  // leaving three forced 0x7E; a 16-byte payload keeps none. len must be at least 1, since p[0] is
  // written unconditionally.
  for (size_t i = 0; i < len; i += 32) p[i] = 0x7E;
  p[0] = 0x80;
  return p;
}

void BM_Encode(benchmark::State &state) {
  htrace_set_level(0);
  const std::vector<uint8_t> p = payload(static_cast<size_t>(state.range(0)));
  static rcpd_rb rb;
  for (auto _ : state) {
    // The ring is static and outlives each pass, so it is reset here to hold one frame at a time
    // instead of piling them up.
    rcpd_rb_init(&rb);
    benchmark::DoNotOptimize(spnl_hdlc_tx(&rb, p.data(), static_cast<uint32_t>(p.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Decode(benchmark::State &state) {
  htrace_set_level(0);
  const std::vector<uint8_t> p = payload(static_cast<size_t>(state.range(0)));
  static rcpd_rb rb;
  rcpd_rb_init(&rb);
  spnl_hdlc_tx(&rb, p.data(), static_cast<uint32_t>(p.size()));
  // Copying used bytes from the start of data relies on the ring having just been initialised, so
  // that the frame begins at index 0 and does not wrap.
  std::vector<uint8_t> wire(rb.data, rb.data + rb.used);
  static uint8_t buf[RCPD_RB_SIZE];
  for (auto _ : state) {
    // A fresh decoder each pass makes rx.ready below speak for this pass alone; its set-up is part
    // of the measured time.
    spnl_hdlc_rx rx{};
    spnl_hdlc_rx_init(&rx, buf, sizeof(buf));
    for (uint8_t b : wire) spnl_hdlc_rx_byte(&rx, b);
    if (!rx.ready) state.SkipWithError("frame not decoded");
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

rcpd_nli_iface g_nli;
// The demultiplexer's hook gets only a number, so the interface has to be a global; every number
// leads to the same one.
rcpd_iface *bench_device_get(uint8_t) {
  return &g_nli.io;
}

// Stack to radio through the multiplexer, then the same bytes back from
// the radio through the demultiplexer.
void BM_MuxDemux(benchmark::State &state) {
  htrace_set_level(0);
  const std::vector<uint8_t> p = payload(static_cast<size_t>(state.range(0)));
  static rcpd_dev_iface dev;
  rcpd_iface_init(&g_nli, nullptr, 0);
  rcpd_iface_init(&dev, nullptr);
  static rcpd_rb encoded;
  rcpd_rb_init(&encoded);
  spnl_hdlc_tx(&encoded, p.data(), static_cast<uint32_t>(p.size()));
  const rcpd_demux_hooks hooks = {nullptr, bench_device_get};
  for (auto _ : state) {
    memcpy(g_nli.rx.data, encoded.data, encoded.used);
    g_nli.rx.head = 0;
    // Head 0 with tail and used at the frame's length describes one contiguous frame, as if just
    // read from the stack.
    g_nli.rx.used = g_nli.rx.tail = encoded.used;
    rcpd_hdlc_stream_mux(&g_nli, &dev.io);
    // What the multiplexer left in dev.tx becomes the demultiplexer's input in dev.rx.
    std::swap(dev.rx, dev.tx);  // the radio echoes the frame
    rcpd_hdlc_stream_demux(&dev.io, &hooks);
    // Nothing here reads the stack's output, so it is emptied before the next pass adds another
    // frame.
    rcpd_rb_init(&g_nli.tx);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Encode)->Arg(16)->Arg(128)->Arg(1024);
BENCHMARK(BM_Decode)->Arg(16)->Arg(128)->Arg(1024);
BENCHMARK(BM_MuxDemux)->Arg(16)->Arg(128)->Arg(1024);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
