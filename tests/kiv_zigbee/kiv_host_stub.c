/* The host function that the library calls: the test programs keep no
 * console file, so every file is reported as empty. */
#include "kiv_trace.h"

uint32_t zb_osif_get_file_size(const char *path) {
  (void)path;
  return 0;
}
