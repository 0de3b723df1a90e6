// The program's help: opened with the desktop's opener, or a message naming the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "afx/backend.h"
#include "engine/auto_adjust.h"
#include "gui/encoder_app.h"
#include "vtl_testing/wait.h"
#include "win/text.h"

namespace {

class RecordingBackend : public vtl::afx::Backend {
 public:
  bool RunsModalLoops() const override { return false; }
  int MessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT) override {
    texts.push_back(caption + L": " + text);
    return IDOK;
  }
  std::vector<std::wstring> texts;
};

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vtl_help_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // An opener that writes what it was asked to open.
    opener_ = (dir_ / "opener").string();
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    chmod(opener_.c_str(), 0755);
    setenv("VTL_HELP_OPENER", opener_.c_str(), 1);
    previous_ = vtl::afx::SetBackend(&backend_);
  }
  void TearDown() override {
    vtl::afx::SetBackend(previous_);
    unsetenv("VTL_HELP_OPENER");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string opener_;
  RecordingBackend backend_;
  vtl::afx::Backend* previous_ = nullptr;
};

TEST_F(Help, OpensTheFileWithTheOpener) {
  const std::filesystem::path file = dir_ / "help page.html";
  std::ofstream(file) << "<html></html>";
  CEncoderApp::OpenHelp(vtl::win::FromUtf8(file.string()), nullptr);
  const std::string out = opener_ + ".out";
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return std::filesystem::exists(out); }));
  std::stringstream opened;
  opened << std::ifstream(out).rdbuf();
  EXPECT_EQ(opened.str(), file.string());  // one argument, spaces and all
  EXPECT_TRUE(backend_.texts.empty());
}

TEST_F(Help, SaysWhereTheHelpIsWhenTheFileOrTheOpenerIsMissing) {
  const std::wstring missing = vtl::win::FromUtf8((dir_ / "none.html").string());
  CEncoderApp::OpenHelp(missing, nullptr);
  const std::filesystem::path file = dir_ / "help.html";
  std::ofstream(file) << "<html></html>";
  setenv("VTL_HELP_OPENER", (dir_ / "no-such-opener").c_str(), 1);
  CEncoderApp::OpenHelp(vtl::win::FromUtf8(file.string()), nullptr);
  ASSERT_EQ(backend_.texts.size(), 2u);
  EXPECT_NE(backend_.texts[0].find(missing), std::wstring::npos);
  EXPECT_NE(backend_.texts[1].find(vtl::win::FromUtf8(file.string())), std::wstring::npos);
  EXPECT_FALSE(std::filesystem::exists(opener_ + ".out"));
}

// The page the help command opens is shipped beside the programs, where the command looks for
// it, and covers the settings, a session and the console's switches.
TEST_F(Help, TheShippedPageIsWhereTheCommandLooksAndCoversTheProgram) {
  const std::filesystem::path page = std::filesystem::path(VTL_PROGRAM_FOLDER) / "help" / "Vantrel.html";
  ASSERT_TRUE(std::filesystem::exists(page));
  const std::wstring looked_up = CEncoderApp::HelpFilePath();
  const std::wstring tail = L"/help/Vantrel.html";
  ASSERT_GT(looked_up.size(), tail.size());
  EXPECT_EQ(looked_up.substr(looked_up.size() - tail.size()), tail);
  std::stringstream text;
  text << std::ifstream(page).rdbuf();
  const std::string html = text.str();
  for (const char* part : {"id=\"session\"", "id=\"settings\"", "id=\"console\"", "Stream to server", "Save to file",
                           "Crop", "Resize", "Auto adjust", "Sample rate", "presets.xml", "conf/config.xml"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  for (const char* option : {"/p profile", "/l log_file", "/ap auth_string", "/ab auth_string", "/t dd:hh:mm",
                             "<code>/r</code>", "<code>/g</code>", "/s [id]", "/u [id]", "<code>/?</code>"})
    EXPECT_NE(html.find(option), std::string::npos) << option;
  // The opener gets it as it is.
  CEncoderApp::OpenHelp(vtl::win::FromUtf8(page.string()), nullptr);
  const std::string out = opener_ + ".out";
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return std::filesystem::exists(out); }));
  EXPECT_TRUE(backend_.texts.empty());
}

// The configuration shipped beside the programs is read by every session whose profile does not
// turn frame dropping on: it must leave auto-adjust as the operator set it, so its degrade-quality
// section comes switched off, but well formed for the operator to switch on.
TEST(ShippedConfiguration, LeavesAutoAdjustOffUntilTheOperatorEnablesIt) {
  const std::filesystem::path config = std::filesystem::path(VTL_PROGRAM_FOLDER) / "conf" / "config.xml";
  ASSERT_TRUE(std::filesystem::exists(config));
  vtl::engine::AutoAdjustController shipped(nullptr);
  shipped.SetConfigPath(vtl::win::FromUtf8(config.string()));
  std::wstring warnings;
  EXPECT_EQ(shipped.ReadConfig(warnings), 0);
  EXPECT_FALSE(shipped.IsEnabled());
  EXPECT_TRUE(warnings.empty());

  std::stringstream text;
  text << std::ifstream(config, std::ios::binary).rdbuf();
  std::string document = text.str();
  const std::string off = "<enable>false</enable>";
  const size_t at = document.find(off);
  ASSERT_NE(at, std::string::npos);
  document.replace(at, off.size(), "<enable>true</enable>");
  std::wistringstream switched_on(vtl::win::FromUtf8(document));
  vtl::engine::AutoAdjustController enabled(nullptr);
  EXPECT_EQ(enabled.ReadConfigDocument(switched_on, warnings), 0);
  EXPECT_TRUE(enabled.IsEnabled());
  EXPECT_FALSE(enabled.IsDropFrameOnly());
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
