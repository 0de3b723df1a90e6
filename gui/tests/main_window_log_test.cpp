// The log page in the main window, on the real controller, session log, profile reader and
// writer: the start-up profile's log settings reach the page and the controller, the operator's
// choices on the page reach the log files, and the profile written when the window closes
// carries the page's choices.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "afx/afxmenu.h"
#include "console/session_log.h"
#include "engine/dialog_main.h"
#include "gui/main/encoding_log.h"
#include "gui/main_window.h"
#include "main_window_fixture.h"
#include "profile/windowed_profile.h"
#include "profile/xml.h"
#include "win/text.h"

namespace {

using vtl::gui::CEncodingLog;
using vtl::gui::MainWindow;

// The window layer's scripted user, who also answers the folder chooser.
class FolderChoosingBackend : public afx_test::ScriptBackend {
 public:
  std::wstring folder;  // the folder the user picks; empty: the chooser is cancelled
  int asked = 0;
  bool ChooseFolder(HWND, const std::wstring&, const std::wstring&, std::wstring* chosen) override {
    ++asked;
    if (folder.empty()) return false;
    *chosen = folder;
    return true;
  }
};

class MainWindowLog : public main_window_test::MainWindowTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    vtl::afx::SetBackend(&user_);
    ASSERT_NO_FATAL_FAILURE(LoadWindowTemplates());
    char tmpl[] = "/tmp/vtl-gui-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* f : {"videos", "logs", "other"}) std::filesystem::create_directory(root_ + "/" + f);
    // My Videos of this test, where the defaults put the log, and its per-user settings folder,
    // which holds the start-up profile.
    if (const char* v = std::getenv("XDG_VIDEOS_DIR")) saved_videos_ = v;
    setenv("XDG_VIDEOS_DIR", (root_ + "/videos").c_str(), 1);
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config_ = c;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/Morvane/Vantrel 2.5");
  }
  void TearDown() override {
    if (saved_videos_)
      setenv("XDG_VIDEOS_DIR", saved_videos_->c_str(), 1);
    else
      unsetenv("XDG_VIDEOS_DIR");
    if (saved_config_)
      setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(root_);
    AfxTest::TearDown();
  }

  // As the program starts without /p: the controller on the start-up profile, then its window,
  // shown.
  void Open(vtl::engine::DialogMain& controller, MainWindow& window) {
    std::wstring warnings;
    controller.InitWindowed(&window, warnings);
    DialogTemplate t = resources.dialogs[130];
    t.style |= WS_VISIBLE;
    ASSERT_TRUE(window.CreateIndirect(t));
    vtl::afx::PumpMessages();
  }
  std::string Folder(const std::string& name) const { return name.empty() ? std::string() : root_ + "/" + name; }
  std::wstring WideFolder(const std::string& name) const { return vtl::win::FromUtf8(Folder(name)); }
  int LogFiles(const std::string& name) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Folder(name)))
      n += e.path().filename().string().rfind("vtl_session_", 0) == 0 ? 1 : 0;
    return n;
  }
  std::string ProfilePath() const { return root_ + "/Morvane/Vantrel 2.5/startup.xml"; }
  std::string SavedPath() const { return root_ + "/saved.xml"; }

  static void Click(CWnd* w) {
    vtl::afx::InputClick(w->GetSafeHwnd());
    vtl::afx::PumpMessages();
  }
  static void ShowLogPage(MainWindow& window) {
    CRect item;
    ASSERT_TRUE(window.tab().GetItemRect(2, &item));
    vtl::afx::InputMouse(window.tab().GetSafeHwnd(), WM_LBUTTONDOWN, item.CenterPoint());
    vtl::afx::InputMouse(window.tab().GetSafeHwnd(), WM_LBUTTONUP, item.CenterPoint());
    vtl::afx::PumpMessages();
    ASSERT_TRUE(window.log_page()->IsWindowVisible());
  }

  FolderChoosingBackend user_;
  std::string root_;
  std::optional<std::string> saved_videos_, saved_config_;
};

TEST_F(MainWindowLog, TheProfilesLogSettingsReachThePageAndTheControllerAndTheSavedProfileCarriesThePages) {
  enum Action { kNothing, kClearBox, kTickBox, kChooseOther, kChooseSame };
  struct Case {
    const char* name;
    const char* log;  // the start-up profile's log element ("" for none; LOGS is the folder "logs")
    Action action;
    // Afterwards: the page's box and folder label, which the controller reads as its log level.
    bool saving;
    const char* folder;
    // Session log files in "logs", "other" and "videos".
    int in_logs, in_other, in_videos;
    // The profile written at close: logging on, and its folder ("" for none).
    bool saved_saving;
    const char* saved_folder;
  };
  const Case cases[] = {
      {"no log element", "", kNothing, false, "videos", 0, 0, 0, false, ""},
      {"level 0", "<log><level>0</level><directory>LOGS</directory></log>", kNothing, false, "logs", 0, 0, 0, false,
       ""},
      {"level 1 with a folder", "<log><level>1</level><directory>LOGS</directory></log>", kNothing, true, "logs", 1, 0,
       0, true, "logs"},
      {"level 100 without a folder", "<log><level>100</level></log>", kNothing, true, "videos", 0, 0, 1, true,
       "videos"},
      {"box cleared", "<log><level>1</level><directory>LOGS</directory></log>", kClearBox, false, "logs", 1, 0, 0,
       false, ""},
      {"box ticked", "<log><level>0</level><directory>LOGS</directory></log>", kTickBox, true, "logs", 1, 0, 0, true,
       "logs"},
      {"folder chosen", "<log><level>1</level><directory>LOGS</directory></log>", kChooseOther, true, "other", 1, 1, 0,
       true, "other"},
      {"the same folder chosen again", "<log><level>1</level><directory>LOGS</directory></log>", kChooseSame, true,
       "logs", 1, 0, 0, true, "logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"videos", "logs", "other"}) {
      std::filesystem::remove_all(Folder(f));
      std::filesystem::create_directory(Folder(f));
    }
    std::string log = c.log;
    if (const size_t at = log.find("LOGS"); at != std::string::npos) log.replace(at, 4, Folder("logs"));
    {
      std::ofstream f(ProfilePath());
      f << "<vantrel_profile><output><file><path>out.zkt</path></file></output>" << log << "</vantrel_profile>";
    }
    {
      vtl::console::SessionLogTarget session_log;
      {
        vtl::engine::DialogMain controller(&session_log, nullptr);
        MainWindow window(controller, [] { return 32; });
        ASSERT_NO_FATAL_FAILURE(Open(controller, window));
        CEncodingLog* page = window.log_page();
        ASSERT_NE(page, nullptr);
        ShowLogPage(window);
        const std::wstring log_before = session_log.path();

        auto* box = static_cast<CButton*>(page->GetDlgItem(CEncodingLog::kSaveLog));
        switch (c.action) {
          case kNothing: break;
          case kClearBox:
          case kTickBox: Click(box); break;
          case kChooseOther:
          case kChooseSame:
            user_.folder = WideFolder(c.action == kChooseOther ? "other" : "logs");
            Click(page->GetDlgItem(CEncodingLog::kBrowse));
            EXPECT_EQ(user_.asked, 1);
            user_.asked = 0;
            break;
        }
        CString label;
        page->GetDlgItemText(CEncodingLog::kFolder, label);
        EXPECT_EQ(label.str(), WideFolder(c.folder));
        EXPECT_EQ(box->GetCheck(), c.saving ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_EQ(controller.log_level(), c.saving ? 1 : 0);
        if (c.action == kChooseSame) {
          EXPECT_EQ(session_log.path(), log_before) << "a second log was started";
        }
        // File Save writes the page's choices as the close does.
        user_.choose_file = [&](const vtl::afx::Backend::FileChoice&, std::wstring* path) {
          *path = vtl::win::FromUtf8(SavedPath());
          return true;
        };
        window.SendMessage(WM_COMMAND, ID_FILE_SAVE, 0);
        user_.choose_file = nullptr;
        window.DestroyWindow();
      }
      session_log.Close();
    }
    EXPECT_EQ(LogFiles("logs"), c.in_logs);
    EXPECT_EQ(LogFiles("other"), c.in_other);
    EXPECT_EQ(LogFiles("videos"), c.in_videos);

    for (const std::string& path : {ProfilePath(), SavedPath()}) {
      SCOPED_TRACE(path);
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in);
      vtl::XmlIStream xml(in.rdbuf());
      WindowedProfile saved;
      std::wstring warnings, failure;
      ASSERT_EQ(ReadProfileXml(xml, saved, warnings, failure, L""), S_OK) << vtl::win::ToUtf8(failure);
      EXPECT_EQ(saved.save_log, c.saved_saving);
      EXPECT_EQ(saved.log_folder, WideFolder(c.saved_folder));
    }
    std::filesystem::remove(SavedPath());
  }
}

// A profile opened with File Open brings its log settings too: the log opens in its folder
// when it saves, and closes when it does not.
TEST_F(MainWindowLog, AProfileOpenedBringsItsLogSettingsAndTheLogFollows) {
  {
    std::ofstream f(ProfilePath());
    f << "<vantrel_profile/>";
  }
  const std::string opened = root_ + "/opened.xml";
  vtl::console::SessionLogTarget session_log;
  {
    vtl::engine::DialogMain controller(&session_log, nullptr);
    MainWindow window(controller, [] { return 32; });
    ASSERT_NO_FATAL_FAILURE(Open(controller, window));
    CEncodingLog* page = window.log_page();
    ASSERT_NE(page, nullptr);
    ASSERT_FALSE(controller.m_bLogOpen);
    user_.choose_file = [&](const vtl::afx::Backend::FileChoice&, std::wstring* path) {
      *path = vtl::win::FromUtf8(opened);
      return true;
    };
    auto open = [&](const std::string& log) {
      std::ofstream f(opened);
      f << "<vantrel_profile>" << log << "</vantrel_profile>";
      f.close();
      window.SendMessage(WM_COMMAND, ID_FILE_OPEN, 0);
    };
    open("<log><level>100</level><directory>" + Folder("logs") + "</directory></log>");
    CString label;
    page->GetDlgItemText(CEncodingLog::kFolder, label);
    EXPECT_EQ(label.str(), WideFolder("logs"));
    EXPECT_EQ(page->IsDlgButtonChecked(CEncodingLog::kSaveLog), BST_CHECKED);
    EXPECT_EQ(controller.log_level(), 1);
    EXPECT_TRUE(controller.m_bLogOpen);
    EXPECT_EQ(LogFiles("logs"), 1);
    open("");
    EXPECT_EQ(page->IsDlgButtonChecked(CEncodingLog::kSaveLog), BST_UNCHECKED);
    EXPECT_EQ(controller.log_level(), 0);
    EXPECT_FALSE(controller.m_bLogOpen);
    user_.choose_file = nullptr;
    window.DestroyWindow();
  }
  session_log.Close();
  EXPECT_EQ(LogFiles("videos"), 0);
}

}  // namespace
