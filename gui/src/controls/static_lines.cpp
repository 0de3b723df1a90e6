#include "gui/controls/static_lines.h"

#include <algorithm>
#include <cwchar>

namespace vtl::gui {

// ---------------------------------------------------------------------------------------------
// CStaticLines

BEGIN_MESSAGE_MAP(CStaticLines, CStatic)
ON_WM_ERASEBKGND()
ON_WM_SIZE()
ON_WM_DESTROY()
ON_WM_PAINT()
END_MESSAGE_MAP()

CStaticLines::CStaticLines() : background_(GetSysColor(COLOR_BTNFACE)), background_brush_(background_) {}
CStaticLines::~CStaticLines() = default;

bool CStaticLines::SetAt(int index, const StyledText& piece) {
  if (index < 0 || index > GetCount() || piece.text().empty()) return false;
  auto copy = std::make_unique<StyledText>(piece);
  if (index < GetCount())
    pieces_[static_cast<size_t>(index)] = std::move(copy);
  else
    pieces_.push_back(std::move(copy));
  Repaint();
  return true;
}

StyledText CStaticLines::GetAt(int index) const {
  if (index < 0 || index >= GetCount()) return StyledText();
  return *pieces_[static_cast<size_t>(index)];
}

bool CStaticLines::RemoveAt(int index) {
  if (index < 0 || index >= GetCount()) return false;
  pieces_.erase(pieces_.begin() + index);
  Repaint();
  return true;
}

void CStaticLines::RemoveAll() {
  while (!pieces_.empty()) pieces_.pop_back();
  Repaint();
}

void CStaticLines::SetBackground(COLORREF colour) {
  background_ = colour == static_cast<COLORREF>(-1) ? GetSysColor(COLOR_BTNFACE) : colour;
  background_brush_.DeleteObject();
  background_brush_.CreateSolidBrush(background_);
  Repaint();
}

std::wstring CStaticLines::GetText() const {
  std::wstring all;
  for (const auto& p : pieces_) all += p->text();
  return all;
}

void CStaticLines::SetText(const std::wstring& text) {
  RemoveAll();
  Add(text, 0);
}

void CStaticLines::Repaint() {
  if (!GetSafeHwnd()) return;
  // Drawn over the parent's picture, the lines go with what they showed only when the parent
  // paints that part again.
  CWnd* parent = GetParent();
  if (see_through_ && parent)
    parent->Invalidate();
  else
    Invalidate();
}

bool CStaticLines::ParentAsksTransparent(CDC* dc) {
  CWnd* parent = GetParent();
  if (!parent) return false;
  const int mode = dc->SetBkMode(OPAQUE);
  parent->SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc->GetSafeHdc()),
                      reinterpret_cast<LPARAM>(GetSafeHwnd()));
  const bool transparent = dc->GetBkMode() == TRANSPARENT;
  dc->SetBkMode(mode);
  return transparent;
}

LOGFONTW CStaticLines::FontFor(const StyledText& piece) {
  LOGFONTW lf{};
  lf.lfHeight = 11;
  lf.lfWeight = piece.bold() ? 900 : FW_NORMAL;
  lf.lfItalic = piece.italic() ? 1 : 0;
  lf.lfUnderline = piece.underline() ? 1 : 0;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::wcsncpy(lf.lfFaceName, L"Tahoma", 31);
  return lf;
}

std::vector<CRect> CStaticLines::Layout(CDC* dc) {
  std::vector<CRect> places;
  const int width = area_.Width();
  // A control of no width has no room for any piece (and no line length to wrap at).
  if (width <= 0) return places;
  int x = area_.left, y = area_.top;
  for (const auto& piece : pieces_) {
    font_.DeleteObject();
    const LOGFONTW lf = FontFor(*piece);
    if (!font_.CreateFontIndirect(&lf)) AfxMessageBox(L"Font could not be created!");
    CFont* old = font_.GetSafeHandle() ? dc->SelectObject(&font_) : nullptr;
    TEXTMETRICW tm{};
    dc->GetTextMetrics(&tm);
    const CSize extent = dc->GetTextExtent(piece->text().c_str());
    if (old) dc->SelectObject(old);
    const int wraps = (x - area_.left + extent.cx) / width;
    // A piece that does not fit on a line holding text starts again at the left edge.
    if (wraps != 0 && x > area_.left) x = area_.left;
    places.emplace_back(x, y, area_.right, area_.bottom);
    x += extent.cx;  // the layer's fonts have no overhang
    if (x - area_.left > width || piece->text().find(L'\n') != std::wstring::npos) {
      x = area_.left;
      y += (wraps + 1) * extent.cy;
    }
  }
  return places;
}

void CStaticLines::PreSubclassWindow() {
  GetClientRect(&area_);
  CClientDC dc(this);
  dc.FillRect(&area_, &background_brush_);
}

BOOL CStaticLines::OnEraseBkgnd(CDC*) { return TRUE; }

void CStaticLines::OnSize(UINT, int, int) { GetClientRect(&area_); }

void CStaticLines::OnDestroy() {
  Default();
  background_brush_.DeleteObject();
  font_.DeleteObject();
}

void CStaticLines::OnPaint() {
  CPaintDC dc(this);
  // A parent whose colours ask for a transparent background shows through between the pieces
  // (the about box's picture); otherwise every paint starts from the lines' own background, so
  // replaced and removed pieces do not linger.
  see_through_ = ParentAsksTransparent(&dc);
  if (!see_through_) dc.FillRect(&area_, &background_brush_);
  const std::vector<CRect> places = Layout(&dc);
  dc.SetBkMode(TRANSPARENT);
  for (size_t i = 0; i < places.size(); ++i) {
    const StyledText& piece = *pieces_[i];
    font_.DeleteObject();
    const LOGFONTW lf = FontFor(piece);
    font_.CreateFontIndirect(&lf);
    CFont* old = dc.SelectObject(&font_);
    dc.SetTextColor(piece.colour());
    CRect r = places[i];
    dc.DrawText(piece.text().c_str(), &r, DT_WORDBREAK);
    dc.SelectObject(old);
  }
}

// ---------------------------------------------------------------------------------------------
// VolumeSlider

IMPLEMENT_DYNAMIC(VolumeSlider, CWnd)

BEGIN_MESSAGE_MAP(VolumeSlider, CSliderCtrl)
ON_WM_ERASEBKGND()
ON_WM_PAINT()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_MESSAGE(WM_KEYDOWN, &VolumeSlider::OnRepaintThenDefault)
ON_MESSAGE(WM_MOUSEWHEEL, &VolumeSlider::OnRepaintThenDefault)
ON_WM_SETFOCUS()
ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

namespace {
CRect ThumbPicture() {
  CBitmap picture;
  return picture.LoadBitmap(skin::kSliderThumb) ? CRect(CPoint(0, 0), GetBitmapSize(&picture)) : CRect();
}
}  // namespace

VolumeSlider::VolumeSlider() : thumb_(ThumbPicture()) {}

void VolumeSlider::PreSubclassWindow() {
  // Made before the resources were in place: measure the thumb now.
  if (thumb_.IsRectEmpty()) thumb_ = ThumbPicture();
  ModifyStyle(TBS_AUTOTICKS | TBS_VERT | TBS_TOP | TBS_BOTH, TBS_FIXEDLENGTH | TBS_DOWNISLEFT, 0);
}

BOOL VolumeSlider::OnEraseBkgnd(CDC* dc) {
  CRect r;
  GetClientRect(&r);
  dc->FillSolidRect(&r, look::kSurface);
  return TRUE;
}

int VolumeSlider::ThumbLeft() const {
  CRect c;
  GetClientRect(&c);
  const int span = c.Width() - thumb_.Width();
  const int max = GetRangeMax();
  // A control no wider than its thumb, or a range without a positive end, keeps it at the left.
  if (span <= 0 || max <= 0) return 0;
  return static_cast<int>(static_cast<long long>(span) * GetPos() / max);
}

void VolumeSlider::OnPaint() {
  CPaintDC dc(this);
  CRect c;
  GetClientRect(&c);
  dc.FillSolidRect(c.left + 4, 6, c.Width() - 8, 1, look::kShadow);
  dc.FillSolidRect(c.left + 4, 8, c.Width() - 8, 1, look::kBorder);
  const int x = ThumbLeft();
  thumb_.MoveToXY(x, thumb_.top);
  DrawBitmapResource(skin::kSliderThumb, &dc, x, 1, 0, 0, -1, -1);
  if (CWnd::GetFocus() == this) dc.DrawFocusRect(&c);
}

void VolumeSlider::Notify(UINT code) {
  if (CWnd* parent = GetParent())
    parent->SendMessage(WM_HSCROLL, MAKEWPARAM(code, static_cast<UINT>(GetPos())),
                        reinterpret_cast<LPARAM>(GetSafeHwnd()));
}

void VolumeSlider::OnLButtonDown(UINT, CPoint point) {
  if (!IsWindowEnabled()) return;
  SetFocus();
  thumb_.MoveToXY(ThumbLeft(), thumb_.top);
  if (thumb_.PtInRect(point)) {
    // The drag keeps the mouse until the button is let go, wherever the pointer goes.
    SetCapture();
    dragging_ = true;
    grab_ = point.x - thumb_.left;
    Invalidate();
    return;
  }
  Invalidate();
  // Beside the thumb: a page towards the point, as a trackbar steps on a click in its channel.
  DefWindowProc(WM_KEYDOWN, point.x < thumb_.left ? VK_PRIOR : VK_NEXT, 0);
}

void VolumeSlider::OnMouseMove(UINT, CPoint point) {
  if (dragging_) {
    CRect c;
    GetClientRect(&c);
    const int span = c.Width() - thumb_.Width();
    if (span > 0) {
      const int p = std::clamp(point.x - grab_ - c.left, 0, span);
      const int position = (p * 100 + span / 2) / span;
      if (position != GetPos()) {
        SendMessage(TBM_SETPOS, TRUE, position);
        // The owner hears of the drag as of any other move of a trackbar.
        Notify(SB_THUMBTRACK);
      }
    }
    Invalidate();
  }
  Default();
}

void VolumeSlider::OnLButtonUp(UINT, CPoint) {
  const bool was = dragging_;
  if (was) ::ReleaseCapture();
  dragging_ = false;
  if (was) {
    Notify(SB_THUMBPOSITION);
    Notify(SB_ENDSCROLL);
  }
  Default();
}

LRESULT VolumeSlider::OnRepaintThenDefault(WPARAM, LPARAM) {
  Invalidate();
  return Default();
}
void VolumeSlider::OnSetFocus(CWnd*) {
  Invalidate();
  Default();
}
void VolumeSlider::OnKillFocus(CWnd*) {
  Invalidate();
  Default();
}

}  // namespace vtl::gui
