// The windows that present the program: the splash window shown for two seconds while the
// main window starts, the About box and the credits box it opens. The splash and the About box
// show one shaped picture (bitmap 245, its alpha in the top byte of each pixel) blended over
// what lies behind it, with the product version and the legal notice on it.
#pragma once

#include <string>

#include "afx/backend.h"
#include "gui/controls/buttons.h"
#include "gui/controls/static_lines.h"
#include "gui/dialogs/dialog_look.h"

namespace vtl::gui {

inline constexpr UINT kAboutTemplate = 131, kSplashTemplate = 246, kCreditsTemplate = 252;
inline constexpr UINT kSplashTimer = 1, kSplashMilliseconds = 2000;

// A text of the program's version: "ProductVersion" or "LegalCopyright"; empty for any other.
std::wstring GetVersionString(const std::wstring& field);
// The credits text of the program's own module (empty when it has none).
std::wstring CreditsText();

// The picture blended over the snapshot of what lies behind it. At 32 bits per pixel each
// colour byte becomes c * a / 255 + s * (255 - a) / 255 (integer terms; alpha 255 keeps the
// picture, 0 takes the snapshot); at any other depth the picture's pixels stay. The result
// holds plain 0x00RRGGBB pixels.
vtl::afx::Surface ComposePicture(const vtl::afx::Surface& picture, const vtl::afx::Surface& snapshot,
                                 int bits_per_pixel);

// What the splash and the About box share: the composed picture, placed in the middle of the
// display and painted whole.
class PictureWindow : public CDialog {
 public:
  using CDialog::CDialog;
  const CRect& placement() const { return placement_; }

 protected:
  // Loads picture 245, composes it and moves the window over it; false without the picture.
  bool ComposeAndPlace();
  void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  CBitmap picture_;
  CRect placement_;
};

class DialogAbout : public PictureWindow {
 public:
  DialogAbout() : PictureWindow(kAboutTemplate) {}
  DECLARE_DYNAMIC(DialogAbout)
  BOOL OnInitDialog() override;
  void OnBnClickedCredits();
  BOOL PreTranslateMessage(MSG* msg) override;
  CStaticLines& version_line() { return version_; }
  CStaticLines& legal_notice() { return legal_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnLButtonDown(UINT flags, CPoint point);
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  DECLARE_MESSAGE_MAP()

 private:
  CStaticLines version_, legal_;
  BitmapButton credits_;
};

class DialogSplash : public PictureWindow {
 public:
  DialogSplash() : PictureWindow(kSplashTemplate) {}
  DECLARE_DYNAMIC(DialogSplash)
  BOOL OnInitDialog() override;

 protected:
  void OnTimer(UINT_PTR id);
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  DECLARE_MESSAGE_MAP()

 private:
  CFont font_;
};

class DialogCredits : public CDialog {
 public:
  DialogCredits() : CDialog(kCreditsTemplate) {}
  DECLARE_DYNAMIC(DialogCredits)
  BOOL OnInitDialog() override;

 protected:
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type);
  void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  void DoDataExchange(CDataExchange* dx) override;
  DialogColours colours_{DialogColours::Rule::kLogPage, look::kPanel};
  CFont caption_font_;
  Button ok_;
};

}  // namespace vtl::gui
