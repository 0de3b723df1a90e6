// A dialog holding every control family of the look, for the tests: in process (no X server)
// and on a virtual X server driven by xdotool. It answers the focus messages of the owner-drawn
// controls and records every notification it receives, in order, as text lines.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "afx/backend.h"
#include "gui/controls/buttons.h"
#include "gui/controls/fields.h"
#include "gui/controls/static_lines.h"
#include "gui/dialogs/dialog_look.h"

namespace look_showcase {

inline constexpr UINT kTemplate = 900;
enum : UINT {
  kButton = 1001,
  kButtonDisabled = 1002,
  kBitmapButton = 1003,
  kCheck = 1004,
  kCheckLeft = 1005,
  kCheckDisabled = 1006,
  kBorderless = 1010,
  kRounded = 1011,
  kRoundedDisabled = 1012,
  kEdit = 1020,
  kSpinBuddy = 1021,
  kSpin = 1022,
  kSlider = 1030,
  kLines = 1040,
};

DialogTemplate Template();

class Showcase : public CDialog {
 public:
  Showcase() : CDialog(kTemplate) {}
  BOOL OnInitDialog() override;
  // Each notification as "command <id> <code>", "notify <id> <code>", "hscroll <id> <code> <pos>",
  // "vscroll <id> <code> <pos>", "focus <id>" (a focus move by the focus messages).
  std::vector<std::string> log;
  std::function<void(const std::string&)> on_log;

  vtl::gui::Button button, button_disabled, ok, cancel;
  vtl::gui::BitmapButton bitmap_button;
  vtl::gui::CheckBox check, check_left, check_disabled;
  vtl::gui::ComboBoxBorderless borderless;
  vtl::gui::CComboBoxRounded rounded{false}, rounded_disabled{false};
  vtl::gui::CEditRounded edit;
  vtl::gui::CSpinControl spin;
  vtl::gui::VolumeSlider slider;
  vtl::gui::CStaticLines lines;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  void OnHScroll(UINT code, UINT pos, CScrollBar* bar);
  void OnVScroll(UINT code, UINT pos, CScrollBar* bar);
  LRESULT OnFocusNext(WPARAM, LPARAM);
  LRESULT OnFocusPrev(WPARAM, LPARAM);
  BOOL OnToolTipNeedText(UINT id, NMHDR* header, LRESULT* result);
  BOOL OnEraseBkgnd(CDC* dc);
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  DECLARE_MESSAGE_MAP()

 private:
  void Record(const std::string& line);
  vtl::gui::DialogColours colours_{vtl::gui::DialogColours::Rule::kList, vtl::gui::look::kPanel};
};

}  // namespace look_showcase
