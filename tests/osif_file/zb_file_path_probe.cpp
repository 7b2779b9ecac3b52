// Prints the executable's directory and the base path table after
// start-up, one "index=path" line each ("(unset)" for unset entries).
#include <cstdio>

#include "osif/zb_osif_file.h"

int main() {
  zb_file_path_init();
  char self_dir[ZB_FILE_PATH_SIZE];
  osif_get_self_dir(self_dir, sizeof self_dir);
  printf("self=%s\n", self_dir);
  for (uint8_t i = 0; i < ZB_FILE_PATH_COUNT; ++i) {
    printf("%u=%s\n", unsigned(i), zb_file_path_lookup(i, "(unset)"));
  }
  return 0;
}
