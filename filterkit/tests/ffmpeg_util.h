// Runs ffmpeg/ffprobe for reference data. Tests that need them skip when absent.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fktest {

inline bool have_ffmpeg() {
  static int cached = -1;
  if (cached < 0) cached = std::system("ffmpeg -version >/dev/null 2>&1") == 0 ? 1 : 0;
  return cached == 1;
}

#define FK_REQUIRE_FFMPEG()                                                \
  do {                                                                     \
    if (!fktest::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed"; \
  } while (0)

// Runs a shell command and returns its standard output.
inline std::vector<uint8_t> run_capture(const std::string& cmd) {
  std::vector<uint8_t> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(f);
  return out;
}

// One raw frame of testsrc2 at the given size in the given ffmpeg pixel format.
inline std::vector<uint8_t> testsrc_frame(int w, int h, const std::string& pix_fmt, int frame = 0) {
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -v error -f lavfi -i testsrc2=size=%dx%d:rate=25 -vf trim=start_frame=%d -frames:v 1 "
                "-pix_fmt %s -f rawvideo -",
                w, h, frame, pix_fmt.c_str());
  return run_capture(cmd);
}

// Writes data to a temporary file and returns its path.
inline std::string temp_file(const std::vector<uint8_t>& data, const std::string& suffix) {
  char tmpl[] = "/tmp/fktestXXXXXX";
  int fd = mkstemp(tmpl);
  std::string path = std::string(tmpl) + suffix;
  if (fd >= 0) {
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::rename(tmpl, path.c_str());
  }
  return path;
}

// Converts a raw frame with ffmpeg: input format/size, output format, optional filter.
inline std::vector<uint8_t> ffmpeg_convert(const std::vector<uint8_t>& in, int w, int h, const std::string& in_fmt,
                                           const std::string& out_fmt, const std::string& vf = "",
                                           const std::string& extra = "") {
  std::string path = temp_file(in, ".raw");
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -v error -f rawvideo -pix_fmt %s -s %dx%d -i %s %s -vf \"%s\" -pix_fmt %s -f rawvideo -",
                in_fmt.c_str(), w, h, path.c_str(), extra.c_str(), vf.empty() ? "null" : vf.c_str(), out_fmt.c_str());
  auto out = run_capture(cmd);
  std::remove(path.c_str());
  return out;
}

}  // namespace fktest
