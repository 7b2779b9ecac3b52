// Cost of one host trace line at the level used to debug a field problem
// (-t 4:0xffffffff): a typical per-frame message into rcpd.log, and the
// cost of a message that the level rejects, for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "trace/zb_trace.h"

static constexpr char HTRACE_MODULE[] = "rcpd_app";

namespace {

// The trace writes into a private directory that is removed at the end.
struct bench_dir {
  std::string path;
  bench_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/trace_bench_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr && chdir(pattern.c_str()) == 0) path = pattern;
  }
  ~bench_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

bench_dir g_dir;

bool open_trace() {
  static const bool opened = !g_dir.path.empty() && htrace_open("rcpd") == 0;
  return opened;
}

void BM_TraceLine(benchmark::State &state) {
  if (!open_trace()) {
    state.SkipWithError("trace not opened");
    return;
  }
  htrace_set_level(4);
  htrace_set_mask(HTRACE_ALL);
  uint8_t buf[64] = {};
  int n = 0;
  for (auto _ : state) {
    HTRACE_MSG(HTRACE_APP, 3, ">rcpd_ipc_read_cb ptr %p, available continuous portion: %d",
               static_cast<void *>(buf), n++ & 0x7FF);
  }
  htrace_flush();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_TraceLineRejected(benchmark::State &state) {
  htrace_set_level(1);
  htrace_set_mask(HTRACE_ALL);
  int n = 0;
  for (auto _ : state) {
    HTRACE_MSG(HTRACE_APP, 3, "<rcpd_ipc_read_cb %d", n++);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_TraceLine);
BENCHMARK(BM_TraceLineRejected);

BENCHMARK_MAIN();
