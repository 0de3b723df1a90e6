// A headless session driven in process, as the console program drives it: a profile written
// to a private folder, InitHeadless, StartEncoding on a thread of its own, RequestStopAndWait.
// The session log is kept line by line and can be waited on.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/builtin.h"
#include "engine/dialog_main.h"
#include "vtl_testing/wait.h"
#include "win/text.h"

namespace vtl::engine::testing {

// Session-log lines arrive on the main thread, the connection worker and the sinks' threads.
class SessionLog : public LogSink {
 public:
  void WriteLogLine(const std::wstring& text) override { Add(text); }
  void WriteLogFile(const std::wstring& text) override { Add(text); }

  // Runs on the writing thread once a line is kept, without the log's lock: a test may hold the
  // writer there, at a chosen point of the code under test, while another thread goes on. Set
  // before the threads that write start.
  std::function<void(const std::string&)> on_line;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  bool Has(const std::string& line) { return Count(line) > 0; }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  // Waits for a line containing `part` (after the first `after` lines).
  bool WaitFor(const std::string& part, size_t after = 0,
               std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    return WaitUntil([&] { return Find(part, after) != std::string::npos; }, timeout);
  }
  // The index of the first line from `after` on containing `part`, or npos.
  size_t Find(const std::string& part, size_t after = 0) {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = after; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos) return i;
    return std::string::npos;
  }
  // `done` runs without the lock (it may read the log). Whatever may change its answer (a line,
  // Notify) counts a change under the lock, so a change made while `done` ran is seen at once
  // instead of being slept through until the time-out.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      const uint64_t seen = changes_;
      g.unlock();
      if (done()) return true;
      g.lock();
      if (!cv_.wait_until(g, until, [&] { return changes_ != seen; })) {
        g.unlock();
        return done();
      }
    }
  }
  // For state outside the log that a wait may be looking at (the session's end).
  void Notify() {
    {
      std::lock_guard<std::mutex> g(m_);
      ++changes_;
    }
    cv_.notify_all();
  }
  std::string Text() {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  void Add(const std::wstring& text) {
    const std::string line = vtl::win::ToUtf8(text);
    {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(line);
      ++changes_;
    }
    cv_.notify_all();
    if (on_line) on_line(line);
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  uint64_t changes_ = 0;
};

// The lost frames a statistics block counts: the video drops of its average row (the second
// "Video :" row) and the primary server's frame drops; -1 where the block has no such row.
struct CountedDrops {
  long video = -1, primary = -1;
};
inline CountedDrops DropsOfBlock(const std::string& block) {
  CountedDrops d;
  std::istringstream rows(block);
  for (std::string line; std::getline(rows, line);) {
    std::string a, b, c, e;
    long n = -1;
    if (const size_t at = line.find("Video :"); at != std::string::npos) {
      std::istringstream row(line.substr(at + 7));  // time, "1500 kbps", drops
      if (row >> a >> b >> c >> n) d.video = n;
    } else if (const size_t at = line.find("Primary:"); at != std::string::npos) {
      std::istringstream row(line.substr(at + 8));  // "1441 kbps", "0.00 Sec", drops
      if (row >> a >> b >> c >> e >> n) d.primary = n;
    }
  }
  return d;
}

// The frame numbers the test camera drew into its pictures (its counter band, devices/builtin.h)
// of a recording's video frames in stream order, as ffmpeg decodes them (`format`: its demuxer).
// A number is the frame's place on the camera's frame grid, so the numbers missing between the
// first and the last are the frames lost on the way from the camera, wherever that was, and the
// first frame counts from its capture, whatever time the stream gives it.
inline std::vector<long> CameraFrameNumbers(const std::string& path, int width, int height,
                                            const std::string& format = "flv") {
  const int row = std::max(8, height / 16) / 2;  // the middle of the counter band
  const std::string command = "ffmpeg -nostdin -v error -f " + format + " -i '" + path +
                              "' -an -vf format=gray,crop=iw:1:0:" + std::to_string(row) +
                              " -fps_mode passthrough -f rawvideo - 2>/dev/null";
  std::vector<long> numbers;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return numbers;
  // The counter is read from its row alone: the rows above it are never looked at.
  std::vector<BYTE> picture(static_cast<size_t>(row + 1) * width);
  BYTE* line = picture.data() + static_cast<size_t>(row) * width;
  while (fread(line, 1, static_cast<size_t>(width), p) == static_cast<size_t>(width))
    numbers.push_back(vtl::devices::ReadFrameCounter(MEDIASUBTYPE_I420, picture.data(), width, height));
  pclose(p);
  return numbers;
}

// The frames missing between the first and the last of a recording's camera frame numbers.
inline long FramesMissing(const std::vector<long>& numbers) {
  return numbers.empty() ? 0 : numbers.back() - numbers.front() + 1 - static_cast<long>(numbers.size());
}

struct ProfileSpec {
  std::string video = "VP6";  // "" no video
  std::string audio = "MP3";  // "" no audio
  std::string video_device = "Test Pattern Camera";
  std::string audio_device = "Test Tone Microphone";
  int width = 320, height = 240;
  double frame_rate = 15;
  int video_kbps = 300, audio_kbps = 64, sample_rate = 44100, channels = 2;
  std::string file;                               // "" no file output
  std::string url, backup_url, stream = "live1";  // url "" no publishing
  std::string attempts, interval;                 // both "" no reconnection settings
  std::string encode_video_extra;                 // more elements inside encode/video (e.g. "autoadjust")
};

inline std::string ProfileXml(const ProfileSpec& p) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vantrel_profile>\n<capture>";
  if (!p.video.empty())
    x << "<video><device>" << p.video_device << "</device><frame_rate>" << p.frame_rate << "</frame_rate><size><width>"
      << p.width << "</width><height>" << p.height << "</height></size></video>";
  if (!p.audio.empty())
    x << "<audio><device>" << p.audio_device << "</device><sample_rate>" << p.sample_rate << "</sample_rate><channels>"
      << p.channels << "</channels></audio>";
  x << "</capture>\n<encode>";
  if (!p.video.empty())
    x << "<video><format>" << p.video << "</format><datarate>" << p.video_kbps << "</datarate><size><width>" << p.width
      << "</width><height>" << p.height << "</height></size>" << p.encode_video_extra << "</video>";
  if (!p.audio.empty())
    x << "<audio><format>" << p.audio << "</format><datarate>" << p.audio_kbps << "</datarate></audio>";
  x << "</encode>\n";
  if (!p.attempts.empty() || !p.interval.empty())
    x << "<reconnectinterval><attempts>" << p.attempts << "</attempts><interval>" << p.interval
      << "</interval></reconnectinterval>\n";
  x << "<output>";
  if (!p.url.empty())
    x << "<rtmp><url>" << p.url << "</url><backup_url>" << p.backup_url << "</backup_url><stream>" << p.stream
      << "</stream></rtmp>";
  if (!p.file.empty()) x << "<file><path>" << p.file << "</path></file>";
  x << "</output>\n</vantrel_profile>\n";
  return x.str();
}

// A private folder that also holds the user's folders (My Videos, settings) of the session.
struct SessionFolder {
  std::filesystem::path path;
  SessionFolder() {
    char name[] = "/tmp/vtl_session_XXXXXX";
    if (mkdtemp(name)) path = name;
    std::filesystem::create_directories(path / "videos");
    setenv("XDG_VIDEOS_DIR", (path / "videos").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (path / "state").c_str(), 1);
  }
  ~SessionFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string File(const std::string& name) const { return (path / name).string(); }
};

// One controller with its session thread.
class Session {
 public:
  explicit Session(const std::string& profile_path) {
    vtl::devices::EnsureBuiltInDevicesRegistered();
    dm = std::make_unique<DialogMain>(&log, &log_stream);
    dm->SetProfilePath(vtl::win::FromUtf8(profile_path));
  }
  ~Session() {
    if (thread_.joinable()) {
      dm->RequestStopAndWait(vtl::testing::kHangTimeoutMs);
      thread_.join();
    }
    dm.reset();
  }
  HRESULT Init() {
    std::wstring warnings;
    const HRESULT hr = dm->InitHeadless(warnings);
    this->warnings = vtl::win::ToUtf8(warnings);
    return hr;
  }
  void Start() {
    thread_ = std::thread([this] {
      result = dm->StartEncoding();
      ended = true;
      log.Notify();
    });
  }
  // Waits for the session to end by itself.
  bool WaitEnded(std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    const bool ok = log.WaitUntil([&] { return ended.load(); }, timeout);
    if (ok && thread_.joinable()) thread_.join();
    return ok;
  }
  bool Stop() {
    const bool ok = dm->RequestStopAndWait(vtl::testing::kHangTimeoutMs);
    if (thread_.joinable()) thread_.join();
    return ok;
  }
  bool WaitEncoding() { return log.WaitFor("Encoding Started"); }

  SessionLog log;
  std::wostringstream log_stream;
  std::unique_ptr<DialogMain> dm;
  std::atomic<HRESULT> result{S_FALSE};
  std::atomic<bool> ended{false};
  std::string warnings;

 private:
  std::thread thread_;
};

// The table of running sessions, in memory: entries by identifier and process id, as in the
// console's table.
class FakeRegistry final : public SessionRegistry {
 public:
  bool Open() override { return true; }
  bool Find(const std::wstring& id, std::wstring& pid) override {
    std::lock_guard<std::mutex> g(m_);
    for (const Entry& e : entries_)
      if (e.id == id) {
        pid = e.pid;
        return true;
      }
    return false;
  }
  // As in the console's table, a stop request goes with its entry.
  bool Remove(const std::wstring& id, const std::wstring& pid) override {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->id == id && it->pid == pid) {
        entries_.erase(it);
        return true;
      }
    return false;
  }
  bool Add(const std::wstring& id, const std::wstring& pid) override {
    std::lock_guard<std::mutex> g(m_);
    for (const Entry& e : entries_)
      if (e.id == id && e.pid == pid) return false;
    entries_.push_back({id, pid, false});
    return true;
  }
  bool StopRequested(const std::wstring& id, const std::wstring& pid) override {
    std::lock_guard<std::mutex> g(m_);
    for (const Entry& e : entries_)
      if (e.id == id && e.pid == pid) return e.stop;
    return false;
  }
  // Another process asks every session of the identifier to stop.
  void RequestStop(const std::wstring& id) {
    std::lock_guard<std::mutex> g(m_);
    for (Entry& e : entries_)
      if (e.id == id) e.stop = true;
  }
  // The identifier's only entry becomes that of process pid.
  void Set(const std::wstring& id, const std::wstring& pid) {
    std::lock_guard<std::mutex> g(m_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
    entries_.push_back({id, pid, false});
  }
  // The process id text of the identifier's first entry; empty when there is none.
  std::wstring Get(const std::wstring& id) {
    std::lock_guard<std::mutex> g(m_);
    for (const Entry& e : entries_)
      if (e.id == id) return e.pid;
    return {};
  }
  size_t Count(const std::wstring& id) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; }));
  }

 private:
  struct Entry {
    std::wstring id, pid;
    bool stop = false;
  };
  std::mutex m_;
  std::vector<Entry> entries_;
};

inline std::string WriteProfile(const SessionFolder& folder, const ProfileSpec& spec, const char* name = "p.xml") {
  const std::string path = folder.File(name);
  std::ofstream(path) << ProfileXml(spec);
  return path;
}

}  // namespace vtl::engine::testing
