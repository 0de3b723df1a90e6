// A ZKM file outlives its writer: the journal beside it gives a file left unfinished its index
// again, whatever was cut off at its end, and a disk that fills up still ends in a complete
// file. Checked with ffprobe and ffmpeg -xerror on ffmpeg-made H.264 and AAC.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zktmux_testing/media_fixtures.h"
#include "zktmux/zkm_journal.h"
#include "zktmux/zkm_recovery.h"
#include "zktmux/zkm_writer.h"
#include "zktmux/zkt_format.h"

using namespace fixtures;
using namespace vtl::zktmux::zkm;

namespace {

// Two seconds of H.264 (25 fps, a key frame each second) and AAC, made once.
struct Media {
  AvcStream video;
  AacStream audio;
};
const Media* TheMedia() {
  static Media* m = [] {
    auto* made = new Media;
    TempDir dir;
    const std::string v = dir.File("v.h264"), a = dir.File("a.aac");
    if (EncodeTestVideo(v) != 0 || EncodeTestAudio(a, true) != 0) return made;
    made->video = SplitAnnexB(ReadFile(v));
    made->audio = SplitAdts(ReadFile(a));
    return made;
  }();
  return m->video.units.empty() || m->audio.frames.empty() ? nullptr : m;
}

std::wstring WidePath(const std::string& s) { return std::wstring(s.begin(), s.end()); }

BYTE AacFlags() {
  const vtl::zktmux::zkt::AudioParams format{vtl::zktmux::zkt::AudioCodec::Aac, 44100, 16, 2};
  const auto flags = vtl::zktmux::zkt::AudioFlags(format);
  return flags ? *flags : 0;
}

// Feeds `loops` times the two seconds (times running on), interleaved by time; stops at the
// first failure, which it returns. Counts the samples taken.
struct Feeder {
  explicit Feeder(const Media& m) : m(m) {}
  int Open(ZkmWriter& w, const std::string& path) {
    int r = w.Open(1, 1, 1, 1, 1, 0, MakeAudioTrackParams(44100, 2, 1024), MakeVideoTrackParams(320, 240, 25.0),
                   WidePath(path).c_str(), 1.0, 1);
    if (r) return r;
    auto seq = vtl::zktmux::zkt::AvcSequenceHeaderBody(m.video.config.data(), m.video.config.size());
    if ((r = w.WriteTag(2, 0, seq.data(), static_cast<uint32_t>(seq.size()), 0))) return r;
    auto ash = vtl::zktmux::zkt::AacSequenceHeaderBody(flags, m.audio.asc.data(), m.audio.asc.size());
    return w.WriteTag(1, 1, ash.data(), static_cast<uint32_t>(ash.size()), 0);
  }
  int Feed(ZkmWriter& w, int loops) {
    const size_t nv = m.video.units.size(), na = m.audio.frames.size();
    for (int loop = 0; loop < loops; ++loop) {
      size_t vi = 0, ai = 0;
      while (vi < nv || ai < na) {
        const uint32_t vt = base + static_cast<uint32_t>(vi * 40);
        const uint32_t at = base + static_cast<uint32_t>(uint64_t{ai} * 1024 * 1000 / 44100);
        int r;
        if (vi < nv && (ai >= na || vt <= at)) {
          const auto& u = m.video.units[vi++];
          std::vector<uint8_t> body{static_cast<uint8_t>(u.key ? 0x17 : 0x27), 1, 0, 0, 0};
          body.insert(body.end(), u.nals.begin(), u.nals.end());
          if ((r = w.WriteTag(2, 0, body.data(), static_cast<uint32_t>(body.size()), vt))) return r;
          ++video, video_end = vt, last_was_video = true;
        } else {
          const auto& f = m.audio.frames[ai++];
          auto body = vtl::zktmux::zkt::AacFrameBody(flags, f.data(), f.size());
          if ((r = w.WriteTag(1, 1, body.data(), static_cast<uint32_t>(body.size()), at))) return r;
          ++audio, audio_end = at, last_was_video = false;
        }
      }
      // The next loop starts after both tracks' last frames.
      base = std::max(video_end + 40, audio_end + 24);
    }
    return 0;
  }
  const Media& m;
  const BYTE flags = AacFlags();
  uint32_t base = 0, video_end = 0, audio_end = 0;
  int video = 0, audio = 0;
  bool last_was_video = false;
};

struct Probe {
  int video_packets = -1, audio_packets = -1;
  double duration = 0;
  bool decodes = false;
  std::string text;
};
Probe ProbeFile(const std::string& path) {
  Probe p;
  Run("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets:format=duration "
      "-of default=nw=1 " +
          path,
      &p.text, true);
  std::istringstream in(p.text);
  std::string type;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("codec_type=", 0) == 0) type = line.substr(11);
    if (line.rfind("nb_read_packets=", 0) == 0 && (type == "video" || type == "audio"))
      (type == "video" ? p.video_packets : p.audio_packets) = std::atoi(line.c_str() + 16);
    if (line.rfind("duration=", 0) == 0) p.duration = std::atof(line.c_str() + 9);
  }
  std::string errors;
  p.decodes = Run("ffmpeg -v error -xerror -i " + path + " -map 0:v -map 0:a -f null -", &errors, true) == 0;
  p.text += errors;
  return p;
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

class ZkmRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    media_ = TheMedia();
    ASSERT_NE(media_, nullptr);
  }
  const Media* media_ = nullptr;
};

// A finished file leaves no journal; one whose writer went away unfinished keeps it (with the
// samples handed to the system), and recovery gives it its index: every journaled sample that
// the file holds whole, nothing of a torn tail.
TEST_F(ZkmRecovery, AFileLeftUnfinishedGetsItsIndexBack) {
  struct Case {
    const char* name;
    size_t garbage_in_file;  // bytes of a sample cut short (or a movie box begun) at the end
    size_t journal_tail;     // bytes of a record cut short at the journal's end
    bool last_sample_cut;    // the file lost the last journaled sample's end
  } cases[] = {{"as left", 0, 0, false}, {"torn ends", 3000, 11, false}, {"last sample cut short", 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("out.zkm"), journal = JournalPath(path);
    Feeder f(*media_);
    {
      ZkmWriter w;
      ASSERT_EQ(f.Open(w, path), 0);
      ASSERT_EQ(f.Feed(w, 2), 0);
      EXPECT_TRUE(Exists(journal));
    }  // never finished
    ASSERT_TRUE(Exists(journal));
    EXPECT_FALSE(ProbeFile(path).decodes);
    int video = f.video, audio = f.audio;
    if (c.garbage_in_file)
      std::ofstream(path, std::ios::app | std::ios::binary) << std::string(c.garbage_in_file, '\x5a');
    if (c.journal_tail)
      std::ofstream(journal, std::ios::app | std::ios::binary) << "S" << std::string(c.journal_tail - 1, '\x01');
    if (c.last_sample_cut) {
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
      --(f.last_was_video ? video : audio);
    }

    const RecoveryResult r = RecoverZkm(path);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.video_samples, static_cast<uint32_t>(video));
    EXPECT_EQ(r.audio_samples, static_cast<uint32_t>(audio));
    EXPECT_NE(r.message.find("Recovered the unfinished file"), std::string::npos) << r.message;
    EXPECT_FALSE(Exists(journal));
    const Probe p = ProbeFile(path);
    EXPECT_TRUE(p.decodes) << p.text;
    EXPECT_EQ(p.video_packets, video) << p.text;
    EXPECT_EQ(p.audio_packets, audio) << p.text;
    EXPECT_NEAR(p.duration, 4.0, 0.1) << p.text;
    // Once whole, there is nothing left to recover.
    EXPECT_FALSE(RecoverZkm(path).ok);
  }
}

TEST_F(ZkmRecovery, AFinishedFileHasNoJournalAndTheFolderScanFindsOnlyUnfinishedOnes) {
  TempDir dir;
  Feeder f(*media_);
  {
    ZkmWriter w;
    ASSERT_EQ(f.Open(w, dir.File("done.zkm")), 0);
    ASSERT_EQ(f.Feed(w, 1), 0);
    ASSERT_EQ(w.Finish(f.video_end / 1000.0, f.audio_end / 1000.0, 1), 0);
  }
  EXPECT_FALSE(Exists(JournalPath(dir.File("done.zkm"))));
  {
    Feeder g(*media_);
    ZkmWriter w;
    ASSERT_EQ(g.Open(w, dir.File("left.zkm")), 0);
    ASSERT_EQ(g.Feed(w, 1), 0);
  }
  // A journal whose file is gone is removed; one not a journal's is left with its file.
  std::ofstream(JournalPath(dir.File("gone.zkm"))) << "x";
  std::ofstream(dir.File("other.zkm")) << "not ours";
  std::ofstream(JournalPath(dir.File("other.zkm"))) << "not a journal at all, but long enough to hold a header of one";
  const auto results = RecoverUnfinishedZkmFiles(dir.path);
  ASSERT_EQ(results.size(), 3u);
  int ok = 0;
  for (const auto& r : results) ok += r.ok;
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(ProbeFile(dir.File("left.zkm")).decodes);
  EXPECT_FALSE(Exists(JournalPath(dir.File("left.zkm"))));
  EXPECT_FALSE(Exists(JournalPath(dir.File("gone.zkm"))));
  EXPECT_TRUE(Exists(JournalPath(dir.File("other.zkm"))));
  EXPECT_EQ(ReadFile(dir.File("other.zkm")).size(), 8u);
}

// The journal reader stops at the first record that cannot be whole or does not follow the
// one before it in the media data.
TEST(ZkmJournal, ReadsWholeRecordsOnly) {
  JournalHeader h;
  h.has_video = h.has_audio = h.has_data = true;
  h.video = MakeVideoTrackParams(320, 240, 25);
  h.audio = MakeAudioTrackParams(44100, 2, 1024);
  h.mdat_position = 28;
  std::vector<uint8_t> j = EncodeJournalHeader(h);
  ASSERT_EQ(j.size(), kJournalHeaderSize);
  const uint8_t avcc[3] = {1, 2, 3};
  AppendConfigRecord(j, 'A', avcc, 3);
  AppendSampleRecord(j, {0, 100, 0, 44});
  AppendSampleRecord(j, {1, 20, 23, 144});
  const size_t whole = j.size();
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    size_t samples;
  };
  std::vector<uint8_t> gap, cut;
  AppendSampleRecord(gap, {1, 20, 46, 200});  // not where the one before ended
  AppendSampleRecord(cut, {1, 20, 46, 164});
  cut.resize(cut.size() - 1);
  const Case cases[] = {{"whole", {}, 2},
                        {"gap", gap, 2},
                        {"cut", cut, 2},
                        {"unknown", {'Z', 0, 0}, 2},
                        {"config too long", {'C', 0xff, 0xff, 0xff, 0x7f}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = j;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    Journal out;
    ASSERT_TRUE(ParseJournal(bytes.data(), bytes.size(), &out));
    EXPECT_EQ(out.samples.size(), c.samples);
    EXPECT_EQ(out.valid_bytes, whole);
    EXPECT_EQ(out.avcc, std::vector<uint8_t>(avcc, avcc + 3));
  }
  Journal out;
  EXPECT_FALSE(ParseJournal(j.data(), kJournalHeaderSize - 1, &out));
  std::vector<uint8_t> bad = j;
  bad[8] = 2;  // a presence flag that is neither 0 nor 1
  EXPECT_FALSE(ParseJournal(bad.data(), bad.size(), &out));
}

// A small file system of its own (needs the right to mount; skipped without it).
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Another program takes all the space that is left.
  void Fill() {
    std::ofstream out(dir_ + "/filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
    std::ofstream small(dir_ + "/filler2", std::ios::binary);
    while (small.put('f') && small.flush()) {
    }
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The disk fills up under a running writer: it takes no more samples, says the disk is full,
// and its file still ends with an index of everything it took.
TEST_F(ZkmRecovery, AFullDiskStillFinishesTheFile) {
  TempDir dir;
  SmallDisk disk(dir.path, "8m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (not root?)";
  const std::string path = dir.File("out.zkm");
  Feeder f(*media_);
  ZkmWriter w;
  ASSERT_EQ(f.Open(w, path), 0);
  ASSERT_EQ(f.Feed(w, 1), 0);
  disk.Fill();
  int r = 0;
  for (int i = 0; i < 10000 && r == 0; ++i) r = f.Feed(w, 1);
  EXPECT_EQ(static_cast<uint32_t>(r), kErrDiskFull);
  EXPECT_EQ(static_cast<uint32_t>(w.Finish((f.video_end + 60000) / 1000.0, (f.audio_end + 60000) / 1000.0, 1)),
            kErrDiskFull);
  EXPECT_FALSE(Exists(JournalPath(path)));
  const Probe p = ProbeFile(path);
  EXPECT_TRUE(p.decodes) << p.text;
  EXPECT_EQ(p.video_packets, f.video) << p.text;
  EXPECT_EQ(p.audio_packets, f.audio) << p.text;
  // As long as what it holds, not as long as the session went on.
  EXPECT_NEAR(p.duration, std::max(f.video_end + 40, f.audio_end + 23) / 1000.0, 0.1) << p.text;
  EXPECT_GT(p.duration, 4.0);
}

}  // namespace
