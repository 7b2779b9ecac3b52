// The configuration file reader fed arbitrary files: through a memory file
// named by its /proc path, with destinations of several sizes, each its own
// allocation so that a write past one is caught. A value is always
// NUL-terminated within its destination and holds no separator; the
// directory form also turns relative values into absolute ones.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "osif/zb_osif_file.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct key_size {
  const char *key;
  uint32_t size;
};

// The daemon's keys share prefixes, and the sizes include the smallest.
constexpr std::array<key_size, 6> KEYS = {{
    {"ramfs_logs_dir", ZB_FILE_PATH_SIZE},
    {"ramfs_tmp_dir", 16},
    {"ramfs", 1},
    {"mntfs_user_data_dir", 2},
    {"rfs_binaries_dir", 64},
    {"", 8},
}};

int g_fd = -1;

void check_values(const std::array<zb_file_config_entry, KEYS.size()> &entries) {
  for (const zb_file_config_entry &e : entries) {
    const size_t len = strnlen(e.dest, e.size);
    check(len < e.size);
    check(memchr(e.dest, '\n', len) == nullptr && memchr(e.dest, '=', len) == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_fd = memfd_create("rcpd_config", MFD_CLOEXEC);
  return g_fd >= 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != ssize_t(size)) abort();
  const std::string name = std::to_string(g_fd);
  const std::string path = "/proc/self/fd/" + name;

  std::array<std::unique_ptr<char[]>, KEYS.size()> dest;
  std::array<zb_file_config_entry, KEYS.size()> entries;
  for (size_t i = 0; i < KEYS.size(); ++i) {
    dest[i] = std::make_unique<char[]>(KEYS[i].size);
    dest[i][0] = '\0';
    entries[i] = {KEYS[i].key, dest[i].get(), KEYS[i].size, ZB_FILE_CONFIG_STRING};
  }
  check(zb_file_config_read(path.c_str(), entries) == 0);
  check_values(entries);

  zb_file_config_read_dir("/proc/self/fd", name.c_str(), entries);
  check_values(entries);
  for (const zb_file_config_entry &e : entries) {
    check(e.dest[0] == '\0' || e.dest[0] == '/');
  }
  return 0;
}
