// Recordings of whole console sessions on the built-in devices, checked with ffprobe and
// ffmpeg: what a session captured reaches the file, at the time it was captured.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtl_testing/console_process.h"
#include "vtl_testing/temp_home.h"
#include "vtl_testing/wait.h"

namespace {

using vtl::testing::ConsoleProcess;
using vtl::testing::EncodedSeconds;

int RunCommand(const std::string& command, std::string* out) {
  out->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsZkt(const std::string& file) { return file.size() > 4 && file.compare(file.size() - 4, 4, ".zkt") == 0; }
// A ZKT file is read with the FLV demuxer; a ZKM file is recognised by its boxes.
std::string Input(const std::string& file) { return std::string(IsZkt(file) ? "-f flv " : "") + "-i '" + file + "'"; }

// Decodes every packet; any decoding error fails.
void ExpectDecodes(const std::string& file) {
  std::string out;
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -xerror " + Input(file) + " -f null -", &out), 0)
      << file << ": " << out;
}

struct Packet {
  std::string type;               // "audio" or "video"
  double time, decode, duration;  // presentation and decoding time, duration: seconds
};

// Every packet of the file, in the order ffprobe reads them.
std::vector<Packet> Packets(const std::string& file) {
  std::string out;
  RunCommand(std::string("ffprobe -v error ") + (IsZkt(file) ? "-f flv " : "") +
                 "-show_entries packet=codec_type,pts_time,dts_time,duration_time -of csv=p=0 '" + file + "'",
             &out);
  std::vector<Packet> packets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string type, time, decode, duration;
    std::getline(f, type, ',');
    std::getline(f, time, ',');
    std::getline(f, decode, ',');
    std::getline(f, duration, ',');
    packets.push_back({type, std::atof(time.c_str()), std::atof(decode.c_str()), std::atof(duration.c_str())});
  }
  return packets;
}

// The decoding times of one stream's packets (their tag times), in time order.
std::vector<double> DecodeTimes(const std::string& file, const std::string& type) {
  std::vector<double> times;
  for (const Packet& p : Packets(file))
    if (p.type == type) times.push_back(p.decode);
  std::sort(times.begin(), times.end());
  return times;
}

struct Ends {
  double video = 0, audio = 0;  // the end of the last packet of each stream, seconds
  int video_packets = 0, audio_packets = 0;
};

Ends StreamEnds(const std::string& file) {
  Ends e;
  for (const Packet& p : Packets(file)) {
    const double end = p.time + p.duration;
    if (p.type == "video") e.video = std::max(e.video, end), ++e.video_packets;
    if (p.type == "audio") e.audio = std::max(e.audio, end), ++e.audio_packets;
  }
  return e;
}

// The decoded audio as mono 16-bit samples at 8 kHz.
constexpr int kDecodedRate = 8000;
std::vector<int16_t> DecodedAudio(const std::string& file) {
  const std::string raw = file + ".pcm";
  std::string out;
  RunCommand("ffmpeg -nostdin -v error -y " + Input(file) + " -vn -ac 1 -ar " + std::to_string(kDecodedRate) +
                 " -f s16le '" + raw + "'",
             &out);
  std::ifstream in(raw, std::ios::binary);
  std::vector<int16_t> samples;
  int16_t v;
  while (in.read(reinterpret_cast<char*>(&v), 2)) samples.push_back(v);
  return samples;
}

// The decoded audio's loudness (RMS of mono at 8 kHz, full scale 1) per tenth of a second.
std::vector<double> Loudness(const std::string& file) {
  const std::vector<int16_t> samples = DecodedAudio(file);
  std::vector<double> windows;
  constexpr size_t kWindow = kDecodedRate / 10;
  for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double sum = 0;
    for (size_t i = at; i < at + kWindow; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    windows.push_back(std::sqrt(sum / kWindow) / 32768.0);
  }
  return windows;
}

// A tone's frequency in the decoded audio between two times (seconds), by counting its
// cycles: rising crossings of zero, with a little hysteresis against noise. Samples made up
// or lost on the way lower or raise it.
double ToneFrequency(const std::vector<int16_t>& samples, double from, double to) {
  const size_t first = static_cast<size_t>(from * kDecodedRate), last = static_cast<size_t>(to * kDecodedRate);
  int cycles = 0;
  bool low = false;
  double first_rise = -1, last_rise = -1;
  for (size_t i = first; i < last && i < samples.size(); ++i) {
    if (samples[i] < -300) low = true;
    if (low && samples[i] > 300) {
      low = false;
      if (first_rise < 0) {
        first_rise = static_cast<double>(i);
      } else {
        ++cycles;
      }
      last_rise = static_cast<double>(i);
    }
  }
  return cycles > 0 ? cycles * kDecodedRate / (last_rise - first_rise) : 0;
}

// The runs of near silence (under 1 % of full scale) of 10 ms or more between two times:
// where each starts and how long it lasts, in seconds.
struct Quiet {
  double at, length;
};
std::vector<Quiet> QuietRuns(const std::vector<int16_t>& samples, double from, double to) {
  std::vector<Quiet> runs;
  const size_t last = std::min(samples.size(), static_cast<size_t>(to * kDecodedRate));
  size_t run = 0;
  for (size_t i = static_cast<size_t>(from * kDecodedRate); i <= last; ++i) {
    if (i < last && std::abs(samples[i]) < 328) {
      ++run;
      continue;
    }
    if (run >= kDecodedRate / 100)
      runs.push_back({static_cast<double>(i - run) / kDecodedRate, static_cast<double>(run) / kDecodedRate});
    run = 0;
  }
  return runs;
}

// The file's length as its container says it: a ZKM file's movie header, a ZKT file's
// onMetaData "duration".
double ContainerDuration(const std::string& file) {
  std::string out;
  RunCommand(std::string("ffprobe -v error ") + (IsZkt(file) ? "-f flv " : "") +
                 "-show_entries format=duration -of default=nw=1:nk=1 '" + file + "'",
             &out);
  return std::atof(out.c_str());
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class Recording : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(dir_ + "/Videos");
  }
  void TearDown() override {
    unsetenv("VTL_DEVICE_FAULTS");
    TempHome::TearDown();
  }

  struct Spec {
    std::string video = "VP6", audio = "MP3";
    std::string file = "clip.zkt";
    std::string audio_device = "Test Tone Microphone";
    int rate = 44100;
    int channels = 2;
    std::string metadata;  // the profile's "metadata" element's entries
    std::string server;    // an RTMP server URL to publish to beside the file
  };
  std::string Profile(const Spec& s) {
    const std::string path = dir_ + "/p" + std::to_string(++profiles_) + ".xml";
    std::ofstream(path) << "<vantrel_profile><capture>"
                        << "<video><device>Test Pattern Camera</device><frame_rate>25</frame_rate>"
                        << "<size><width>320</width><height>240</height></size></video>"
                        << "<audio><device>" << s.audio_device << "</device><sample_rate>" << s.rate
                        << "</sample_rate><channels>" << s.channels << "</channels></audio></capture><encode>"
                        << "<video><format>" << s.video << "</format><datarate>400</datarate>"
                        << "<size><width>320</width><height>240</height></size></video>"
                        << "<audio><format>" << s.audio << "</format><datarate>96</datarate>"
                        << "</audio></encode><output><file><path>" << s.file << "</path></file>"
                        << (s.server.empty() ? "" : "<rtmp><url>" + s.server + "</url><stream>live</stream></rtmp>")
                        << "</output>"
                        << "<metadata>" << s.metadata << "</metadata>"
                        << "<log><level>1</level><directory>" << dir_ << "</directory></log></vantrel_profile>";
    return path;
  }
  std::unique_ptr<ConsoleProcess> Start(const Spec& s) {
    // On a terminal: the statistics blocks tell how far the session has got.
    return std::make_unique<ConsoleProcess>(VTL_CONSOLE_PATH, std::vector<std::string>{"/p", Profile(s)},
                                            dir_ + "/out" + std::to_string(++runs_), vtl::testing::Output::kTerminal);
  }
  // The same under a file-size limit (`ulimit -f`, in bytes) that no file of the program may
  // pass: the shell sets it and runs the program in its place.
  std::unique_ptr<ConsoleProcess> StartWithFileSizeLimit(const Spec& s, long bytes) {
    return std::make_unique<ConsoleProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "ulimit -f " + std::to_string(bytes / 512) + " && exec \"$0\" \"$@\"",
                                 VTL_CONSOLE_PATH, "/p", Profile(s)},
        dir_ + "/out" + std::to_string(++runs_), vtl::testing::Output::kTerminal);
  }
  // Runs a session until its statistics show `seconds` of video encoded, then stops it as an
  // operator does (Ctrl+C); the file's path.
  std::string Record(const Spec& s, int seconds) {
    auto p = Start(s);
    EXPECT_TRUE(vtl::testing::WaitUntil([&] { return EncodedSeconds(p->Output()) >= seconds; },
                                        vtl::testing::kHangTimeout, std::chrono::milliseconds(50)))
        << p->Output();
    p->Kill(SIGINT);
    EXPECT_EQ(p->ExitCode(), 0) << p->Output();
    return dir_ + "/Videos/" + s.file;
  }
  // Every session log in the test's folder, one after the other.
  std::string SessionLogs() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".log") all += vtl::testing::ReadWholeFile(e.path().string());
    return all;
  }
  void Faults(const std::string& text) {
    const std::string path = dir_ + "/faults.txt";
    std::ofstream(path) << text << "\n";
    setenv("VTL_DEVICE_FAULTS", path.c_str(), 1);
  }

  int profiles_ = 0, runs_ = 0;
};

// A small file system of its own in the output folder (the right to mount is needed; without it
// the tests that need one are skipped). Over 64 MB: a session does not start its file with less.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=72m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Another program takes all the space that is left, at once.
  void Fill() {
    const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(1 << 16, 'f');
    for (size_t n = block.size(); n > 0;)
      if (::write(fd, block.data(), n) < 0) n /= 2;  // down to the last bytes
    ::close(fd);
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

struct Codecs {
  const char *video, *audio, *file;
};
constexpr Codecs kCodecs[] = {
    {"VP6", "MP3", "clip.zkt"}, {"VP6", "Nellymoser", "clip.zkt"}, {"H.264", "AAC", "clip.zkm"}};

// A stop keeps every sample captured before it: the audio encoder's last frames reach the
// file, so the audio lasts as long as the video (give or take one audio buffer of 0.1 s).
TEST_F(Recording, AStopKeepsTheLastAudio) {
  for (const Codecs& c : kCodecs) {
    SCOPED_TRACE(c.audio);
    Spec s;
    s.video = c.video, s.audio = c.audio, s.file = c.file;
    const std::string file = Record(s, 3);
    ExpectDecodes(file);
    const Ends e = StreamEnds(file);
    ASSERT_GT(e.video_packets, 25);
    ASSERT_GT(e.audio_packets, 25);
    EXPECT_GE(e.audio, e.video - 0.1) << "audio ends at " << e.audio << " s, video at " << e.video << " s";
  }
}

// MP3 frames carry the times of the sound in them: the first audio packet starts at the first
// sample's capture time (the tone microphone, like the camera, captures from the stream's
// start), every next one a frame later (1152 samples at 44.1 kHz, 576 at 22.05 kHz), with no
// frame of zero length and none moved earlier by the encoder's delay; audio and video tags
// start within one audio frame of each other. A ZKT tag's time is truncated to the
// millisecond; a ZKM sample starts where the one before it ends, its tag time plus the nominal
// frame time (26 ms), which adds at most another millisecond but never accumulates.
TEST_F(Recording, Mp3PacketsStartAtTheFirstSampleAndStepByAFrame) {
  struct Case {
    Codecs codecs;
    int rate, frame_samples;
    double tolerance;  // seconds
  };
  for (const Case& c :
       {Case{kCodecs[0], 44100, 1152, 0.0011}, Case{{"H.264", "MP3", "clip.zkm"}, 22050, 576, 0.0021}}) {
    SCOPED_TRACE(c.codecs.file + std::string(" at ") + std::to_string(c.rate));
    Spec s;
    s.video = c.codecs.video, s.audio = c.codecs.audio, s.file = c.codecs.file;
    s.rate = c.rate;
    const std::string file = Record(s, 3);
    ExpectDecodes(file);
    std::string out;
    RunCommand(std::string("ffprobe -v error ") + (IsZkt(file) ? "-f flv " : "") +
                   "-select_streams a -show_entries stream=sample_rate -of csv=p=0 '" + file + "'",
               &out);
    ASSERT_EQ(std::atoi(out.c_str()), c.rate) << out;
    const std::vector<double> audio = DecodeTimes(file, "audio"), video = DecodeTimes(file, "video");
    ASSERT_GT(audio.size(), 50u);
    ASSERT_GT(video.size(), 25u);
    const double frame = static_cast<double>(c.frame_samples) / c.rate;
    std::printf("%s: audio packets at %.3f, %.3f, %.3f s, first video packet at %.3f s\n", file.c_str(), audio[0],
                audio[1], audio[2], video[0]);
    EXPECT_NEAR(audio[0], 0.0, 1e-6);
    for (size_t k = 1; k < audio.size(); ++k)
      ASSERT_NEAR(audio[k], k * frame, c.tolerance) << "packet " << k << " of " << audio.size();
    EXPECT_LE(std::abs(audio[0] - video[0]), frame);
  }
}

// A microphone that stops delivering for two seconds leaves a gap of two seconds, filled with
// silence, and the audio after it stays in step with the video.
TEST_F(Recording, AMicrophoneDropoutStaysAGap) {
  Faults("Test Tone Microphone: stall_after_ms=2000 stall_ms=2000");
  for (const Codecs& c : {kCodecs[0], kCodecs[2]}) {
    SCOPED_TRACE(c.audio);
    Spec s;
    s.video = c.video, s.audio = c.audio, s.file = c.file;
    const std::string file = Record(s, 6);
    ExpectDecodes(file);
    const Ends e = StreamEnds(file);
    EXPECT_NEAR(e.audio, e.video, 0.15) << "audio ends at " << e.audio << " s, video at " << e.video << " s";
    // Tone (RMS about 0.19), silence for the two seconds the microphone was away, tone again
    // to the end.
    const std::vector<double> loud = Loudness(file);
    ASSERT_GT(loud.size(), 50u);
    size_t first_silent = loud.size(), last_silent = 0, silent = 0;
    for (size_t w = 0; w < loud.size(); ++w) {
      if (loud[w] >= 0.01) continue;
      ++silent;
      first_silent = std::min(first_silent, w);
      last_silent = w;
    }
    // A busy machine may resume the microphone's thread a little late, which loses more.
    EXPECT_GE(silent, 15u);
    EXPECT_LE(silent, 28u);
    EXPECT_EQ(last_silent - first_silent + 1, silent) << "the silence is one gap";
    EXPECT_GE(first_silent, 10u);
    for (size_t w = last_silent + 2; w + 1 < loud.size(); ++w)
      EXPECT_GT(loud[w], 0.1) << "after the gap, at " << w / 10.0 << " s";
  }
}

struct RateCase {
  const char* audio;
  int rate;
  int taken;  // the rate the file has
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.audio << " " << c.rate << " Hz"; }

class RecordingRates : public Recording, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RecordingRates, StartsAndDecodesAtTheRateTaken) {
  const RateCase c = GetParam();
  const bool mp3 = std::string(c.audio) == "MP3";
  for (int channels : {1, 2}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    Spec s;
    s.audio = c.audio, s.rate = c.rate, s.channels = channels;
    s.file = "rate" + std::to_string(channels) + ".zkt";
    auto p = Start(s);
    // Runs for a second, or ends early with the error of a start that failed.
    auto ran = [&] { return EncodedSeconds(p->Output()) >= 1; };
    ASSERT_TRUE(vtl::testing::WaitUntil([&] { return ran() || p->Output().find("Error") != std::string::npos; },
                                        vtl::testing::kHangTimeout, std::chrono::milliseconds(50)));
    ASSERT_TRUE(ran()) << p->Output();
    p->Kill(SIGINT);
    ASSERT_EQ(p->ExitCode(), 0) << p->Output();
    if (c.taken != c.rate) {
      EXPECT_NE(
          p->Output().find("Audio sample rate " + std::to_string(c.rate) + " is not supported by " +
                           (mp3 ? "MP3" : "NellyMoser") + " audio codec.\n    Taking nearest supported sample rate " +
                           std::to_string(c.taken) + "."),
          std::string::npos)
          << p->Output();
    }
    const std::string file = dir_ + "/Videos/" + s.file;
    ExpectDecodes(file);
    std::string out;
    RunCommand("ffprobe -v error -f flv -select_streams a -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                   file + "'",
               &out);
    // NellyMoser is mono: a stereo profile is corrected to it.
    EXPECT_EQ(out, std::to_string(c.taken) + "," + std::to_string(mp3 ? channels : 1) + "\n");
  }
}

// Every rate the profile offers for MP3 and NellyMoser, in both channel counts, starts a session
// whose file decodes at the rate the session says it took: a rate the encoder cannot code is
// replaced by the nearest one it codes, with a warning, instead of failing at the start.
INSTANTIATE_TEST_SUITE_P(Mp3AndNellyMoser, RecordingRates,
                         ::testing::Values(RateCase{"MP3", 44100, 44100}, RateCase{"MP3", 22050, 22050},
                                           RateCase{"MP3", 16000, 11025}, RateCase{"MP3", 11025, 11025},
                                           RateCase{"MP3", 8000, 8000}, RateCase{"MP3", 5512, 8000},
                                           RateCase{"Nellymoser", 44100, 44100}, RateCase{"Nellymoser", 22050, 22050},
                                           RateCase{"Nellymoser", 16000, 11025}, RateCase{"Nellymoser", 11025, 11025},
                                           RateCase{"Nellymoser", 8000, 8000}, RateCase{"Nellymoser", 5512, 5512}),
                         [](const auto& info) {
                           return std::string(info.param.audio) + std::to_string(info.param.rate);
                         });

// A microphone away for twelve seconds, longer than the old limit of ten: the whole stall is
// filled with silence, so the audio packets follow each other without a hole and the audio
// ends with the video.
TEST_F(Recording, AMicrophoneAwayForTwelveSecondsIsFilledWhole) {
  Faults("Test Tone Microphone: stall_after_ms=2000 stall_ms=12000");
  Spec s;
  s.video = kCodecs[0].video, s.audio = kCodecs[0].audio, s.file = kCodecs[0].file;
  const std::string file = Record(s, 16);
  ExpectDecodes(file);
  const Ends e = StreamEnds(file);
  EXPECT_NEAR(e.audio, e.video, 0.15) << "audio ends at " << e.audio << " s, video at " << e.video << " s";
  const std::vector<double> audio = DecodeTimes(file, "audio");
  ASSERT_GT(audio.size(), 100u);
  const double frame = 1152.0 / 44100;
  for (size_t k = 1; k < audio.size(); ++k)
    ASSERT_LT(audio[k] - audio[k - 1], 1.5 * frame) << "a hole after " << audio[k - 1] << " s";
  const std::vector<double> loud = Loudness(file);
  size_t silent = 0;
  for (double l : loud) silent += l < 0.01 ? 1 : 0;
  EXPECT_GE(silent, 110u) << "the twelve seconds are silence";
}

// Custom metadata beyond what the file's first tag can hold: what does not fit is left out
// (and said so in two lines, not one per item), and the file is written whole.
TEST_F(Recording, MetadataBeyondTheFilesLimitLeavesItemsOutNotTheFile) {
  Spec s;
  std::string entries;
  const std::string big(2100, 'm');
  for (int i = 0; i < 8000; ++i)
    entries += "<entry><key>big" + std::to_string(i) + "</key><value>" + big + "</value></entry>";
  for (int i = 0; i < 200; ++i)
    entries += "<entry><key>small" + std::to_string(i) + "</key><value>0123456789abcdefghij</value></entry>";
  s.metadata = entries;
  const std::string file = Record(s, 2);
  ExpectDecodes(file);
  const Ends e = StreamEnds(file);
  EXPECT_GT(e.video_packets, 25);
  std::string logs = SessionLogs();
  size_t lines = 0;
  for (size_t at = logs.find("dropped"); at != std::string::npos; at = logs.find("dropped", at + 1)) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
}

// A start that is refused (here: the only server cannot be reached) leaves no output file of
// its own behind, and the file it had moved aside is back under its name.
TEST_F(Recording, ARefusedStartLeavesNoFileBehind) {
  const std::string file = dir_ + "/Videos/clip.zkt";
  std::ofstream(file) << "an earlier recording";
  Spec s;
  s.server = "rtmp://127.0.0.1:1/live";
  auto p = Start(s);
  EXPECT_EQ(p->ExitCode(), 1) << p->Output();
  EXPECT_NE(p->Output().find("Failed to start encoding."), std::string::npos) << p->Output();
  EXPECT_EQ(vtl::testing::ReadWholeFile(file), "an earlier recording");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Videos/clip.0.zkt"));
}

// A microphone the program sees as an ALSA device named "Pipe Microphone": an ALSA "file" PCM
// whose input is a named pipe, which ffmpeg feeds with a tone at its real rate (-re), or which
// nothing feeds.
class PipeMicrophone {
 public:
  explicit PipeMicrophone(const std::string& dir) : dir_(dir), fifo_(dir + "/mic.pipe") {
    const std::string config = dir + "/asound.conf";
    EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    std::ofstream(config) << "pcm.null { type null }\n"
                             "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                             "  infile \""
                          << fifo_
                          << "\"\n  format \"raw\"\n"
                             "  hint { show on description \"Pipe Microphone\" }\n}\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  }
  ~PipeMicrophone() {
    feed_.reset();
    if (hold_ >= 0) close(hold_);
    unlink(fifo_.c_str());
    unsetenv("ALSA_CONFIG_PATH");
  }
  // Starts the feed and waits until the pipe is full. The pipe is held open for reading and
  // writing meanwhile, so that the feed never meets a pipe without a reader while the program
  // opens and closes the PCM (listing it, then capturing).
  void Feed(int rate, int frequency) {
    hold_ = open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(hold_, 0);
    feed_ = std::make_unique<ConsoleProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{
            "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) + ":duration=120",
            "-ac", "2", "-f", "s16le", "-y", fifo_},
        dir_ + "/feed.out");
    ASSERT_TRUE(vtl::testing::WaitUntil([&] {
      int held = 0;
      return ioctl(hold_, FIONREAD, &held) == 0 && held >= 32768;
    })) << vtl::testing::ReadWholeFile(dir_ + "/feed.out");
  }
  // The feed stops for a while (as a stopped process), then goes on.
  void Stall(std::chrono::milliseconds length) {
    feed_->Kill(SIGSTOP);
    std::this_thread::sleep_for(length);
    feed_->Kill(SIGCONT);
  }

 private:
  std::string dir_, fifo_;
  int hold_ = -1;
  std::unique_ptr<ConsoleProcess> feed_;
};

// A real ALSA microphone that delivers in real time, at 44.1 and 48 kHz: a ten-second session
// runs through without a capture problem, and its file's audio is the fed tone, sample for
// sample: the tone's own frequency (a read of the pipe padded with silence lowers it), no
// silence in the middle, lasting as long as the video. A feed that stalls for two seconds
// leaves one gap of about that length, said in the log, with the tone on both sides.
TEST_F(Recording, AnAlsaMicrophoneFedInRealTimeRecordsExactlyItsSound) {
  std::string out;
  if (RunCommand("ffmpeg -version", &out) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    int rate, tone;
    Codecs codecs;
    bool stall;
  };
  for (const Case& c : {Case{44100, 440, kCodecs[0], false}, Case{48000, 1000, kCodecs[2], false},
                        Case{44100, 440, kCodecs[0], true}}) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.stall ? " with a stall" : ""));
    const std::string file = dir_ + "/Videos/" + c.codecs.file;
    std::filesystem::remove(file);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().extension() == ".log") std::filesystem::remove(e.path());
    PipeMicrophone mic(dir_);
    mic.Feed(c.rate, c.tone);
    Spec s;
    s.video = c.codecs.video, s.audio = c.codecs.audio, s.file = c.codecs.file;
    s.audio_device = "Pipe Microphone";
    s.rate = c.rate;
    auto p = Start(s);
    if (c.stall) {
      EXPECT_TRUE(vtl::testing::WaitUntil([&] { return EncodedSeconds(p->Output()) >= 4; }, vtl::testing::kHangTimeout,
                                          std::chrono::milliseconds(50)));
      mic.Stall(std::chrono::seconds(2));
    }
    EXPECT_TRUE(vtl::testing::WaitUntil([&] { return EncodedSeconds(p->Output()) >= 10; }, vtl::testing::kHangTimeout,
                                        std::chrono::milliseconds(50)))
        << p->Output();
    p->Kill(SIGINT);
    EXPECT_EQ(p->ExitCode(), 0) << p->Output();
    EXPECT_EQ(p->Output().find("problem in capturing"), std::string::npos) << p->Output();
    ExpectDecodes(file);
    RunCommand(std::string("ffprobe -v error ") + (IsZkt(file) ? "-f flv " : "") +
                   "-select_streams a -show_entries stream=sample_rate -of csv=p=0 '" + file + "'",
               &out);
    EXPECT_EQ(std::atoi(out.c_str()), c.rate) << out;
    const Ends e = StreamEnds(file);
    EXPECT_GE(e.video, 9.5);
    // After a stall the feed catches up as fast as it can; on a busy machine it may still run a
    // little late at the stop.
    EXPECT_NEAR(e.audio, e.video, c.stall ? 0.6 : 0.3);
    // From the first sound to the last half second. The session's start may be quiet: on a busy
    // machine the microphone's first samples can come a while after the camera's, and the gap
    // before them is filled with silence. That wait is not lost sound, but it must stay short.
    const std::vector<int16_t> audio = DecodedAudio(file);
    const std::vector<Quiet> start = QuietRuns(audio, 0.0, e.audio);
    const double first_sound = !start.empty() && start[0].at < 0.01 ? start[0].length : 0.0;
    EXPECT_LT(first_sound, 3.0) << "the sound began late";
    const double from = std::max(1.0, first_sound + 0.05), to = e.audio - 0.5;
    const std::vector<Quiet> quiet = QuietRuns(audio, from, to);
    for (const Quiet& q : quiet) std::printf("  quiet at %.2f s for %.3f s\n", q.at, q.length);
    if (!c.stall) {
      const double frequency = ToneFrequency(audio, from, to);
      std::printf("%d Hz capture: tone measured %.2f Hz (fed %d Hz), audio %.2f s, video %.2f s\n", c.rate, frequency,
                  c.tone, e.audio, e.video);
      EXPECT_NEAR(frequency, c.tone, 2.0);
      EXPECT_TRUE(quiet.empty()) << "silence in the middle of the recording";
      continue;
    }
    ASSERT_EQ(quiet.size(), 1u) << SessionLogs();
    // Two seconds, less what the pipe held when the feed stopped (up to 0.37 s) and the first
    // buffer (0.5 s) after it, which comes at once as the feed catches up.
    EXPECT_GE(quiet[0].length, 1.0);
    EXPECT_LE(quiet[0].length, 2.6);
    const double before = ToneFrequency(audio, from, quiet[0].at - 0.05),
                 after = ToneFrequency(audio, quiet[0].at + quiet[0].length + 0.05, to);
    std::printf("%d Hz capture, 2 s stall: gap of %.2f s, tone %.2f Hz before it and %.2f Hz after\n", c.rate,
                quiet[0].length, before, after);
    EXPECT_NEAR(before, c.tone, 2.0);
    EXPECT_NEAR(after, c.tone, 2.0);
    const std::string logs = SessionLogs();
    EXPECT_NE(logs.find("Pipe Microphone: no samples for "), std::string::npos) << logs;
  }
}

// A microphone whose pipe nothing feeds neither hangs the program nor holds the session: Ctrl+C
// or a termination request ends a session waiting for its first samples at once, its file
// finished; left alone, the session stops with an error that names the device.
TEST_F(Recording, AnAlsaMicrophoneWithoutAFeedNeitherHangsNorHoldsTheSession) {
  PipeMicrophone mic(dir_);
  Spec s;
  s.audio_device = "Pipe Microphone";
  const std::string file = dir_ + "/Videos/" + s.file;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(file);
    auto p = Start(s);
    ASSERT_TRUE(p->WaitForOutput("Encoding to file")) << p->Output();
    p->Kill(sig);
    EXPECT_EQ(p->ExitCode(), 0) << p->Output();
    ExpectDecodes(file);
  }
  auto p = Start(s);
  EXPECT_EQ(p->ExitCode(), 1) << p->Output();
  const std::string logs = SessionLogs();
  EXPECT_NE(logs.find("Pipe Microphone: ALSA PCM \"default\" delivered no samples for 5 s"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Problem capturing audio/video data"), std::string::npos) << logs;
  ExpectDecodes(file);
}

// A session killed outright (kill -9) leaves a ZKM file without its index, which no player
// reads; its journal gives the file its index back: the recovery tool does it, and so does the
// next session started on the same folder, which says so in its log. The recovered file holds
// what was recorded up to a second before the kill.
TEST_F(Recording, AZkmFileOutlivesAKilledSession) {
  Spec s;
  s.video = "H.264", s.audio = "AAC", s.file = "clip.zkm";
  const std::string file = dir_ + "/Videos/" + s.file, journal = file + ".journal";
  auto p = Start(s);
  // Killed once the statistics show four seconds and the journal holds more than its header.
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return EncodedSeconds(p->Output()) >= 4 && FileSize(journal) > 2000; },
                                      vtl::testing::kHangTimeout, std::chrono::milliseconds(20)))
      << p->Output();
  const int recorded = EncodedSeconds(p->Output());
  p->Kill(SIGKILL);
  ASSERT_EQ(p->Signal(), SIGKILL);
  std::string out;
  EXPECT_NE(RunCommand("ffprobe -v error '" + file + "'", &out), 0) << "an unfinished file is not readable";

  // The tool, on a copy of the file and its journal.
  const std::string copy = dir_ + "/copy.zkm";
  std::filesystem::copy_file(file, copy);
  std::filesystem::copy_file(journal, copy + ".journal");
  EXPECT_EQ(RunCommand(std::string("'") + VTL_ZKM_RECOVER_PATH + "' '" + copy + "'", &out), 0) << out;
  EXPECT_NE(out.find("Recovered the unfinished file"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(copy + ".journal"));
  ExpectDecodes(copy);
  const Ends e = StreamEnds(copy);
  EXPECT_GE(e.video, recorded - 1.5) << "recorded " << recorded << " s";
  EXPECT_LE(e.video, recorded + 3.0) << "recorded " << recorded << " s";
  EXPECT_NEAR(e.audio, e.video, 0.5);
  EXPECT_NEAR(ContainerDuration(copy), std::max(e.video, e.audio), 0.1);

  // The next session on the folder recovers the file before it moves it aside.
  const std::string again = Record(s, 1);
  EXPECT_NE(SessionLogs().find("Recovered the unfinished file " + file), std::string::npos) << SessionLogs();
  EXPECT_FALSE(std::filesystem::exists(journal));
  const std::string moved = dir_ + "/Videos/clip.0.zkm";
  ExpectDecodes(moved);
  EXPECT_NEAR(StreamEnds(moved).video, e.video, 0.05);
  ExpectDecodes(again);
}

// Another program fills the disk while a file-only session records: the session stops and
// fails (exit status 1, the log says the disk is full), and its file is complete up to where
// the disk filled: a ZKM file with its index, a ZKT file ending with its last whole tag and
// giving its length in its onMetaData.
TEST_F(Recording, AFullDiskEndsTheSessionWithACompleteFile) {
  for (const Codecs& c : {kCodecs[2], kCodecs[0]}) {
    SCOPED_TRACE(c.file);
    SmallDisk disk(dir_ + "/Videos");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (not root?)";
    Spec s;
    s.video = c.video, s.audio = c.audio, s.file = c.file;
    const std::string file = dir_ + "/Videos/" + s.file;
    auto p = Start(s);
    ASSERT_TRUE(vtl::testing::WaitUntil([&] { return EncodedSeconds(p->Output()) >= 3 && FileSize(file) > 60000; },
                                        vtl::testing::kHangTimeout, std::chrono::milliseconds(20)))
        << p->Output();
    const int before_fill = EncodedSeconds(p->Output());
    disk.Fill();
    EXPECT_EQ(p->ExitCode(), 1) << p->Output();
    const std::string logs = SessionLogs();
    EXPECT_TRUE(logs.find("The disk is full") != std::string::npos ||
                logs.find("Sufficient space not available on the disk") != std::string::npos)
        << logs;
    EXPECT_FALSE(std::filesystem::exists(file + ".journal"));
    ExpectDecodes(file);
    const Ends e = StreamEnds(file);
    EXPECT_GE(e.video, before_fill - 1.0);
    EXPECT_NEAR(ContainerDuration(file), std::max(e.video, e.audio), 0.15);
  }
}

// A camera that goes away stops the session with its log line and error, and the session has
// failed: the program ends with 1, which an operator's script and the launcher see (without
// saying it failed to start: it did), and the file holds what was recorded up to the loss.
TEST_F(Recording, ALostCameraEndsTheSessionAsAFailure) {
  Faults("Test Pattern Camera: lost_after_ms=3000");
  Spec s;
  auto p = Start(s);
  EXPECT_EQ(p->ExitCode(), 1) << p->Output();
  EXPECT_EQ(p->Signal(), 0);
  EXPECT_EQ(p->Output().find("Failed to start encoding."), std::string::npos) << "the session did start";
  const std::string logs = SessionLogs();
  EXPECT_NE(logs.find("Problem capturing audio/video data. Stopping encoding process."), std::string::npos) << logs;
  EXPECT_NE(logs.find("Error: Problem capturing audio/video data : "), std::string::npos) << logs;
  const std::string file = dir_ + "/Videos/" + s.file;
  ExpectDecodes(file);
  EXPECT_GT(StreamEnds(file).video, 1.0);
}

// A file-size limit (ulimit -f) is met as a full disk: the write past it fails, the session
// says so and fails (exit status 1, not the signal a write past the limit raises), and the file
// is whole up to the limit: a ZKT file with its length in its onMetaData, a ZKM file with its
// index, which the limit leaves room for.
TEST_F(Recording, AFileSizeLimitEndsTheSessionLikeAFullDisk) {
  constexpr long kLimit = 400 << 10;
  for (const Codecs& c : {kCodecs[0], kCodecs[2]}) {
    SCOPED_TRACE(c.file);
    Spec s;
    s.video = c.video, s.audio = c.audio, s.file = c.file;
    const std::string file = dir_ + "/Videos/" + s.file;
    auto p = StartWithFileSizeLimit(s, kLimit);
    EXPECT_EQ(p->ExitCode(), 1) << p->Output();
    EXPECT_EQ(p->Signal(), 0) << p->Output();
    EXPECT_NE(
        p->Output().find("The disk is full: the output file ends here (error 80030070). Stopping encoding process."),
        std::string::npos)
        << p->Output();
    EXPECT_LE(FileSize(file), kLimit);
    EXPECT_FALSE(std::filesystem::exists(file + ".journal"));
    ExpectDecodes(file);
    const Ends e = StreamEnds(file);
    EXPECT_GT(e.video, 3.0);
    EXPECT_NEAR(ContainerDuration(file), std::max(e.video, e.audio), 0.15);
  }
}

}  // namespace
