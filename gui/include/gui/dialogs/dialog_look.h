// What the look's dialogs share besides the pop-up frame (message_box.h): the answers to the
// control-colour request, the tool tips taken from the resource strings, and the focus moves
// the owner-drawn controls ask for. Each dialog calls these from its own handlers.
#pragma once

#include "gui/controls/look.h"

namespace vtl::gui {

// The brushes of the colour rules, made once and kept as long as the dialog.
// Where the settings page's dark panels begin, from its top.
constexpr int kPagePanelsTop = 36;

class DialogColours {
 public:
  enum class Rule {
    kList,          // settings dialogs and status panels: lists, fields and statics by class and request
    kField,         // input string, metadata: edits one way, everything else the other
    kPreview,       // the preview panel
    kLogPage,       // the encoding log page
    kSettingsPage,  // the settings page: opaque; read-only and disabled edits are edits too
  };
  // `panel`: the colour of statics and other controls (0x363636 in pop-ups, 0x2D2D2D on the
  // status panels and the metadata dialogs).
  DialogColours(Rule rule, COLORREF panel) : rule_(rule), panel_brush_(panel) {}
  // The answer to WM_CTLCOLOR: prepares the context and returns the brush.
  HBRUSH Answer(CDC* dc, CWnd* control, UINT type);

 private:
  HBRUSH Brush(CBrush& b) { return static_cast<HBRUSH>(b.GetSafeHandle()); }
  Rule rule_;
  CBrush panel_brush_, body_{look::kPanel}, field_{look::kBorder}, list_{look::kItem}, surface_{look::kSurface};
};

// The tool-tip text request of a control (TTF_IDISHWND): its text is the string resource of the
// control's id, from the resource module. False (unhandled) for other tools and for id 0.
bool AnswerToolTip(NMHDR* header);

// Moves the focus to the next (or previous) tab stop of the dialog after the focused control.
void MoveFocus(CWnd* dialog, bool previous);

}  // namespace vtl::gui
