// Runs a test body in a forked child whose working directory is a fresh
// private directory, so that process-wide state (the trace, the base path
// table, the working directory) starts clean for every case.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

// A private directory under the test temporary directory, removed with it.
struct test_dir {
  std::string path;
  test_dir() {
    std::string pattern = testing::TempDir() + "rcpd_test_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~test_dir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  test_dir(const test_dir &) = delete;
  test_dir &operator=(const test_dir &) = delete;
};

// Runs body(dir) in a child inside dir; the child's failures are printed
// there and fail the calling test through its exit status.
inline void run_in_child(const std::function<void(const std::string &)> &body) {
  test_dir dir;
  ASSERT_FALSE(dir.path.empty()) << "mkdtemp failed";
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(2);
    body(dir.path);
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, status " << status;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}
