// Which resource library the windowed start picks, and what it falls back to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "gui/resource_library.h"
#include "win/text.h"

namespace {

// Follows the choice from a locale name to a loaded file: a name becomes a three-letter code, the
// codes of the environment's languages become an ordered list of paths, and loading goes down such
// a list until one file serves. The first two steps are checked from tables, with no files
// involved. The loading tests run in a temporary directory of their own, so what each test puts
// there decides the outcome.
TEST(LanguageCode, OfLocaleNames) {
  struct Case {
    const char* locale;
    // True asks for the language's primary form, which ignores the region: en_GB gives ENG with
    // false and ENU with true.
    bool primary;
    const wchar_t* code;
  } cases[] = {
      {"en_US.UTF-8", false, L"ENU"},
      {"en_GB.UTF-8", false, L"ENG"},
      {"en_GB.UTF-8", true, L"ENU"},
      {"de_AT@euro", false, L"DEA"},
      {"de_AT.UTF-8", true, L"DEU"},
      {"de", false, L""},
      {"de", true, L"DEU"},
      {"fr_CA", false, L"FRC"},
      {"zh_TW.Big5", false, L"CHT"},
      {"C", true, L""},
      {"C.UTF-8", true, L""},
      {"POSIX", true, L""},
      {"", true, L""},
      {"xx_YY", true, L""},
      {"e_US", true, L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vtl::gui::LanguageCode(c.locale, c.primary), c.code) << c.locale << " primary " << c.primary;
}

TEST(ResourceLibraryCandidates, FollowTheLanguagesThenLoc) {
  struct Case {
    std::map<std::string, std::string> env;
    // In the order expected. A code that comes up twice is listed once: de_DE is already its
    // language's primary form, so DEU stands alone before LOC.
    std::vector<std::wstring> codes;
  } cases[] = {
      {{}, {L"LOC"}},
      {{{"LANG", "C.UTF-8"}}, {L"LOC"}},
      {{{"LANG", "en_US.UTF-8"}}, {L"ENU", L"LOC"}},
      // The user's language (LC_ALL before LC_MESSAGES before LANG), its primary form, then the
      // system's (LANG) and its primary form.
      {{{"LANG", "fr_CA.UTF-8"}, {"LC_MESSAGES", "de_AT.UTF-8"}}, {L"DEA", L"DEU", L"FRC", L"FRA", L"LOC"}},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "de_DE"}, {"LC_ALL", "en_GB"}}, {L"ENG", L"ENU", L"FRA", L"LOC"}},
      // An empty variable counts as unset.
      {{{"LANG", "de_DE"}, {"LC_ALL", ""}}, {L"DEU", L"LOC"}},
  };
  for (const Case& c : cases) {
    // Stands in for the environment: a variable missing from the case reads as null, while one set
    // to an empty string reads as "".
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::vector<std::wstring> expected;
    for (const std::wstring& code : c.codes) expected.push_back(L"/opt/vantrel/Vantrel" + code + L".so");
    EXPECT_EQ(vtl::gui::ResourceLibraryCandidates(L"/opt/vantrel/Vantrel", env), expected);
  }
  // A program file's extension is not part of the name.
  EXPECT_EQ(vtl::gui::ResourceLibraryCandidates(L"/a.b/Vantrel.bin", [](const char*) { return nullptr; }),
            std::vector<std::wstring>{L"/a.b/VantrelLOC.so"});
  // The dot in the directory's name must not be taken for the start of an extension.
  EXPECT_EQ(vtl::gui::ResourceLibraryCandidates(L"/a.b/Vantrel", [](const char*) { return nullptr; }),
            std::vector<std::wstring>{L"/a.b/VantrelLOC.so"});
}

class ResourceLibraryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("vtl_resources_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::wstring Path(const char* name) const { return vtl::win::FromUtf8((dir_ / name).string()); }
  std::filesystem::path dir_;
};

TEST_F(ResourceLibraryLoad, FallsBackToTheProgramWhenNoLibraryExists) {
  vtl::gui::ResourceLibrary library;
  library.Load({Path("VantrelENU.so"), Path("VantrelLOC.so")});
  EXPECT_TRUE(library.path().empty());
  EXPECT_EQ(library.module().FindDialog(130), nullptr);
  EXPECT_EQ(library.module().FindBitmap(128), nullptr);
}

TEST_F(ResourceLibraryLoad, SkipsAFileThatIsNoResourceLibrary) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load tries the file.
  std::ofstream(dir_ / "VantrelENU.so") << "not a shared object";
  std::filesystem::copy_file(VTL_RESOURCE_LIBRARY, dir_ / "VantrelLOC.so");
  vtl::gui::ResourceLibrary library;
  std::wstring note;
  library.Load({Path("VantrelENU.so"), Path("VantrelLOC.so")}, &note);
  EXPECT_EQ(library.path(), Path("VantrelLOC.so"));
  EXPECT_NE(library.module().FindDialog(130), nullptr);
  EXPECT_FALSE(note.empty());
}

TEST_F(ResourceLibraryLoad, TakesTheFirstLibraryThatExists) {
  std::filesystem::copy_file(VTL_RESOURCE_LIBRARY, dir_ / "VantrelDEU.so");
  std::filesystem::copy_file(VTL_RESOURCE_LIBRARY, dir_ / "VantrelLOC.so");
  vtl::gui::ResourceLibrary library;
  // The first path does not exist and the last does, so this shows both that a missing file is
  // passed over and that the search stops at the first hit.
  library.Load({Path("VantrelDEA.so"), Path("VantrelDEU.so"), Path("VantrelLOC.so")});
  EXPECT_EQ(library.path(), Path("VantrelDEU.so"));
}

}  // namespace
