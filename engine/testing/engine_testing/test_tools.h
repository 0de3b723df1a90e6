// Outside tools and scratch files for the tests that check our output with real peers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vtl::engine::testing {

inline int RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    if (output) output->append(buf, n);
  return pclose(p);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool HaveTool(const char* tool) { return RunCommand(std::string("command -v ") + tool + " >/dev/null") == 0; }

// ffprobe's onMetaData tags of a ZKT (FLV) file, by name; `options` go before the file
// ("-flv_full_metadata 1" lists the values ffprobe otherwise keeps for its streams).
inline std::map<std::string, std::string> ProbeTags(const std::string& path, const std::string& options = "") {
  std::string probe;
  EXPECT_EQ(
      RunCommand("ffprobe -v error -f flv " + options + " -show_entries format_tags -of default=nw=1 " + path, &probe),
      0)
      << probe;
  std::map<std::string, std::string> tags;
  std::istringstream in(probe);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos && line.rfind("TAG:", 0) == 0)
      tags[line.substr(4, eq - 4)] = line.substr(eq + 1);
  return tags;
}

// A fresh folder under /tmp, removed with the object.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char name[] = "/tmp/engine_test_XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string File(const char* name) const { return (path / name).string(); }
};

// Device faults (the built-in devices' variant file) for the lifetime of the object.
class Faults {
 public:
  explicit Faults(const std::string& text) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vtl_faults_" + std::to_string(rd()) + ".txt");
    std::ofstream(path_) << text;
    setenv("VTL_DEVICE_FAULTS", path_.c_str(), 1);
  }
  ~Faults() {
    unsetenv("VTL_DEVICE_FAULTS");
    std::filesystem::remove(path_);
  }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace vtl::engine::testing
