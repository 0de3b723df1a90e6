#include "gui/dialogs/about.h"

#include "console/session_log.h"
#include "gui/dialogs/message_box.h"
#include "win/text.h"

namespace vtl::gui {

namespace {

// The places of the version line and the legal notice on the picture.
constexpr RECT kVersionPlace{27, 106, 27 + 140, 106 + 13};
// A RECT holds edges, not sizes, so the sums spell out left plus width and top plus height. This
// one ends at 464 by 263, and Place subtracts again to get 400 by 45.
constexpr RECT kLegalPlace{64, 218, 64 + 400, 218 + 45};

void Place(CWnd* dialog, int id, const RECT& r) {
  if (CWnd* c = dialog->GetDlgItem(id)) {
    // SWP_NOZORDER makes the null insert-after argument ignored, so the control keeps its place in
    // the stacking and tab order.
    c->SetWindowPos(nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
    c->ShowWindow(SW_SHOW);
  }
}

// The credits are the program's own text, in the program itself.
constexpr char kCredits[] =
    "Vantrel, a live audio and video encoder.\r\n"
    "\r\n"
    "Built with:\r\n"
    "  FLTK, the Fast Light Toolkit, for the windows on the screen\r\n"
    "  FreeType and the DejaVu fonts for the text\r\n"
    "  libx264 for H.264 video\r\n"
    "  FFmpeg's libavcodec, libavformat and libavdevice for AAC audio, DV and capture devices\r\n"
    "\r\n"
    "Thanks to everyone who tested the encoder against their servers.\r\n";

}  // namespace

// The field names are matched exactly, including case; any other name gives an empty string.
std::wstring GetVersionString(const std::wstring& field) {
  const vtl::console::ProgramVersion v = vtl::console::ProgramVersionInfo();
  if (field == L"ProductVersion") return v.version;
  if (field == L"LegalCopyright") return v.copyright;
  return std::wstring();
}

std::wstring CreditsText() { return vtl::win::FromUtf8(kCredits); }

// Expects colours that are not premultiplied by alpha. At 32 bits per pixel, alpha 0 takes the
// snapshot, 255 keeps the picture and values between mix the two; at other depths alpha is
// ignored. The result's top byte is zero in each case.
vtl::afx::Surface ComposePicture(const vtl::afx::Surface& picture, const vtl::afx::Surface& snapshot,
                                 int bits_per_pixel) {
  vtl::afx::Surface out = picture;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(picture.width) + static_cast<size_t>(x);
      const uint32_t p = picture.pixels[i];
      uint32_t result = p & 0xFFFFFF;
      if (bits_per_pixel == 32) {
        const uint32_t a = p >> 24;
        uint32_t s = snapshot.At(x, y);
        // A snapshot value of 0xFFFFFFFF is blended as black.
        if (s == 0xFFFFFFFFu) s = 0;
        if (a == 0) {
          result = s & 0xFFFFFF;
        } else if (a != 255) {
          result = 0;
          for (int shift = 0; shift <= 16; shift += 8) {
            const uint32_t c = (p >> shift) & 0xFF, b = (s >> shift) & 0xFF;
            // Each channel is mixed on its own. With a = 128, c = 200 and b = 100 the terms are
            // 100 and 49, giving 149. The terms round down and can reach at most a and 255 - a, so
            // the sum stays within 255 and does not spill into the next channel.
            result |= (c * a / 255 + b * (255 - a) / 255) << shift;
          }
        }
      }
      out.pixels[i] = result;
    }
  return out;
}

// ---------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(PictureWindow, CDialog)
ON_WM_PAINT()
END_MESSAGE_MAP()

bool PictureWindow::ComposeAndPlace() {
  CBitmap loaded;
  // Without the picture nothing has been touched yet: the window keeps its place and any earlier
  // picture.
  if (!loaded.LoadBitmap(skin::kAboutPicture)) return false;
  // This reference points into the loaded bitmap, which therefore has to live until the composing
  // below is done.
  const vtl::afx::Surface& bits = *loaded.surface();
  const int w = bits.width, h = bits.height;
  CDC display;
  display.CreateDC(L"DISPLAY", nullptr, nullptr, nullptr);
  const int depth = display.GetDeviceCaps(BITSPIXEL);
  // Centres the picture on the screen: 600 pixels on a width of 1920 start at 660.
  const int x = (display.GetDeviceCaps(HORZRES) - w) / 2;
  const int y = (display.GetDeviceCaps(VERTRES) - h) / 2;
  // What the screen shows where the window goes, read with the window out of the way.
  const bool shown = IsWindowVisible() != FALSE;
  if (shown) ShowWindow(SW_HIDE);
  CBitmap snapshot;
  snapshot.CreateCompatibleBitmap(&display, w, h);
  {
    CDC memory;
    memory.CreateCompatibleDC(&display);
    CBitmap* old = memory.SelectObject(&snapshot);
    memory.BitBlt(0, 0, w, h, &display, x, y, SRCCOPY);
    memory.SelectObject(old);
  }
  if (shown) ShowWindow(SW_SHOW);
  const vtl::afx::Surface composed = ComposePicture(bits, *snapshot.surface(), depth);
  // The old bitmap is released first so that the member can take a new one when this runs again.
  picture_.DeleteObject();
  picture_.CreateBitmap(composed.width, composed.height, 1, 32, composed.pixels.data());
  placement_ = CRect(x, y, x + w, y + h);
  SetWindowPos(nullptr, x, y, w, h, SWP_NOZORDER | SWP_SHOWWINDOW);
  // At other depths no alpha was blended, so the window is cut to a rectangle instead. The numbers
  // are fixed rather than derived from w and h, and a picture of another size would need new ones.
  if (depth != 32) {
    CRgn region;
    region.CreateRectRgn(7, 2, 576, 269);
    SetWindowRgn(region, TRUE);
  }
  return true;
}

void PictureWindow::OnPaint() {
  // The paint DC is made even when there is no picture, because it is what marks the window's area
  // as painted; otherwise WM_PAINT would keep coming.
  CPaintDC dc(this);
  const CSize size = GetBitmapSize(&picture_);
  if (size.cx > 0) DrawBitmap(&picture_, &dc, 0, 0, 0, 0, size.cx, size.cy);
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(DialogAbout, CDialog)

BEGIN_MESSAGE_MAP(DialogAbout, PictureWindow)
ON_BN_CLICKED(1158, &DialogAbout::OnBnClickedCredits)
ON_WM_LBUTTONDOWN()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

void DialogAbout::DoDataExchange(CDataExchange* dx) {
  // Runs from within CDialog::OnInitDialog, so the members are attached to their controls before
  // InitTexts calls the function that fills them.
  DDX_Control(dx, 1155, version_);
  DDX_Control(dx, 1157, legal_);
  DDX_Control(dx, 1158, credits_);
}

// The order matters: the base call attaches the controls that show may write to, and the window
// gets its final size before the texts are placed on it.
void PictureWindow::InitTexts(const std::function<void(const std::wstring&, const std::wstring&)>& show) {
  CDialog::OnInitDialog();
  const std::wstring version = GetVersionString(L"ProductVersion");
  const std::wstring legal = GetVersionString(L"LegalCopyright");
  ComposeAndPlace();
  show(version, legal);
  Place(this, 1155, kVersionPlace);
  Place(this, 1157, kLegalPlace);
}

BOOL DialogAbout::OnInitDialog() {
  DialogLayoutScope layout;
  InitTexts([this](const std::wstring& version, const std::wstring& legal) {
    version_.SetAt(0, StyledText(version, 0));
    legal_.SetAt(0, StyledText(legal, 0));
  });
  // The probe only tests that the resource loads. The button is given the same id for all four of
  // its pictures, so it looks alike in each state.
  CBitmap probe;
  if (probe.LoadBitmap(skin::kCreditsButton))
    credits_.SetBitmaps(skin::kCreditsButton, skin::kCreditsButton, skin::kCreditsButton, skin::kCreditsButton);
  else
    AfxMessageBox(L"LoadBitmaps Failed!");
  return TRUE;
}

void DialogAbout::OnBnClickedCredits() {
  DialogCredits credits;
  credits.DoModal();
}

void DialogAbout::OnLButtonDown(UINT, CPoint) { EndDialog(IDOK); }

BOOL DialogAbout::PreTranslateMessage(MSG* msg) {
  // The texts lie on the picture: a click on them is a click on the box (only the credits
  // button is a control of its own).
  if (msg->message == WM_LBUTTONDOWN && msg->hwnd != GetSafeHwnd() && msg->hwnd != credits_.GetSafeHwnd() &&
      ::GetParent(msg->hwnd) == GetSafeHwnd()) {
    // Mouse messages go to the child under the pointer, so OnLButtonDown does not see these
    // clicks. Returning TRUE keeps the child from handling the click as well.
    EndDialog(IDOK);
    return TRUE;
  }
  return PictureWindow::PreTranslateMessage(msg);
}

HBRUSH DialogAbout::OnCtlColor(CDC* dc, CWnd*, UINT type) {
  // CStaticLines::ParentAsksTransparent sends this message and reads only the background mode left
  // on the DC. Without TRANSPARENT such a control would fill its own background over the picture.
  if (type == CTLCOLOR_STATIC) dc->SetBkMode(TRANSPARENT);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(DialogSplash, CDialog)

BEGIN_MESSAGE_MAP(DialogSplash, PictureWindow)
ON_WM_TIMER()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

BOOL DialogSplash::OnInitDialog() {
  DialogLayoutScope layout;
  InitTexts([this](const std::wstring& version, const std::wstring& legal) {
    SetDlgItemText(1155, version.c_str());
    SetDlgItemText(1157, legal.c_str());
  });
  ShowWindow(SW_SHOW);
  SetTimer(kSplashTimer, kSplashMilliseconds, nullptr);
  return TRUE;
}

// WM_TIMER repeats until the timer is killed, so it is stopped before the dialog ends. The id is
// not looked at: any timer message closes the splash.
void DialogSplash::OnTimer(UINT_PTR) {
  KillTimer(kSplashTimer);
  EndDialog(IDOK);
}

HBRUSH DialogSplash::OnCtlColor(CDC* dc, CWnd*, UINT type) {
  if (type != CTLCOLOR_STATIC) return nullptr;
  dc->SetBkMode(TRANSPARENT);
  // Made on the first request and kept in a member, because the control draws with the font after
  // this handler has returned.
  if (!font_.GetSafeHandle() && !font_.CreateFont(11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Tahoma"))
    AfxMessageBox(L"Font could not be created!");
  if (font_.GetSafeHandle()) dc->SelectObject(&font_);
  // The null brush paints nothing behind the text, which lets the picture show through.
  return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

// ---------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(DialogCredits, CDialog)

BEGIN_MESSAGE_MAP(DialogCredits, CDialog)
ON_WM_CTLCOLOR()
ON_WM_PAINT()
END_MESSAGE_MAP()

void DialogCredits::DoDataExchange(CDataExchange* dx) { DDX_Control(dx, IDOK, ok_); }

BOOL DialogCredits::OnInitDialog() {
  CDialog::OnInitDialog();
  ApplyRoundedRegion(this);
  SetCaptionFont(this, 1143, FW_BOLD, caption_font_);
  // The text is set after the base initialisation, once the dialog's controls are ready.
  SetDlgItemText(1171, CreditsText().c_str());
  return TRUE;
}

void DialogCredits::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  PaintPopupFrame(&dc, client, PopupLook{});
}

HBRUSH DialogCredits::OnCtlColor(CDC* dc, CWnd* control, UINT type) {
  // The read-only text keeps the log view's field colour on the pop-up's body.
  return colours_.Answer(dc, control, type);
}

}  // namespace vtl::gui
