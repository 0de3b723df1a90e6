// The front end's lists, edit fields and spin buttons in the dark, rounded look. Each lets
// the standard control do its work and paint itself, then paints its own frame, arrow or items
// over it:
// - ComboBoxBorderless: a drop-down list without a visible frame (the preview's zoom lists);
// - CComboBoxRounded: a drop-down list with a rounded grey border (settings lists);
// - CEditRounded: an edit field with a rounded border; Ctrl+A selects all its text;
// - CSpinControl: an up-down control drawn as a rounded grey pill with two triangles.
// The lists are owner-drawn with strings (their templates give them those styles).
#pragma once

#include "gui/controls/look.h"

namespace vtl::gui {

// Selects the item whose text equals `text` (letter case ignored), searching after `start`
// (-1: from the top) and round; -1 and no change when no item has it.
int SelectExactString(CComboBox& combo, int start, const wchar_t* text);

class ComboBoxBorderless : public CComboBox {
 public:
  DECLARE_DYNAMIC(ComboBoxBorderless)
  int SelectExactString(int start, const wchar_t* text) { return vtl::gui::SelectExactString(*this, start, text); }
  void DrawItem(LPDRAWITEMSTRUCT item) override;

 protected:
  void OnPaint();
  BOOL OnEraseBkgnd(CDC* dc);
  DECLARE_MESSAGE_MAP()
};

class CComboBoxRounded : public CComboBox {
 public:
  // `dark`: the outer frame blends into a 0x2D2D2D panel, else into a 0x363636 one.
  explicit CComboBoxRounded(bool dark = false) : dark_(dark) {}
  DECLARE_DYNAMIC(CComboBoxRounded)
  int SelectExactString(int start, const wchar_t* text) { return vtl::gui::SelectExactString(*this, start, text); }
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  bool dark() const { return dark_; }

 protected:
  void OnPaint();
  BOOL OnEraseBkgnd(CDC* dc);
  DECLARE_MESSAGE_MAP()

 private:
  bool dark_;
};

class CEditRounded : public CEdit {
 public:
  // The room measured when the control was attached.
  struct Room {
    BYTE edge_height = 0, edge_width = 0, hscroll_height = 0, left_vscroll = 0, right_vscroll = 0;
  };
  const Room& room() const { return room_; }
  // The rectangle the rounded frame is drawn around (client coordinates).
  CRect FrameRect() const;
  // Off: the field is painted without its rounded frame (the log page's view, which stands on
  // its own panel).
  void SetBorder(bool on) { border_ = on; }
  bool border() const { return border_; }

 protected:
  void PreSubclassWindow() override;
  BOOL OnEraseBkgnd(CDC* dc);
  void OnPaint();
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  void OnChar(UINT key, UINT repeat, UINT flags);
  DECLARE_MESSAGE_MAP()

 private:
  void SelectAll();
  Room room_;
  bool border_ = true;
};

class CSpinControl : public CSpinButtonCtrl {
 public:
  DECLARE_DYNAMIC(CSpinControl)

 protected:
  void OnPaint();
  DECLARE_MESSAGE_MAP()
};

}  // namespace vtl::gui
