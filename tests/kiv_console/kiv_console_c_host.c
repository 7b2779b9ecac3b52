/*
 * A plain C host of kiv_trace: configures the console log as "kivc" (so its
 * variable is KIVC_OUT), writes two lines and exits.
 */
#include <stdint.h>
#include <stdio.h>

#include "kiv_trace.h"

/* The console file never reaches the rotation size here. */
uint32_t zb_osif_get_file_size(const char *path) {
  (void)path;
  return 0;
}

int main(void) {
  char text[16];
  int stored;

  kiv_trace_config("kivc", NULL);
  kiv_printf(2, "hello from C");
  stored = kiv_snprintf(text, sizeof text, "%s", "a text longer than its buffer");
  kiv_printf(4, "kiv_snprintf gave %d: %s", stored, text);
  kiv_flush_trace();
  return 0;
}
