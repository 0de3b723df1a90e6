// The page's profile files: File Open leaves everything as it was when the file cannot be read,
// File Save's name rule, and a save that fails leaves the previous file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "gui/settings/profile_files.h"
#include "settings_fake_host.h"
#include "vtl_testing/temp_home.h"

namespace vtl::gui::settings {
namespace {

class ProfileFiles : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    page.Initialise(nullptr);
    WindowedProfile p;
    SetWindowedDefaults(p, true, L"/v");
    p.video_device = L"Camera";
    p.stream_name = L"mine";
    page.ApplyProfile(p);
  }
  std::wstring Path(const std::string& name) const {
    return std::wstring(dir_.begin(), dir_.end()) + L"/" + std::wstring(name.begin(), name.end());
  }
  fakes::FakeHost host;
  SettingsModel page{host};
};

TEST_F(ProfileFiles, SavedThenOpenedGivesTheSameSettings) {
  const std::wstring path = Path("show.xml");
  ASSERT_TRUE(SaveProfileFile(page, path));
  SettingsModel other(host);
  other.Initialise(nullptr);
  std::wstring warnings;
  ASSERT_EQ(OpenProfileFile(other, path, warnings, L"/v"), S_OK);
  std::wostringstream a, b;
  WriteProfileXml(a, other.ProfileToSave());
  WriteProfileXml(b, page.ProfileToSave());
  EXPECT_EQ(a.str(), b.str());
}

TEST_F(ProfileFiles, AFileThatCannotBeReadChangesNothingAndIsReported) {
  const WindowedProfile before = page.ProfileToSave();
  std::wstring warnings;
  host.messages.clear();
  EXPECT_EQ(OpenProfileFile(page, Path("missing.xml"), warnings, L"/v"), E_FAIL);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].second, kProfileNotFound);
  std::ofstream(dir_ + "/junk.xml") << "not a profile at all";
  EXPECT_EQ(OpenProfileFile(page, Path("junk.xml"), warnings, L"/v"), E_FAIL);
  EXPECT_EQ(page.ProfileToSave(), before);
  EXPECT_EQ(host.messages.size(), 2u);
  // Names that are no file: refused at once (a FIFO is not waited on, a device not read).
  ASSERT_EQ(mkfifo((dir_ + "/fifo.xml").c_str(), 0600), 0);
  for (const std::wstring& path : {Path(""), Path("fifo.xml"), std::wstring(L"/dev/zero")}) {
    host.messages.clear();
    EXPECT_EQ(OpenProfileFile(page, path, warnings, L"/v"), E_FAIL);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].second, kProfileNotFound);
  }
  EXPECT_EQ(page.ProfileToSave(), before);
}

TEST_F(ProfileFiles, SaveNameGetsXmlUnlessItEndsSo) {
  EXPECT_EQ(ProfileSavePath(L"  /p/show  "), L"/p/show.xml");
  EXPECT_EQ(ProfileSavePath(L"/p/show.XML"), L"/p/show.XML");
  EXPECT_EQ(ProfileSavePath(L"a"), L"a.xml");
  EXPECT_EQ(ProfileSavePath(L"/p/show.xml.bak"), L"/p/show.xml.bak.xml");
}

TEST_F(ProfileFiles, AFailedSaveLeavesThePreviousFile) {
  const std::wstring path = Path("kept.xml");
  std::ofstream(dir_ + "/kept.xml") << "previous";
  // The temporary file's name is taken by a folder: the save cannot write and must not touch
  // the file it would replace.
  ASSERT_EQ(mkdir((dir_ + "/kept.xml.saving").c_str(), 0700), 0);
  EXPECT_FALSE(SaveProfileFile(page, path));
  std::ifstream in(dir_ + "/kept.xml");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "previous");
}

}  // namespace
}  // namespace vtl::gui::settings
