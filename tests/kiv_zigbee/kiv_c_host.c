/* A C host of the library: one call into each of the Zigbee printers,
 * each result on its own line of standard output. */
#include <stdio.h>

#include "kiv_trace.h"

int main(void) {
  uint8_t frame[KIV_MACSPLIT_MIN_FRAME_BUF] = {12, 4, 0xC4, 0, 0, 3, 0};
  char line[256];

  kiv_trace_config("kiv_c_host", NULL);
  kiv_fill_macsplit_buf(line, (int32_t)sizeof line, 1, frame);
  printf("macsplit: %s\n", line);
  printf("cluster: %s\n", get_cluster_id_str(0x0006));
  printf("error: %s\n", kiv_get_error_str(-2565));
  fflush(stdout);
  kiv_print_signal(7, 0, NULL);
  return 0;
}
