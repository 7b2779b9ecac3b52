// Runs a fuzz target's entry over stored inputs, without libFuzzer: every
// file named on the command line, and every file of every directory named
// there, in name order. A failed invariant aborts, as under the fuzzer; the
// run ends with 1 when an argument cannot be read.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool run_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

// The regular files of a directory, sorted; false when it cannot be listed.
bool list_dir(const std::string &dir, std::vector<std::string> *files) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent *e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files->push_back(path);
    }
  }
  closedir(d);
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr && LLVMFuzzerInitialize(&argc, &argv) != 0) return 1;
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    std::vector<std::string> files;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!list_dir(argv[i], &files)) return 1;
    } else {
      files.push_back(argv[i]);
    }
    for (const std::string &f : files) {
      if (!run_file(f)) {
        fprintf(stderr, "replay: cannot read %s\n", f.c_str());
        return 1;
      }
      inputs++;
    }
  }
  fprintf(stderr, "replay: %zu inputs\n", inputs);
  return inputs == 0 ? 1 : 0;
}
