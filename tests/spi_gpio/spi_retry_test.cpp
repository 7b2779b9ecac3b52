// A spidev message request that fails: transient errors (interrupted, to
// be repeated, timed out, busy) are sent again at once, a bounded number of
// times; any other error is returned after the first request.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "osif/zb_osif_spi.h"
#include "tests/spi_gpio/devemu_fixture.h"

namespace {

using spi_retry_test = devemu_test;

struct retry_case {
  const char *name;
  int err;
  size_t requests;  // message requests one spi_transfer makes
};

const retry_case RETRY_CASES[] = {
    {"eintr_retried", EINTR, 9}, {"eagain_retried", EAGAIN, 9}, {"etimedout_retried", ETIMEDOUT, 9},
    {"ebusy_retried", EBUSY, 9}, {"eio_not_retried", EIO, 1},   {"einval_not_retried", EINVAL, 1},
};

TEST_F(spi_retry_test, FailingRequestsAndTheirRetries) {
  const int32_t fd = spi_open_device(dev_path("spidev0.0").c_str(), 0, 1000000, false);
  ASSERT_GE(fd, 0);
  for (const retry_case &c : RETRY_CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> tx(69, 0xFF), rx(69, 0);
    tx[0] = 0x02;
    answer({0xFF}, c.err);
    const size_t before = xfers().size();
    EXPECT_EQ(spi_transfer(fd, tx.data(), 69, rx.data(), 69, 1000000, 20), -256 - c.err);
    const std::vector<seen_xfer> x = xfers();
    ASSERT_EQ(x.size(), before + c.requests);
    for (size_t i = before; i < x.size(); ++i) EXPECT_EQ(x[i].tx, x[before].tx) << "request " << i;
    EXPECT_EQ(tx[68], 0xFF);
  }
  answer({0x12}, 0);
  std::vector<uint8_t> tx(69, 0xFF), rx(69, 0);
  EXPECT_EQ(spi_transfer(fd, tx.data(), 69, rx.data(), 69, 1000000, 20), 0);
  EXPECT_EQ(rx[0], 0x12);
  close(fd);
}

}  // namespace
