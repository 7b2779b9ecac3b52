// Reads back what the host trace wrote during a test.
//
// The suite opens the trace once in a private working directory, where the
// log file is created when no log directory is configured, with every level
// and mask on. A trace_log taken before an action returns the text written
// since.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trace/zb_trace.h"

inline std::string make_private_dir() {
  std::string tmpl = testing::TempDir() + "rcpd_serial_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

class trace_log_env : public testing::Environment {
 public:
  void SetUp() override {
    dir_ = make_private_dir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    htrace_open("serial_test");
    htrace_set_level(4);
    htrace_set_mask(HTRACE_ALL);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string path() { return "serial_test.log"; }

 private:
  std::string dir_;
};

class trace_log {
 public:
  trace_log() : start_(read_all().size()) {}
  // Everything traced since construction.
  std::string text() const {
    const std::string all = read_all();
    return all.size() > start_ ? all.substr(start_) : "";
  }
  bool has(const std::string &s) const { return text().find(s) != std::string::npos; }

 private:
  static std::string read_all() {
    htrace_flush();
    std::ifstream in(trace_log_env::path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t start_;
};
