// Two more controls of the look:
// - CStaticLines: a static control showing a sequence of styled text pieces (colour, bold,
//   italic, underline) flowed into its rectangle (the about box's version text);
// - VolumeSlider: a horizontal slider with a bitmap thumb that the user drags (the input
//   volume, 0 to 100).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/controls/look.h"

namespace vtl::gui {

// One piece of a CStaticLines: a text and a style word (bits 0-23 the colour, bit 24 bold,
// bit 25 italic, bit 26 underline).
class StyledText {
 public:
  static constexpr DWORD kBold = 1u << 24, kItalic = 1u << 25, kUnderline = 1u << 26, kColourMask = 0xFFFFFF;
  StyledText() = default;
  StyledText(std::wstring text, DWORD style) : text_(std::move(text)), style_(style) {}
  const std::wstring& text() const { return text_; }
  void set_text(std::wstring text) { text_ = std::move(text); }
  DWORD style() const { return style_; }
  void set_style(DWORD style) { style_ = style; }
  COLORREF colour() const { return style_ & kColourMask; }
  void set_colour(COLORREF c) { style_ = (style_ & ~kColourMask) | (c & kColourMask); }
  bool bold() const { return (style_ & kBold) != 0; }
  bool italic() const { return (style_ & kItalic) != 0; }
  bool underline() const { return (style_ & kUnderline) != 0; }
  void set_bold(bool on) { Set(kBold, on); }
  void set_italic(bool on) { Set(kItalic, on); }
  void set_underline(bool on) { Set(kUnderline, on); }

 private:
  void Set(DWORD bit, bool on) { style_ = on ? (style_ | bit) : (style_ & ~bit); }
  std::wstring text_;
  DWORD style_ = 0;
};

class CStaticLines : public CStatic {
 public:
  CStaticLines();
  ~CStaticLines() override;

  // index below 0 or above the count, or an empty text: false. Below the count the piece is
  // replaced, at the count it is appended; repaints.
  virtual bool SetAt(int index, const StyledText& piece);
  // A copy; a default piece when the index is out of range.
  virtual StyledText GetAt(int index) const;
  virtual bool Add(const std::wstring& text, DWORD style) { return Add(StyledText(text, style)); }
  virtual bool Add(const StyledText& piece) { return SetAt(GetCount(), piece); }
  virtual bool RemoveAt(int index);
  virtual void RemoveAll();

  // -1: the system's button face.
  void SetBackground(COLORREF colour);
  COLORREF GetBackground() const { return background_; }
  int GetCount() const { return static_cast<int>(pieces_.size()); }
  std::wstring GetText() const;
  void SetText(const std::wstring& text);

  // Where each piece is drawn (the rectangle given to DrawText), measured with the context;
  // empty when the area has no width.
  std::vector<CRect> Layout(CDC* dc);
  // The font a piece is drawn with.
  static LOGFONTW FontFor(const StyledText& piece);

 protected:
  void PreSubclassWindow() override;
  BOOL OnEraseBkgnd(CDC* dc);
  void OnSize(UINT type, int cx, int cy);
  void OnDestroy();
  void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  void Repaint();
  // Whether the parent's answer to the control's colour request leaves the background mode
  // transparent.
  bool ParentAsksTransparent(CDC* dc);
  std::vector<std::unique_ptr<StyledText>> pieces_;
  COLORREF background_;
  CBrush background_brush_;
  CFont font_;
  CRect area_;
  bool see_through_ = false;
};

class VolumeSlider : public CSliderCtrl {
 public:
  VolumeSlider();
  DECLARE_DYNAMIC(VolumeSlider)
  // The thumb picture's rectangle, its left edge at the last painted place.
  const CRect& thumb() const { return thumb_; }
  bool dragging() const { return dragging_; }
  // Where the thumb's left edge goes for the trackbar's position.
  int ThumbLeft() const;

 protected:
  void PreSubclassWindow() override;
  BOOL OnEraseBkgnd(CDC* dc);
  void OnPaint();
  void OnLButtonDown(UINT flags, CPoint point);
  void OnMouseMove(UINT flags, CPoint point);
  void OnLButtonUp(UINT flags, CPoint point);
  LRESULT OnRepaintThenDefault(WPARAM, LPARAM);
  void OnSetFocus(CWnd*);
  void OnKillFocus(CWnd*);
  DECLARE_MESSAGE_MAP()

 private:
  void Notify(UINT code);
  CRect thumb_;
  bool dragging_ = false;
  int grab_ = 0;
};

}  // namespace vtl::gui
