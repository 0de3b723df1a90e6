/*
 * Checks where settings, state and program files are placed, and how the filler interval and the
 * preset list are read from XML. The path tests steer lookups through environment variables, which
 * a scope object redirects to a temporary folder and later puts back, so they depend on
 * process-wide state. The XML tests feed small documents to the readers and compare both the
 * result code and the output value. Out parameters start with values that a correct read would not
 * produce, so an unwanted write or a missing one shows up.
 */
#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "profile/config.h"
#include "profile/presets.h"
#include "profile/xml.h"
#include "test_util.h"
#include "win/paths.h"
#include "win/text.h"

using namespace vtl;

using namespace testutil;

namespace {

// Points HOME and the XDG folders at a temporary folder for the life of the object.
class FolderScope {
 public:
  FolderScope() {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_VIDEOS_DIR"}) {
      const char* old = std::getenv(v);
      // The value is copied into a string at once, because the setenv calls below may invalidate
      // the pointer getenv returned. An empty optional records that the variable was not set,
      // which differs from set but empty.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "cfg").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    // Removed rather than redirected, so a videos folder inherited from the user's session cannot
    // influence a test.
    unsetenv("XDG_VIDEOS_DIR");
  }
  // Runs before the members are destroyed, so the environment stops pointing at the temporary
  // folder before dir_ goes away.
  ~FolderScope() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  // The names are string literals from the constructor's loop, so keeping bare pointers to them is
  // enough.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Paths, SettingsFoldersAreCreatedOnlyWhenAsked) {
  FolderScope folders;
  std::wstring path;
  // With false the full path is still returned, but nothing below the base folder is made.
  startup_profile_path(path, false);
  EXPECT_EQ(std::filesystem::path(vtl::win::ToUtf8(path)), folders.path() / "cfg/Morvane/Vantrel 2.5/startup.xml");
  EXPECT_FALSE(std::filesystem::exists(folders.path() / "cfg/Morvane"));
  EXPECT_TRUE(std::filesystem::is_directory(folders.path() / "cfg")) << "the base folder is created";

  startup_profile_path(path, true);
  EXPECT_TRUE(std::filesystem::is_directory(folders.path() / "cfg/Morvane/Vantrel 2.5"));
  // Asking for creation makes the folders only; the XML file itself stays absent.
  EXPECT_FALSE(std::filesystem::exists(vtl::win::ToUtf8(path)));

  session_table_path(path, true);
  EXPECT_EQ(std::filesystem::path(vtl::win::ToUtf8(path)),
            folders.path() / "state/Morvane/Vantrel 2.5/vtlsessions.dat");
  EXPECT_TRUE(std::filesystem::is_directory(folders.path() / "state/Morvane/Vantrel 2.5"));
}

TEST(Paths, TooLongBaseGivesNoPath) {
  FolderScope folders;
  // One name of 230 characters still fits the usual 255-byte limit for a single name on Linux, so
  // it is the length of the whole path that matters here.
  std::string deep = (folders.path() / std::string(230, 'x')).string();
  setenv("XDG_CONFIG_HOME", deep.c_str(), 1);
  // Starts non-empty to prove that the refusal clears the old path instead of leaving it in place.
  std::wstring path = L"old";
  startup_profile_path(path, true);
  EXPECT_EQ(path, L"");
}

TEST(Paths, ProgramFolderFiles) {
  std::wstring config, presets;
  config_xml_path(config);
  presets_xml_path(presets);
  // The link resolves to the running test binary, so the expected paths hang off its folder and
  // not off the working directory.
  auto exe = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(std::filesystem::path(vtl::win::ToUtf8(config)), exe.parent_path() / "conf/config.xml");
  EXPECT_EQ(std::filesystem::path(vtl::win::ToUtf8(presets)), exe.parent_path() / "presets.xml");
}

// The element holds milliseconds and the reader returns seconds: 250.5 becomes 0.2505. Leading
// blanks and trailing text are tolerated, so "40ms" gives 0.04. Zero, negative, infinite and NaN
// values are refused, as are a filler below another element, a wrong root and an unclosed root.
TEST(ConfigFile, FillerTable) {
  struct Case {
    const char* file;
    bool ok;
    double seconds;
  };
  const Case cases[] = {
      {"<vantrel_config><filler>500</filler></vantrel_config>", true, 0.5},
      {"<vantrel_config>\r\n  <filler>250.5</filler>\r\n</vantrel_config>\r\n", true, 0.2505},
      {"<vantrel_config><filler>40ms</filler></vantrel_config>", true, 0.04},
      {"<vantrel_config><filler> 1e3</filler></vantrel_config>", true, 1.0},
      {"<vantrel_config><filler>0</filler></vantrel_config>", false, 0},
      {"<vantrel_config><filler>-5</filler></vantrel_config>", false, 0},
      {"<vantrel_config><filler>abc</filler></vantrel_config>", false, 0},
      {"<vantrel_config><filler>inf</filler></vantrel_config>", false, 0},
      {"<vantrel_config><filler>Infinity</filler></vantrel_config>", false, 0},
      {"<vantrel_config><filler>nan</filler></vantrel_config>", false, 0},
      {"<vantrel_config><audio><filler>500</filler></audio></vantrel_config>", false, 0},
      {"<other><filler>500</filler></other>", false, 0},
      {"<vantrel_config><filler>500</filler>", false, 0},
      {"", false, 0},
  };
  TempDir dir;
  auto path = dir.path() / "config.xml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_bytes(path, c.file);
    double seconds = -1;
    EXPECT_EQ(read_filler_interval_from(widen_latin1(path.string()), seconds), c.ok);
    // On refusal the caller's value must survive, hence the -1.
    EXPECT_DOUBLE_EQ(seconds, c.ok ? c.seconds : -1);
  }
  double seconds = -1;
  EXPECT_FALSE(read_filler_interval_from(widen_latin1((dir.path() / "missing.xml").string()), seconds));
  EXPECT_FALSE(read_filler_interval_from(L"", seconds));
}

TEST(ConfigFile, ReadFromTheProgramFolder) {
  std::wstring wpath;
  config_xml_path(wpath);
  std::filesystem::path path = vtl::win::ToUtf8(wpath);
  // The test writes beside the real binary and later deletes the whole conf folder, so it must not
  // run when one already exists.
  if (std::filesystem::exists(path.parent_path())) GTEST_SKIP() << "a conf folder is already there";
  std::filesystem::create_directories(path.parent_path());
  write_bytes(path, "<vantrel_config><filler>750</filler></vantrel_config>");
  double seconds = 0;
  bool ok = read_filler_interval(seconds);
  // Cleanup comes before the checks, so a wrong result leaves no conf folder behind to make the
  // next run skip.
  std::filesystem::remove_all(path.parent_path());
  EXPECT_TRUE(ok);
  EXPECT_DOUBLE_EQ(seconds, 0.75);
}

// ---------------------------------------------------------------- presets

PresetList read_presets(const std::wstring& text, int* result = nullptr) {
  PresetList list;
  std::wistringstream in(text);
  int r = list.Read(in);
  // The list is returned whatever the code says, so callers can also check what a failed read left
  // in it.
  if (result) *result = r;
  return list;
}

TEST(Presets, Reading) {
  const std::wstring file =
      L"<vantrel_preset>"
      L"<preset><name>Low</name><description>d</description>"
      L"<video><format>H.264</format><profile>Main</profile><level>3.0</level>"
      L"<size><width> 640 </width><height>480px</height></size><frame_rate>29.97</frame_rate>"
      L"<datarate>500</datarate></video>"
      L"<audio><sample_rate>44100</sample_rate><channels>2</channels><format>AAC</format><datarate>96</datarate>"
      L"</audio></preset>"
      L"<other><name>skipped</name></other>"
      L"<preset><name>Only a name</name><Video><format>x</format></Video></preset>"
      L"<preset><name>No width</name><video><size><height>480</height></size></video></preset>"
      L"<Preset><name>wrong case</name></Preset>"
      L"</vantrel_preset>";
  int result = 1;
  // Three presets survive: the "other" element and the capitalised "Preset" are passed over, since
  // names are case-sensitive. The size is built from parsed numbers, so " 640 " and "480px" join
  // to "640x480", and a missing width counts as 0.
  PresetList list = read_presets(file, &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(list.size(), 3u);
  EncodingPreset want;
  want.m_strName = L"Low", want.m_strDescription = L"d", want.m_strVideoFormat = L"H.264";
  want.m_strProfile = L"Main", want.m_strLevel = L"3.0", want.m_strSize = L"640x480";
  want.m_strFrameRate = L"29.97", want.m_strVideoDataRate = L"500";
  want.m_strSampleRate = L"44100", want.m_strChannels = L"2", want.m_strAudioFormat = L"AAC";
  want.m_strAudioDataRate = L"96";
  EXPECT_EQ(list[0], want);
  EncodingPreset only;
  only.m_strName = L"Only a name";
  EXPECT_EQ(list[1], only) << "no video element: the size stays empty";
  EXPECT_EQ(list[2].m_strSize, L"0x480");
}

TEST(Presets, RootAndRepeatedReads) {
  int result = 0;
  EXPECT_TRUE(read_presets(L"<presets><preset><name>x</name></preset></presets>", &result).empty());
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(read_presets(L"<vantrel_preset></vantrel_preset>", &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_presets(L"not xml", &result).size(), 0u);
  EXPECT_EQ(result, -1);
  // A cut-off file is used as far as it goes.
  EXPECT_EQ(read_presets(L"<vantrel_preset><preset><name>a</name></preset><preset><name>b", &result).size(), 2u);

  PresetList list;
  const std::wstring file =
      L"<vantrel_preset><preset><name>a</name></preset><preset><name>b</name></preset></vantrel_preset>";
  // Reading appends instead of replacing: two passes over two presets give four entries, and index
  // 2 is "a" again.
  for (int i = 0; i < 2; ++i) {
    std::wistringstream in(file);
    list.Read(in);
  }
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].m_strName, L"a");
}

}  // namespace
