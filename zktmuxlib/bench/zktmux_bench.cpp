// Throughput of the ZKT tag writer and the ZKM writer on a RAM-backed folder (default /dev/shm,
// or the folder given as the first argument), each against a named peer: plain write(2) calls
// of the same bytes. Prints one figure per line.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zktmux_testing/file_stream.h"
#include "zktmux/zkm_writer.h"
#include "zktmux/zkt_format.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double RawWriteSeconds(const std::string& path, size_t count, size_t size) {
  std::vector<uint8_t> buf(size, 0x5A);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i)
    if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
  auto t1 = Clock::now();
  close(fd);
  unlink(path.c_str());
  return Seconds(t0, t1);
}

void ZktTags(const std::string& dir) {
  const size_t tags = 20000, body = 10 * 1024;
  const std::string path = dir + "/bench.zkt";
  std::vector<uint8_t> frame(body, 0x5A);
  double secs;
  size_t writes;
  {
    FileStream s(path);
    vtl::zktmux::zkt::ZktFileWriter w(&s);
    w.Begin(true, true, std::string("\x08\0\0\0\0\0\0\x09", 8));
    const BYTE prefix[2] = {0x14, 0x00};
    size_t before = s.writes;
    auto t0 = Clock::now();
    for (size_t i = 0; i < tags; ++i)
      w.WriteTag(vtl::zktmux::zkt::kTagVideo, static_cast<uint32_t>(i * 40), prefix, 2, frame.data(), body);
    secs = Seconds(t0, Clock::now());
    writes = s.writes - before;
  }
  unlink(path.c_str());
  const double mb = tags * (body + 2 + 15) / 1e6;
  const double raw = RawWriteSeconds(path, tags, body + 17);
  std::printf("zkt_tag_write_MBps %.0f\n", mb / secs);
  std::printf("zkt_tag_write_calls_per_tag %.2f\n", static_cast<double>(writes) / tags);
  std::printf("zkt_tag_write_vs_raw_write2 %.2f\n", raw / secs);
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks and mmapped large ones
}

void Zkm(const std::string& dir, size_t samples, size_t video_size, size_t audio_size, const char* label) {
  const std::string path = dir + "/bench.zkm";
  std::wstring wpath(path.begin(), path.end());
  size_t heap0 = HeapInUse();
  auto w = std::make_unique<ZkmWriter>();
  w->Open(1, 1, 1, 1, 1, 0, vtl::zktmux::zkm::MakeAudioTrackParams(48000, 2, 1024),
          vtl::zktmux::zkm::MakeVideoTrackParams(1280, 720, 25.0), wpath.c_str(), 1.0, 1);
  std::vector<uint8_t> v(video_size, 0x11), a(audio_size, 0x22);
  v[0] = 0x27, v[1] = 1, v[5] = 0, v[6] = 0, v[7] = static_cast<uint8_t>((video_size - 9) >> 8);
  v[8] = static_cast<uint8_t>(video_size - 9);
  v[9] = 0x41, v[10] = 0xC0;  // P slice
  a[0] = 0xAF, a[1] = 1;
  auto t0 = Clock::now();
  uint64_t vt = 0, at = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < samples; ++i) {
    // 25 video frames and about 47 AAC frames per second, in time order.
    if (vt <= at) {
      w->WriteTag(2, 0, v.data(), static_cast<uint32_t>(v.size()), static_cast<uint32_t>(vt));
      vt += 40;
      bytes += v.size();
    } else {
      w->WriteTag(1, 1, a.data(), static_cast<uint32_t>(a.size()), static_cast<uint32_t>(at));
      at += 21;
      bytes += a.size();
    }
  }
  auto t1 = Clock::now();
  size_t heap1 = HeapInUse();
  int r = w->Finish(vt / 1000.0, at / 1000.0, 1);
  auto t2 = Clock::now();
  w.reset();
  unlink(path.c_str());
  std::printf("zkm_%s_samples_per_s %.0f\n", label, samples / Seconds(t0, t1));
  std::printf("zkm_%s_vs_raw_write2 %.2f\n", label, RawWriteSeconds(path, samples, bytes / samples) / Seconds(t0, t1));
  std::printf("zkm_%s_finish_s %.3f\n", label, Seconds(t1, t2));
  std::printf("zkm_%s_table_bytes_per_sample %.1f\n", label,
              static_cast<double>(heap1 > heap0 ? heap1 - heap0 : 0) / samples);
  std::printf("zkm_%s_result %d\n", label, r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  ZktTags(dir);
  Zkm(dir, 200000, 2000, 300, "stream");
  // A day of samples at 25 + ~47 per second (about 6.2 million), with small bodies so that the
  // tables, not the media data, dominate.
  Zkm(dir, 6200000, 16, 8, "24h");
  return 0;
}
