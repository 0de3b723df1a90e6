// The owner-drawn buttons of the front end's look. Each attaches to a button of a dialog
// template (DDX_Control) and paints itself from the skins of the resource library:
// - BitmapButton: one whole picture per state (normal, pressed, focused, disabled) and a bold
//   caption with a shadow;
// - Button: a three-part skin (two 8-pixel caps and a tiled middle) that stretches to any width;
// - CheckBox: a box picture and a label; the check state lives in the object.
// The two push buttons keep Tab and Enter for themselves: Tab posts WM_FOCUS_NEXT (Shift+Tab
// WM_FOCUS_PREV) to the dialog, Enter sends the dialog BN_CLICKED.
#pragma once

#include "gui/controls/look.h"

namespace vtl::gui {

// What the two push buttons share: the pressed state and the keyboard protocol.
class SkinPushButton : public CButton {
 public:
  bool pressed() const { return pressed_; }

 protected:
  void PreSubclassWindow() override;
  void OnLButtonDown(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  void OnKeyUp(UINT key, UINT repeat, UINT flags);
  void OnChar(UINT key, UINT repeat, UINT flags);
  LRESULT OnGetDlgCode(WPARAM wparam, LPARAM lparam);
  void OnKillFocus(CWnd* next);
  BOOL OnEraseBkgnd(CDC* dc);
  bool pressed_ = false;
  bool shift_ = false;
  DECLARE_MESSAGE_MAP()
};

class BitmapButton : public SkinPushButton {
 public:
  DECLARE_DYNAMIC(BitmapButton)
  // The four pictures' numbers; repaints when the window exists.
  void SetBitmaps(UINT normal, UINT pressed, UINT focused, UINT disabled);
  // The caption's place begins this many pixels into the picture (a picture with a glyph at its
  // left); 0: the caption is centred on the whole picture.
  void SetCaptionLeft(int pixels) { caption_left_ = pixels; }
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  // The number of the picture a state draws (for tests).
  UINT PictureFor(UINT item_state) const;

 private:
  UINT normal_ = 0, pressed_picture_ = 0, focused_ = 0, disabled_ = 0;
  int caption_left_ = 0;
};

class Button : public SkinPushButton {
 public:
  DECLARE_DYNAMIC(Button)
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  // The face's number for a state.
  UINT FaceFor(UINT item_state) const;
};

class CheckBox : public CButton {
 public:
  DECLARE_DYNAMIC(CheckBox)
  // Draws the caller's two pictures instead of the standard box.
  void SetImages(UINT checked, UINT unchecked);
  bool checked() const { return checked_; }
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  // The picture a state draws.
  UINT PictureFor(UINT item_state) const;

 protected:
  void PreSubclassWindow() override;
  LRESULT OnGetCheck(WPARAM, LPARAM);
  LRESULT OnSetCheck(WPARAM check, LPARAM);
  void OnLButtonDown(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  void OnKeyUp(UINT key, UINT repeat, UINT flags);
  void OnSetFocus(CWnd* previous);
  void OnKillFocus(CWnd* next);
  BOOL OnEraseBkgnd(CDC* dc);

 private:
  bool checked_ = false, focused_ = false, mouse_down_ = false, own_images_ = false;
  UINT checked_image_ = 0, unchecked_image_ = 0;
  DECLARE_MESSAGE_MAP()
};

// The background behind a skin: the brush the parent answers for buttons, else the system's
// button face.
void FillButtonBackground(CWnd* button, CDC* dc);

}  // namespace vtl::gui
