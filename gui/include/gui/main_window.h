// The main window (template 130) in the program's dark look, around the controller. It holds
// the layout's controls; the session's handlers come with the settings page and panels.
#pragma once

#include <functional>

#include "afx/afxwin.h"
#include "gui/main/encoding_log.h"
#include "gui/main/preview_panel.h"
#include "gui/main/tab_controls.h"

namespace vtl::engine {
class DialogMain;
}

namespace vtl::gui {

inline constexpr COLORREF kBackgroundColour = RGB(0x2D, 0x2D, 0x2D);
inline constexpr COLORREF kTextColour = RGB(0xCC, 0xCC, 0xCC);
inline constexpr wchar_t kColourWarningTitle[] = L"Display Color Quality Warning";
inline constexpr wchar_t kColourWarningText[] =
    L"Display color quality is currently lower than 32 bit. Colors in video display may be distorted when "
    L"encoding is not on. To change the display color, open the Display Properties, Settings tab and change "
    L"color quality to 32 bit.";

class MainWindow : public CDialog {
 public:
  enum : int {
    kStartStop = 1105, kPreviewInput = 1039, kPreviewOutput = 1040, kPreviewAudio = 1041, kMainTab = 1118,
    kStatusIcon = 1101, kStatusText = 1102, kStart = 1042, kStop = 1043
  };
  // `screen_depth` answers the screen's bits per pixel (0 when unknown: no warning).
  MainWindow(vtl::engine::DialogMain& controller, std::function<int()> screen_depth);
  DECLARE_DYNAMIC(MainWindow)

  BOOL OnInitDialog() override;
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  void OnClose();
  void OnDestroy();
  // The owner-drawn controls' faces until their own classes draw them: the picture tied to the
  // control (Start, Stop, the status), or a box with the control's text.
  void OnDrawItem(int id, LPDRAWITEMSTRUCT item);
  void OnHelp();
  void OnSize(UINT type, int cx, int cy);
  void OnGetMinMaxInfo(MINMAXINFO* info);

  // Places the controls for the current client size; nothing before the window and its tab
  // pages exist (a resize during creation comes before them).
  void RepositionControls();
  CTabCtrlMain& tab() { return tab_; }
  DialogPreview& preview_panel() { return preview_; }
  CEncodingLog* log_page() const { return tab_.GetLogPage(); }

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  // The settings the controller answers, written where VTL_GUI_TEST_STATE names (for the GUI
  // tests, which cannot look inside the process).
  void WriteTestState();

  vtl::engine::DialogMain& controller_;
  std::function<int()> screen_depth_;
  CBrush background_{kBackgroundColour};
  ControllerLogHost log_host_;
  CTabCtrlMain tab_{[this] { RepositionControls(); }};
  DialogPreview preview_{controller_};
  DECLARE_MESSAGE_MAP()
};

}  // namespace vtl::gui
