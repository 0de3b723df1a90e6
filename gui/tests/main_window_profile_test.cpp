// The main window's start-up profile and the profiles it opens, on the real controller,
// session log, profile reader and writer: a profile named with /p is the operator's and is
// never written over, the settings go to the per-user start-up profile at the close; a start-up
// profile that cannot be read still leaves a log behind; a profile opened with File Open moves
// the log to its folder; an empty profile reads the same in either form of the empty element.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "afx/afxmenu.h"
#include "afx/backend.h"
#include "console/session_log.h"
#include "engine/dialog_main.h"
#include "gui/main_window.h"
#include "gui/settings/settings_page.h"
#include "main_window_fixture.h"
#include "win/text.h"

namespace {

using vtl::gui::MainWindow;

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The reports the controller makes, as "title : text".
class Reports : public vtl::engine::MessagePresenter {
 public:
  void FlashTaskbarButton() override {}
  void ShowMessageBox(const std::wstring& title, const std::wstring& text, int) override {
    shown.push_back(title + L" : " + text);
  }
  std::vector<std::wstring> shown;
};

class MainWindowProfile : public main_window_test::MainWindowTest {
 protected:
  void SetUp() override {
    AfxTest::SetUp();
    vtl::engine::SetMessagePresenter(&reports_);
    vtl::afx::SetBackend(&user_);
    ASSERT_NO_FATAL_FAILURE(LoadWindowTemplates());
    char tmpl[] = "/tmp/vtl-gui-profile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* f : {"videos", "logs", "other", "config/Morvane/Vantrel 2.5"})
      std::filesystem::create_directories(root_ + "/" + f);
    // My Videos and the per-user settings folder of this test.
    for (auto& [name, value, saved] : env_) {
      if (const char* v = std::getenv(name)) saved = v;
      setenv(name, (root_ + "/" + value).c_str(), 1);
    }
  }
  void TearDown() override {
    for (auto& [name, value, saved] : env_) {
      if (saved)
        setenv(name, saved->c_str(), 1);
      else
        unsetenv(name);
    }
    std::filesystem::remove_all(root_);
    vtl::engine::SetMessagePresenter(nullptr);
    AfxTest::TearDown();
  }

  // As the program starts (with /p when `given` names a file): the controller on the start-up
  // profile, its window shown; `act` runs on it, then the window closes.
  void Run(const std::string& given, const std::function<void(vtl::engine::DialogMain&, MainWindow&)>& act) {
    vtl::console::SessionLogTarget session_log;
    {
      vtl::engine::DialogMain controller(&session_log, nullptr);
      MainWindow window(controller, [] { return 32; });
      if (!given.empty()) controller.SetProfilePath(vtl::win::FromUtf8(given));
      std::wstring warnings;
      controller.InitWindowed(&window, warnings);
      DialogTemplate t = resources.dialogs[130];
      t.style |= WS_VISIBLE;
      ASSERT_TRUE(window.CreateIndirect(t));
      vtl::afx::PumpMessages();
      act(controller, window);
      user_.choose_file = nullptr;
      window.DestroyWindow();
    }
    session_log.Close();
  }
  // File Open, the user choosing `path`.
  void OpenWithFileOpen(MainWindow& window, const std::string& path) {
    user_.choose_file = [path](const vtl::afx::Backend::FileChoice&, std::wstring* chosen) {
      *chosen = vtl::win::FromUtf8(path);
      return true;
    };
    window.SendMessage(WM_COMMAND, ID_FILE_OPEN, 0);
    user_.choose_file = nullptr;
  }

  std::string File(const std::string& name) const { return root_ + "/" + name; }
  std::string StartupPath() const { return File("config/Morvane/Vantrel 2.5/startup.xml"); }
  // The session logs in a folder, with their text.
  std::vector<std::string> Logs(const std::string& folder) const {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(File(folder)))
      if (e.path().filename().string().rfind("vtl_session_", 0) == 0) texts.push_back(ReadBytes(e.path().string()));
    return texts;
  }
  static std::string Profile(const std::string& body) { return "<vantrel_profile>" + body + "</vantrel_profile>"; }
  std::string LogIn(const std::string& folder) const {
    return "<log><level>1</level><directory>" + File(folder) + "</directory></log>";
  }

  afx_test::ScriptBackend user_;
  Reports reports_;
  std::string root_;
  struct Env {
    const char* name;
    const char* value;
    std::optional<std::string> saved;
  } env_[2] = {{"XDG_VIDEOS_DIR", "videos", {}}, {"XDG_CONFIG_HOME", "config", {}}};
};

// The window closes: the settings go to the per-user start-up profile, and the file /p named
// keeps every byte the operator wrote, however differently the window would write it.
TEST_F(MainWindowProfile, TheProfileGivenWithPIsNotWrittenOverAtTheClose) {
  const std::string given = File("operator.xml");
  const std::string text = "<?xml version=\"1.0\"?>\n<!-- the hall's camera -->\n" +
                           Profile(
                               "<encode><video><format>VP6</format><datarate>333</datarate></video></encode>"
                               "<output><file><path>hall.zkt</path></file></output>") +
                           "\n";
  std::ofstream(given, std::ios::binary) << text;
  ASSERT_NO_FATAL_FAILURE(Run(
      given, [](vtl::engine::DialogMain& controller, MainWindow&) { EXPECT_EQ(controller.video_datarate(), 333); }));
  EXPECT_EQ(ReadBytes(given), text);
  const std::string saved = ReadBytes(StartupPath());
  EXPECT_NE(saved.find("<datarate>333</datarate>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("hall.zkt"), std::string::npos) << saved;
}

// A start-up profile that cannot be read gives the page its defaults, which save the log: the
// log is there, in My Videos, with the run's lines.
TEST_F(MainWindowProfile, AStartUpProfileThatCannotBeReadStillLeavesALog) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"not well formed", [](const std::string& p) { std::ofstream(p) << "<vantrel_profile><capture>"; }},
      {"another document", [](const std::string& p) { std::ofstream(p) << "<presets></presets>"; }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(StartupPath());
    for (const auto& e : std::filesystem::directory_iterator(File("videos"))) std::filesystem::remove_all(e.path());
    c.make(StartupPath());
    ASSERT_NO_FATAL_FAILURE(Run("", [](vtl::engine::DialogMain& controller, MainWindow&) {
      EXPECT_EQ(controller.log_level(), 1);
      EXPECT_TRUE(controller.m_bLogOpen);
    }));
    const std::vector<std::string> logs = Logs("videos");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("Closing Application."), std::string::npos) << logs[0];
  }
}

// A profile opened with File Open that names another log folder moves the log there: the lines
// after it go to a new log in that folder, and the old log keeps the ones before.
TEST_F(MainWindowProfile, AProfileOpenedWithAnotherLogFolderMovesTheLogThere) {
  std::ofstream(StartupPath()) << Profile(LogIn("logs"));
  const std::string opened = File("opened.xml");
  std::ofstream(opened) << Profile(LogIn("other"));
  ASSERT_NO_FATAL_FAILURE(Run("", [&](vtl::engine::DialogMain& controller, MainWindow& window) {
    ASSERT_TRUE(controller.m_bLogOpen);
    controller.WriteLogLine(L"before the profile");
    OpenWithFileOpen(window, opened);
    EXPECT_TRUE(controller.m_bLogOpen);
    controller.WriteLogLine(L"after the profile");
    EXPECT_TRUE(user_.boxes.empty()) << vtl::win::ToUtf8(user_.boxes.front());
  }));
  const std::vector<std::string> old_logs = Logs("logs"), new_logs = Logs("other");
  ASSERT_EQ(old_logs.size(), 1u);
  ASSERT_EQ(new_logs.size(), 1u);
  EXPECT_NE(old_logs[0].find("before the profile"), std::string::npos) << old_logs[0];
  // The profile's reading is said in the log open while it was read, before the log moves.
  EXPECT_NE(old_logs[0].find("Profile loaded : " + opened), std::string::npos) << old_logs[0];
  EXPECT_EQ(old_logs[0].find("after the profile"), std::string::npos) << old_logs[0];
  EXPECT_NE(new_logs[0].find("after the profile"), std::string::npos) << new_logs[0];
  EXPECT_TRUE(Logs("videos").empty());
}

// An empty profile is one document whichever way its empty root is written: File Open takes
// both, and the page shows the same settings after each.
TEST_F(MainWindowProfile, AnEmptyProfileOpensInEitherFormOfTheEmptyElement) {
  std::ofstream(StartupPath()) << Profile("<output><file><path>before.zkt</path></file></output>");
  std::string pages[2];
  const char* forms[2] = {"<vantrel_profile></vantrel_profile>", "<vantrel_profile/>"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(forms[i]);
    const std::string opened = File("empty.xml");
    std::ofstream(opened) << forms[i];
    ASSERT_NO_FATAL_FAILURE(Run("", [&](vtl::engine::DialogMain&, MainWindow& window) {
      OpenWithFileOpen(window, opened);
      EXPECT_TRUE(user_.boxes.empty()) << vtl::win::ToUtf8(user_.boxes.front());
      std::wostringstream out;
      ASSERT_TRUE(window.WriteSessionProfile(out));
      pages[i] = vtl::win::ToUtf8(out.str());
    }));
    EXPECT_EQ(pages[i].find("before.zkt"), std::string::npos) << pages[i];
    std::ofstream(StartupPath()) << Profile("<output><file><path>before.zkt</path></file></output>");
  }
  EXPECT_EQ(pages[0], pages[1]);
}

// After File Open the settings follow the capture graph built for the profile's devices: the
// video controls are usable with video on, as they are after the start.
TEST_F(MainWindowProfile, TheVideoControlsAreUsableAfterAProfileIsOpened) {
  const std::string video =
      "<capture><video><device>Test Pattern Camera</device></video></capture>"
      "<output><file><path>clip.zkt</path></file></output>";
  std::ofstream(StartupPath()) << Profile(video);
  const std::string opened = File("opened.xml");
  std::ofstream(opened) << Profile(video + "<encode><video><datarate>300</datarate></video></encode>");
  ASSERT_NO_FATAL_FAILURE(Run("", [&](vtl::engine::DialogMain& controller, MainWindow& window) {
    using namespace vtl::gui::settings;
    CTabSettings* page = window.tab().settings_page();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(reports_.shown.empty()) << vtl::win::ToUtf8(reports_.shown.front());
    ASSERT_TRUE(page->GetDlgItem(kVideoCodecList)->IsWindowEnabled());
    OpenWithFileOpen(window, opened);
    EXPECT_EQ(controller.video_datarate(), 300);
    ASSERT_TRUE(controller.HasVideoSource());
    for (int id : {kVideoCodecList, kVideoSizeList, kFrameRateList, kVideoBitRateList, kVideoDeviceSettingsButton,
                   kVideoAdvancedButton, kCropCheck, kResizeCheck, kAutoAdjustCheck})
      EXPECT_TRUE(page->GetDlgItem(id)->IsWindowEnabled()) << id;
  }));
}

// Start needs an output: with both output boxes cleared it is disabled, and a start that comes
// all the same is refused with the reason, the window staying stopped.
TEST_F(MainWindowProfile, StartIsRefusedWithoutAnOutput) {
  std::ofstream(StartupPath()) << Profile(
      "<capture><video><device>Test Pattern Camera</device></video></capture>"
      "<output><file><path>clip.zkt</path></file></output>");
  ASSERT_NO_FATAL_FAILURE(Run("", [&](vtl::engine::DialogMain& controller, MainWindow& window) {
    using namespace vtl::gui::settings;
    CTabSettings* page = window.tab().settings_page();
    ASSERT_NE(page, nullptr);
    CWnd* start = window.GetDlgItem(MainWindow::kStart);
    auto click = [&](int id) {
      vtl::afx::InputClick(page->GetDlgItem(id)->GetSafeHwnd());
      vtl::afx::PumpMessages();
    };
    ASSERT_TRUE(page->model().controls().checked(kFileCheck));
    ASSERT_FALSE(page->model().controls().checked(kStreamCheck));
    EXPECT_TRUE(start->IsWindowEnabled());
    click(kFileCheck);
    EXPECT_FALSE(start->IsWindowEnabled());
    click(kStreamCheck);
    EXPECT_TRUE(start->IsWindowEnabled());
    click(kStreamCheck);
    EXPECT_FALSE(start->IsWindowEnabled());
    ASSERT_FALSE(controller.save_to_file() || controller.stream_to_server());
    reports_.shown.clear();
    window.SendMessage(WM_COMMAND, MainWindow::kStart, 0);
    vtl::afx::PumpMessages();
    EXPECT_FALSE(controller.m_bRunning);
    ASSERT_EQ(reports_.shown.size(), 1u);
    EXPECT_EQ(reports_.shown[0],
              L"Unable to start encoding : Please provide PLM Url/stream name to publish or provide output file name "
              L"to encode in XML profile.");
    EXPECT_TRUE(window.GetDlgItem(MainWindow::kStop)->IsWindowEnabled() == FALSE);
    click(kFileCheck);
    EXPECT_TRUE(start->IsWindowEnabled());
  }));
}

// A URL the Connect button refuses takes the keyboard focus to the edit that holds it.
TEST_F(MainWindowProfile, ARefusedServerUrlTakesTheFocusToItsEdit) {
  std::ofstream(StartupPath()) << Profile(
      "<output><rtmp><url>rtmp://127.0.0.1/live</url><stream>s</stream></rtmp></output>");
  using namespace vtl::gui::settings;
  const struct {
    const char* name;
    const wchar_t *primary, *backup;
    int focus;
  } cases[] = {
      {"primary without a path", L"rtmp://127.0.0.1", L"", kServerUrlEdit},
      {"primary with a query", L"rtmp://127.0.0.1/live?x", L"", kServerUrlEdit},
      {"backup of another scheme", L"rtmp://127.0.0.1/live", L"http://127.0.0.1/live", kBackupUrlEdit},
  };
  ASSERT_NO_FATAL_FAILURE(Run("", [&](vtl::engine::DialogMain&, MainWindow& window) {
    CTabSettings* page = window.tab().settings_page();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->model().controls().checked(kStreamCheck));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      page->GetDlgItem(kServerUrlEdit)->SetWindowText(c.primary);
      page->GetDlgItem(kBackupUrlEdit)->SetWindowText(c.backup);
      CWnd* connect = page->GetDlgItem(kConnectButton);
      connect->SetFocus();
      reports_.shown.clear();
      vtl::afx::InputClick(connect->GetSafeHwnd());
      vtl::afx::PumpMessages();
      EXPECT_EQ(reports_.shown.size(), 1u);
      EXPECT_EQ(::GetFocus(), page->GetDlgItem(c.focus)->GetSafeHwnd());
    }
  }));
}

}  // namespace
