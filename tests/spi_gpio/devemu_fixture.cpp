/*
 * Gets the emulation layer into the test process and records what reaches the peer. Before main, a
 * constructor restarts the program with the layer in LD_PRELOAD. SetUp then makes a temporary
 * directory, exports its path and the socket's, and starts the peer with the fixture as callback
 * context. The static callbacks append to the vectors and take the configured answer, while tests
 * set that answer and fetch copies, both sides under lock_.
 */
#include "tests/spi_gpio/devemu_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

constexpr char REEXEC_ENV[] = "RCPD_DEVEMU_TEST_REEXEC";

bool layer_loaded() {
  return dlsym(RTLD_DEFAULT, "rcpd_devemu_layer") != nullptr;
}

// Runs the whole test program again with the layer preloaded (and the
// sanitizer runtime ahead of it in a sanitizer build). Once only: if the
// layer still is not there, the tests skip.
__attribute__((constructor)) void reexec_on_layer(int, char **argv, char **) {
  if (layer_loaded() || getenv(REEXEC_ENV) != nullptr) return;
  // Set before the exec so that the new process inherits it and stops at the check above;
  // otherwise a layer that fails to load would restart the program endlessly.
  setenv(REEXEC_ENV, "1", 1);
  std::string preload = RCPD_DEVEMU_PRELOAD;
  if (const char *old = getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0')
    preload = preload + ":" + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

void devemu_test::SetUp() {
  if (!layer_loaded()) GTEST_SKIP() << "the device emulation layer is not preloaded";
  std::string tmpl = testing::TempDir() + "devemu_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(mkdir((dir_ + "/dev").c_str(), 0700), 0);
  const std::string sock = dir_ + "/peer.sock";
  setenv(DEVEMU_ROOT_ENV, dir_.c_str(), 1);
  setenv(DEVEMU_SOCK_ENV, sock.c_str(), 1);
  devemu_peer_ops ops{on_spi, on_spi_write, on_line, this};
  peer_ = devemu_peer_create(sock.c_str(), &ops);
  ASSERT_NE(peer_, nullptr) << "listen at " << sock;
  ASSERT_EQ(devemu_peer_start(peer_), 0);
}

void devemu_test::TearDown() {
  // TearDown also runs after a skip or a failed SetUp, so dir_ may still be empty. The peer goes
  // first because its socket lies in that directory.
  devemu_peer_destroy(peer_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

int devemu_test::on_spi(void *ctx, devemu_xfer *x) {
  auto *t = static_cast<devemu_test *>(ctx);
  std::lock_guard<std::mutex> g(t->lock_);
  t->xfers_.push_back({{x->recs, x->recs + x->nrecs}, {x->tx, x->tx + x->len}});
  // The answer repeats over the exchange: {0x12, 0x34} fills three bytes as 0x12, 0x34, 0x12. It
  // must not be empty, since its size is the divisor.
  for (uint32_t i = 0; i < x->len; ++i) x->rx[i] = t->answer_[i % t->answer_.size()];
  return t->answer_status_;
}

void devemu_test::on_spi_write(void *ctx, const devemu_spi_write *w) {
  auto *t = static_cast<devemu_test *>(ctx);
  std::lock_guard<std::mutex> g(t->lock_);
  t->writes_.push_back(*w);
}

void devemu_test::on_line(void *ctx, const devemu_line_change *c) {
  auto *t = static_cast<devemu_test *>(ctx);
  std::lock_guard<std::mutex> g(t->lock_);
  t->lines_.push_back({c->what, c->offset, c->label, c->is_output != 0, c->level});
}

void devemu_test::answer(std::vector<uint8_t> rx, int status) {
  std::lock_guard<std::mutex> g(lock_);
  answer_ = std::move(rx);
  answer_status_ = status;
}

std::vector<devemu_spi_write> devemu_test::spi_writes() {
  std::lock_guard<std::mutex> g(lock_);
  return writes_;
}

std::vector<seen_xfer> devemu_test::xfers() {
  std::lock_guard<std::mutex> g(lock_);
  return xfers_;
}

std::vector<seen_line> devemu_test::line_events() {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}
