/* The library from a C program: runs the C host and checks its output. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(CHost, CallsEachPrinterFromC) {
  unsetenv("KIV_C_HOST_OUT");
  FILE *p = popen(KIV_C_HOST_PATH, "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("macsplit: Zigbee {MACsplit TxPkt#1 FirstLast} msdu 00 callType "
                     "HST_MLME_GET_REQ (PIB_CURRENT_CHANNEL(0x00)) dataLen 5 data [ 00 00 00 "
                     "00 00 ]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("cluster: On/Off\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error: MACSPLIT firmware assert\n"), std::string::npos) << out;
  // The console reaches a pipe here: the plain line.
  EXPECT_NE(out.find("] kiv_c_host: signal 07 ??? Unknown signal ???, status 0\n"),
            std::string::npos)
      << out;
}

}  // namespace
