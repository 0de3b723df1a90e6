// The log page, its status tab and the two statistics panels without an X server: the figures
// as the panels write them, the log file choices as the page passes them to the controller, and
// the page's windows on the window layer's scripted backend.
#include <gtest/gtest.h>

#include <map>
#include <type_traits>
#include <vector>

#include "afx_testing/afx_fixture.h"
#include "engine/server_connection.h"
#include "gui/main/encoding_log.h"
#include "gui/main/status_panels.h"
#include "look_resources.h"
#include "zktmux/zktmux_interfaces.h"

// Declared at global scope because a declaration inside the unnamed namespace below would name
// another function, local to this file, and the link would fail.
void AddMainTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);

namespace {

using vtl::gui::CEncodingLog;
using vtl::gui::EncodingStatisticsTexts;
using vtl::gui::FormatStatDuration;
using vtl::gui::LogPageHost;
using vtl::gui::LogPageModel;
using vtl::gui::LogViewText;
using vtl::gui::ServerFigures;
using vtl::gui::ServerStatisticsTexts;

// The multiplexer's figures as a test sets them.
struct FakeStatistics : IZktMuxStatistics {
  // Times are in milliseconds and rates in the kbps that the texts print. A test sets just the
  // fields it needs; the rest read as 0.
  ULONG video_ms = 0, audio_ms = 0, total_ms = 0;
  ULONG video_rate = 0, audio_rate = 0, total_rate = 0, video_average = 0, audio_average = 0, total_average = 0;
  ULONG video_drops = 0, video_total_drops = 0;
  double frame_rate = 0, frame_average = 0;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on a test's stack, so the counting calls give fixed answers and Release
  // deletes nothing.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetAudioBitrate(ULONG* v) override { return Put(v, audio_rate); }
  HRESULT GetAudioAverageBitrate(ULONG* v) override { return Put(v, audio_average); }
  HRESULT GetAudioReserved1(ULONG* v) override { return Put(v, 0); }
  HRESULT GetAudioReserved2(ULONG* v) override { return Put(v, 0); }
  HRESULT GetAudioDuration(ULONG* v) override { return Put(v, audio_ms); }
  HRESULT GetVideoBitrate(ULONG* v) override { return Put(v, video_rate); }
  HRESULT GetVideoRecentBitrate(ULONG* v) override { return Put(v, video_rate); }
  HRESULT GetVideoAverageBitrate(ULONG* v) override { return Put(v, video_average); }
  HRESULT GetVideoFramerate(double* v) override { return Put(v, frame_rate); }
  HRESULT GetVideoAverageFramerate(double* v) override { return Put(v, frame_average); }
  HRESULT GetVideoRecentDroppedFrames(ULONG* v) override { return Put(v, video_drops); }
  HRESULT GetVideoDroppedFrames(ULONG* v) override { return Put(v, video_total_drops); }
  HRESULT GetVideoFrameCount(ULONG* v) override { return Put(v, 0); }
  HRESULT GetVideoDuration(ULONG* v) override { return Put(v, video_ms); }
  HRESULT GetTotalBitrate(ULONG* v) override { return Put(v, total_rate); }
  HRESULT GetTotalAverageBitrate(ULONG* v) override { return Put(v, total_average); }
  HRESULT GetStreamDuration(ULONG* v) override { return Put(v, total_ms); }

 private:
  // T is deduced from the pointer alone; type_identity_t keeps the value out of the deduction.
  // With a plain T, Put(v, 0) would find ULONG from one argument and int from the other and not
  // compile. The pointer must not be null.
  template <class T>
  static HRESULT Put(T* out, std::type_identity_t<T> value) {
    *out = value;
    return S_OK;
  }
};

TEST(StatisticsTexts, DurationsShowHoursMinutesSeconds) {
  // Milliseconds are cut, not rounded: 59999 still shows 59 seconds. 3725000 is 3600 + 120 + 5
  // seconds, and the hours run on past two digits instead of turning into days.
  const std::pair<unsigned long, const wchar_t*> cases[] = {
      {0, L"0:00:00"}, {59999, L"0:00:59"}, {3725000, L"1:02:05"}, {360000000, L"100:00:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(FormatStatDuration(ms), text) << ms;
}

TEST(StatisticsTexts, EncodingFiguresFollowTheSwitchesAndShowVideoDropsAsTotal) {
  FakeStatistics s;
  s.video_ms = 61000;
  s.audio_ms = 62000;
  s.total_ms = 63000;
  s.video_rate = 700;
  s.audio_rate = 64;
  s.total_rate = 764;
  s.video_drops = 2;
  s.video_total_drops = 9;
  s.frame_rate = 29.97;
  s.frame_average = 30;
  // No stream time yet: the averages are 0, not a division's result.
  struct Case {
    bool video, audio;
    const wchar_t *video_time, *audio_time;
  };
  // A switched-off stream shows its time as 0:00:00 while its rate and drops stay as they were, so
  // in these cases the switches reach the times and nothing else.
  for (const Case& c : {Case{true, true, L"0:01:01", L"0:01:02"}, Case{false, true, L"0:00:00", L"0:01:02"},
                        Case{true, false, L"0:01:01", L"0:00:00"}}) {
    SCOPED_TRACE(testing::Message() << c.video << c.audio);
    const auto t = EncodingStatisticsTexts(s, c.video, c.audio);
    // Ten figures twice over: the current ones, then the averages and totals. Each ten holds three
    // times, three rates, three drop counts and a frame rate. The times are the same in both
    // halves; audio drops read 0, so the sum equals the video count, 2 recent and 9 overall.
    const std::vector<std::wstring> expected = {
        c.video_time, c.audio_time, L"0:01:03", L"700 kbps", L"64 kbps", L"764 kbps", L"2", L"0", L"2", L"29.97",
        c.video_time, c.audio_time, L"0:01:03", L"0 kbps",   L"0 kbps",  L"0 kbps",   L"9", L"0", L"9", L"30.00"};
    EXPECT_EQ(std::vector<std::wstring>(t.begin(), t.end()), expected);
  }
}

TEST(StatisticsTexts, ServerFiguresInThousandsOfBitsAndIdleConnectionsShowNothing) {
  // 1000 bytes a second is 8000 bits, shown as 8 kbps. The first connection fills the first three
  // texts and the second the last three; the space after Sec belongs to the text.
  const auto t = ServerStatisticsTexts(ServerFigures{1000, 1.5, 3}, ServerFigures{});
  const std::vector<std::wstring> expected = {L"8 kbps", L"1.50 Sec ", L"3", L"0 kbps", L"0.00 Sec ", L"0"};
  EXPECT_EQ(std::vector<std::wstring>(t.begin(), t.end()), expected);
  // 999 bytes a second is 7.992 thousand bits: truncated, not rounded.
  EXPECT_EQ(ServerStatisticsTexts(ServerFigures{999, 0, 0}, {})[0], L"7 kbps");
  // A connection that is not publishing (here never attached) reads as all 0.
  vtl::engine::ServerConnection idle(nullptr);
  const ServerFigures f = vtl::gui::ReadServerFigures(idle);
  EXPECT_EQ(f.bytes_per_second, 0u);
  EXPECT_EQ(f.buffer_seconds, 0.0);
  EXPECT_EQ(f.dropped_frames, 0u);
}

// The controller as the log page sees it: every request is written down.
struct FakeHost : LogPageHost {
  // IsLogOpen answers from this, and CloseLogFile and OpenLogFile change it, so the model sees the
  // outcome of its own earlier requests.
  bool open = false;
  bool open_fails = false;
  std::vector<std::wstring> calls;
  bool IsLogOpen() const override { return open; }
  // The page whose choices the controller reads.
  const vtl::engine::LogPageChoices* page = nullptr;
  // Follows the page's save choice as it stands at the time of the call. With saving off, or no
  // page set, nothing opens and the answer is still true; with saving on, the nested OpenLogFile
  // adds its own entry, so "open-session" is followed by "open".
  bool OpenSessionLog() override {
    const bool save = page && page->m_bSaveLog > 0;
    calls.push_back(save ? L"open-session" : L"open-session-off");
    return !save || OpenLogFile();
  }
  void LogLevelChanged() override { calls.push_back(L"level " + std::to_wstring(page ? page->m_bSaveLog : -1)); }
  void CloseLogFile() override {
    calls.push_back(L"close");
    open = false;
  }
  void SetLogFolder(const std::wstring& folder) override { calls.push_back(L"folder " + folder); }
  bool OpenLogFile() override {
    calls.push_back(L"open");
    open = !open_fails;
    return open;
  }
  void ReportError(HRESULT code) override { calls.push_back(L"error " + std::to_wstring(code)); }
};

// Chooses a folder on a model set up with /logs and compares the requests in order. A new folder
// closes the old file before the folder changes, and a file is opened again if saving is on;
// choosing /logs again asks for nothing. When opening fails, the model reports the error, returns
// false and goes back to /logs.
TEST(LogPageModel, FolderAndSaveChoicesAskTheControllerForWhatTheyChange) {
  struct Case {
    const char* name;
    bool save, open, open_fails;
    const wchar_t* chosen;
    std::vector<std::wstring> calls;
    const wchar_t* folder_after;
  };
  const Case cases[] = {
      {"same folder again", true, true, false, L"/logs", {}, L"/logs"},
      {"new folder, saving", true, true, false, L"/new", {L"close", L"folder /new", L"open"}, L"/new"},
      {"new folder, not saving", false, true, false, L"/new", {L"close", L"folder /new"}, L"/new"},
      {"unusable folder", true, true, true, L"/bad", {L"close", L"folder /bad", L"open", L"error -123"}, L"/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.open = c.open;
    host.open_fails = c.open_fails;
    LogPageModel model(host);
    // The host reads the save choice from the model, and the model needs the host to be built, so
    // the link is made here, before Apply first calls LogLevelChanged.
    host.page = &model;
    model.Apply(c.save, L"/logs");
    EXPECT_EQ(host.calls, std::vector<std::wstring>{c.save ? L"level 1" : L"level 0"});
    host.calls.clear();
    EXPECT_EQ(model.FolderChosen(c.chosen), !c.open_fails);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(model.m_strLogFolder, c.folder_after);
  }
}

TEST(LogPageModel, SaveSwitchOpensAClosedLogAndNeverClosesAnOpenOne) {
  FakeHost host;
  LogPageModel model(host);
  host.page = &model;
  model.Apply(false, L"/logs");
  // Browsing needs both the save choice and the argument: here the argument is true but saving is
  // off.
  EXPECT_FALSE(model.browse_enabled(true));
  // A folder chosen while not saving names the next file there; checking the box opens it.
  model.FolderChosen(L"/new");
  host.calls.clear();
  model.SaveLogChanged(true);
  // The level comes first: the model must hold the new choice by the time the host reads it, or
  // the entry would be "open-session-off" and no file would open.
  EXPECT_EQ(host.calls, (std::vector<std::wstring>{L"level 1", L"open-session", L"open"}));
  EXPECT_TRUE(model.browse_enabled(true));
  EXPECT_FALSE(model.browse_enabled(false));
  host.calls.clear();
  // Cleared, the level is 0: the open log stays open and takes no more lines.
  model.SaveLogChanged(false);
  EXPECT_EQ(host.calls, (std::vector<std::wstring>{L"level 0"}));
  EXPECT_TRUE(host.open);
}

TEST(LogViewText, PastTheLimitTheOldestWholeLinesGo) {
  // The three lines are 12, 8 and 7 characters with their line ends. 12 + 8 fits the limit of 20
  // exactly; the third makes 27, so the first line goes whole and 15 remain.
  LogViewText view(20);
  view.Append(L"first line\r\n");
  view.Append(L"second\r\n");
  EXPECT_EQ(view.text(), L"first line\r\nsecond\r\n");
  view.Append(L"third\r\n");
  EXPECT_EQ(view.text(), L"second\r\nthird\r\n");
  // A line longer than the whole view keeps its end.
  view.Append(L"0123456789abcdefghijklmnop");
  // Of its 26 characters the first 6 are cut, and the two lines before it are gone as well.
  EXPECT_EQ(view.text(), L"6789abcdefghijklmnop");
}

// The page under a top-level window, with its templates and the look's pictures.
class LogPage : public afx_test::AfxTest {
 protected:
  // The folder chooser answers what the test sets.
  class Page : public CEncodingLog {
   public:
    using CEncodingLog::CEncodingLog;
    // Empty stands for a cancelled chooser, which leaves the path alone.
    std::wstring answer;
    int BrowseFolder(std::wstring& path) override {
      if (answer.empty()) return IDCANCEL;
      path = answer;
      return IDOK;
    }
  };
  void SetUp() override {
    AfxTest::SetUp();
    vtl::gui::resources::AddLookResources(resources.dialogs, resources.strings, resources.bitmaps);
    AddMainTemplates(resources.dialogs, resources.strings);
    DialogTemplate t = afx_test::Template({});
    t.rect = RECT{0, 0, 680, 200};
    ASSERT_TRUE(top.CreateIndirect(t));
    host.page = &page.model();
    // Set before the page is created, so that it starts with saving on and /logs as its folder;
    // the "level 1" entry this makes is then cleared.
    page.model().Apply(true, L"/logs");
    host.calls.clear();
    ASSERT_TRUE(page.Create(CEncodingLog::kTemplate, &top));
    page.ShowWindow(SW_SHOW);
    page.InitStatusTabs();
    vtl::afx::PumpMessages();
  }
  void TearDown() override {
    page.DestroyWindow();
    top.DestroyWindow();
    AfxTest::TearDown();
  }
  CString Text(CWnd& w, int id) {
    CString s;
    w.GetDlgItemText(id, s);
    return s;
  }
  // Window rectangles are in screen coordinates; converting them to the parent's client area lets
  // them be compared with its client rectangle.
  static CRect RectIn(CWnd& parent, CWnd* w) {
    CRect r;
    w->GetWindowRect(&r);
    parent.ScreenToClient(&r);
    return r;
  }
  // Declared before the page, which is built with it: members are constructed in this order and
  // destroyed in reverse.
  FakeHost host;
  CDialog top;
  Page page{host};
};

TEST_F(LogPage, ShowsLinesAndTheFolderAndFollowsTheSaveBox) {
  page.AppendLine(L"Session started\r\n");
  page.AppendLine(L"Connected\r\n");
  EXPECT_EQ(Text(page, CEncodingLog::kLogView), L"Session started\r\nConnected\r\n");
  EXPECT_EQ(Text(page, CEncodingLog::kFolder), L"/logs");
  CWnd* box = page.GetDlgItem(CEncodingLog::kSaveLog);
  CWnd* browse = page.GetDlgItem(CEncodingLog::kBrowse);
  EXPECT_TRUE(browse->IsWindowEnabled());
  vtl::afx::InputClick(box->GetSafeHwnd());
  vtl::afx::PumpMessages();
  EXPECT_EQ(page.model().m_bSaveLog, 0);
  EXPECT_FALSE(browse->IsWindowEnabled());
  vtl::afx::InputClick(box->GetSafeHwnd());
  vtl::afx::PumpMessages();
  EXPECT_EQ(page.model().m_bSaveLog, 1);
  EXPECT_TRUE(browse->IsWindowEnabled());
  // The fixture's log is closed, so even clearing the box asks for the session log; the host finds
  // saving off and opens nothing. With an open log, clearing it gives "level 0" alone.
  EXPECT_EQ(host.calls,
            (std::vector<std::wstring>{L"level 0", L"open-session-off", L"level 1", L"open-session", L"open"}));
  // A session disables both.
  page.EnableLogControls(false);
  EXPECT_FALSE(box->IsWindowEnabled());
  EXPECT_FALSE(browse->IsWindowEnabled());
}

// The log view is the look's rounded field with its frame switched off: it stands on its own
// dark panel, so nothing of the frame is painted over its edge.
TEST_F(LogPage, TheLogViewIsARoundedFieldPaintedWithoutItsFrame) {
  auto* view = dynamic_cast<vtl::gui::CEditRounded*>(page.GetDlgItem(CEncodingLog::kLogView));
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->border());
  view->Invalidate();
  vtl::afx::PumpMessages();
  CRect c;
  view->GetClientRect(&c);
  // Halfway along the top edge, clear of the rounded corners; row 0 is where a frame would show.
  const int x = c.Width() / 2;
  for (int y : {0, 3})
    EXPECT_EQ(vtl::afx::WindowPixel(view->GetSafeHwnd(), x, y), vtl::afx::PixelOf(vtl::gui::look::kSurface)) << y;
}

TEST_F(LogPage, AnUnusableFolderIsReportedAndTheLabelShowsThePreviousOne) {
  host.open = true;
  // Saving is on from the fixture, so choosing a folder tries to open a file there, and that
  // fails.
  host.open_fails = true;
  page.answer = L"/unwritable";
  vtl::afx::InputClick(page.GetDlgItem(CEncodingLog::kBrowse)->GetSafeHwnd());
  vtl::afx::PumpMessages();
  EXPECT_EQ(Text(page, CEncodingLog::kFolder), L"/logs");
  EXPECT_EQ(host.calls.back(), L"error -123");
  EXPECT_EQ(CWnd::GetFocus(), page.GetDlgItem(CEncodingLog::kBrowse));
  host.open_fails = false;
  page.answer = L"/good";
  vtl::afx::InputClick(page.GetDlgItem(CEncodingLog::kBrowse)->GetSafeHwnd());
  vtl::afx::PumpMessages();
  EXPECT_EQ(Text(page, CEncodingLog::kFolder), L"/good");
}

TEST_F(LogPage, StatusTabSwitchesPanelsInsideItself) {
  auto* encoding = page.encoding_panel();
  auto* server = page.server_panel();
  ASSERT_NE(encoding, nullptr);
  ASSERT_NE(server, nullptr);
  CTabCtrl& tab = page.status_tab();
  EXPECT_EQ(tab.GetItemCount(), 2);
  // The trailing spaces are part of the labels and are compared too.
  EXPECT_EQ(tab.GetItemText(0), L"Encoding     ");
  EXPECT_EQ(tab.GetItemText(1), L"Server      ");
  EXPECT_TRUE(encoding->IsWindowVisible());
  EXPECT_FALSE(server->IsWindowVisible());
  // The tab sits at the page's bottom right, the panels below its strip and inside it.
  CRect client;
  page.GetClientRect(&client);
  const CRect t = RectIn(page, &tab);
  EXPECT_EQ(t.right, client.right);
  EXPECT_EQ(t.bottom, client.bottom - 10);
  for (CWnd* panel : {static_cast<CWnd*>(encoding), static_cast<CWnd*>(server)}) {
    const CRect p = RectIn(page, panel);
    EXPECT_EQ(p.TopLeft(), CPoint(t.left + 5, t.top + 21));
    EXPECT_LE(p.right, t.right);
    EXPECT_LE(p.bottom, t.bottom);
  }
  // A click on the second tab, as the user does it.
  CRect item;
  tab.GetItemRect(1, &item);
  // Mouse input takes the user's route; setting the selection by code sends no TCN_SELCHANGE in
  // Windows, so it would not exercise the switch.
  vtl::afx::InputMouse(tab.GetSafeHwnd(), WM_LBUTTONDOWN, item.CenterPoint());
  vtl::afx::InputMouse(tab.GetSafeHwnd(), WM_LBUTTONUP, item.CenterPoint());
  vtl::afx::PumpMessages();
  EXPECT_FALSE(encoding->IsWindowVisible());
  EXPECT_TRUE(server->IsWindowVisible());
}

TEST_F(LogPage, PanelsShowTheFiguresAndBlankThemAtReset) {
  auto* encoding = page.encoding_panel();
  auto* server = page.server_panel();
  FakeStatistics s;
  s.total_ms = 3725000;
  s.video_rate = 512;
  encoding->UpdateStatistics(&s, true, true);
  EXPECT_EQ(Text(*encoding, 1189), L"1:02:05");
  EXPECT_EQ(Text(*encoding, 1190), L"512 kbps");
  EXPECT_EQ(Text(*encoding, 1209), L"0.00");
  // Connections built on null are not publishing, so the server panel writes zeros rather than
  // blanks.
  vtl::engine::ServerConnection primary(nullptr), backup(nullptr);
  server->UpdateStatistics(primary, backup);
  EXPECT_EQ(Text(*server, 1215), L"0.00 Sec ");
  EXPECT_EQ(Text(*server, 1220), L"0");
  // Reset blanks the texts; a null interface or controller then changes nothing.
  encoding->ResetStatistics();
  encoding->UpdateStatistics(nullptr, true, true);
  encoding->UpdateStatistics(static_cast<vtl::engine::DialogMain*>(nullptr));
  server->UpdateStatistics(static_cast<vtl::engine::DialogMain*>(nullptr));
  for (const CString& text : encoding->texts()) EXPECT_EQ(text, L"");
  // This panel was not reset, so the text kept from the earlier update shows that the null call
  // wrote nothing.
  EXPECT_EQ(Text(*server, 1215), L"0.00 Sec ");
}

}  // namespace
