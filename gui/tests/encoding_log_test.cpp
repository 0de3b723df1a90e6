// The log page on the real controller and session log: what the page's choices do to the
// files on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/session_log.h"
#include "engine/dialog_main.h"
#include "gui/main/encoding_log.h"
#include "win/text.h"

namespace vtl::gui {
namespace {

class LogFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtl-log-page-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* f : {"/first", "/second"}) std::filesystem::create_directory(root_ + f);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::wstring Folder(const char* name) const { return vtl::win::FromUtf8(root_ + "/" + name); }
  // The files in a folder, each with its text.
  std::vector<std::pair<std::string, std::string>> Files(const char* name) const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/" + name)) {
      std::ifstream in(e.path(), std::ios::binary);
      files.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return files;
  }
  std::string root_;
};

// A folder chosen on the page gets the next log under a new default name there, opened at
// once; the log of the folder before stays where and as it was, never moved aside to ".0".
// The same when the log started under a name given on the command line.
TEST_F(LogFolders, ANewFolderGetsTheNextLogUnderANewName) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "name given" : "default name");
    vtl::console::SessionLogTarget log;
    if (given) log.set_name(Folder("first") + L"/given.log");
    vtl::engine::DialogMain controller(&log, nullptr);
    ControllerLogHost host(controller);
    LogPageModel page(host);
    controller.m_pPageLog = &page;
    page.Apply(true, Folder("first"));
    ASSERT_TRUE(controller.OpenLogFile());
    controller.WriteLogLine(L"in the first folder");

    ASSERT_TRUE(page.FolderChosen(Folder("second")));
    EXPECT_EQ(page.m_strLogFolder, Folder("second"));
    EXPECT_TRUE(controller.m_bLogOpen);
    controller.WriteLogLine(L"in the second folder");
    log.Close();

    const auto first = Files("first"), second = Files("second");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first.rfind(given ? "given.log" : "vtl_session_", 0), 0u) << first[0].first;
    EXPECT_NE(first[0].second.find(" : in the first folder\r\n"), std::string::npos);
    EXPECT_EQ(first[0].second.find("second folder"), std::string::npos);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].first.rfind("vtl_session_", 0), 0u) << second[0].first;
    EXPECT_NE(second[0].second.find(" : in the second folder\r\n"), std::string::npos);
    EXPECT_EQ(second[0].second.find("first folder"), std::string::npos);
    for (const char* f : {"/first", "/second"}) {
      std::filesystem::remove_all(root_ + f);
      std::filesystem::create_directory(root_ + f);
    }
  }
}

// The save box is the controller's log level: cleared, the open log stays open and takes no
// more lines (the page still shows them); checked again, the same file takes them again.
TEST_F(LogFolders, AClearedSaveBoxStopsLinesGoingIntoTheOpenLog) {
  vtl::console::SessionLogTarget log;
  vtl::engine::DialogMain controller(&log, nullptr);
  ControllerLogHost host(controller);
  LogPageModel page(host);
  controller.m_pPageLog = &page;
  page.Apply(true, Folder("first"));
  page.SaveLogChanged(true);
  ASSERT_TRUE(controller.m_bLogOpen);
  controller.WriteLogLine(L"saved before");
  page.SaveLogChanged(false);
  EXPECT_EQ(controller.log_level(), 0);
  EXPECT_TRUE(controller.m_bLogOpen);
  controller.WriteLogLine(L"not saved");
  page.SaveLogChanged(true);
  EXPECT_EQ(controller.log_level(), 1);
  controller.WriteLogLine(L"saved after");
  log.Close();
  const auto files = Files("first");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].second.find(" : saved before\r\n"), std::string::npos);
  EXPECT_EQ(files[0].second.find("not saved"), std::string::npos);
  EXPECT_NE(files[0].second.find(" : saved after\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vtl::gui
