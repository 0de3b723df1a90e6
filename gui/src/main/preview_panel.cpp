/*
 * Runs the panel that shows the input and output video, the audio meters, the zoom lists and the
 * mute button, and turns mouse drags on the input pane into crop margins. State changes are stored
 * as flags or list selections, and LayoutPanes then reads them together with the controller's
 * sizes, has ComputePreviewLayout work out the rectangles, moves the windows and asks the
 * controller to set up the renderers. The render methods put a renderer's window into its pane and
 * record failures in unplaced_, which a layout from the start reports. A crop drag takes a shorter
 * path that resizes just the output pane until the button is released.
 */
#include "gui/main/preview_panel.h"

#include <algorithm>

#include "profile/devices.h"
#include "win/com.h"

namespace vtl::gui {

namespace {

constexpr COLORREF kPanelColour = RGB(0x2D, 0x2D, 0x2D);
constexpr UINT kMutedPicture = 250, kUnmutedPicture = 238;
// A non-zero wParam asks for the layout before a run, which scrolls back to 0 and reports
// failures; zero asks for a plain one.
constexpr UINT kLayoutRequest = WM_USER + 0x150;

// Takes the template's control when it has one; otherwise makes it here. Either way the
// object is attached to the window, so that its own class draws and handles it.
bool Adopt(CWnd& parent, CWnd& object, const wchar_t* cls, const wchar_t* text, DWORD style, CRect rect, int id) {
  // An object that already has a window is left as it is, so adopting twice does no harm.
  if (object.GetSafeHwnd()) return true;
  if (CWnd* item = parent.GetDlgItem(id)) return object.SubclassWindow(item->GetSafeHwnd());
  CWnd maker;
  if (!maker.Create(cls, text, style | WS_CHILD, rect, &parent, static_cast<UINT>(id))) return false;
  // Detach makes the temporary object let go of the window. Without it the destructor of maker
  // would destroy the new control, and the handle would still be mapped to maker when the real
  // object tries to attach.
  return object.SubclassWindow(maker.Detach());
}

void Place(CWnd& w, const CRect& r, bool shown) {
  if (!w.GetSafeHwnd()) return;
  w.SetWindowPos(nullptr, r.left, r.top, r.Width(), r.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
  w.ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

// Moves a control but keeps its size, so labels, zoom lists and the mute button stay as large as
// the template or Adopt made them.
void PlaceAt(CWnd& w, CPoint p, bool shown) {
  if (!w.GetSafeHwnd()) return;
  w.SetWindowPos(nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  w.ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

// Each dimension falls back on its own: a width of 0 with a height of 480 gives 320 x 480. Layout
// code can therefore count on a positive size before any video is known.
CSize FrameOr320x240(vtl::engine::VideoSize s) {
  return CSize(s.width > 0 ? s.width : 320, s.height > 0 ? s.height : 240);
}

}  // namespace

// ---- the input pane ----

IMPLEMENT_DYNAMIC(WindowPreviewInput, CWnd)

BEGIN_MESSAGE_MAP(WindowPreviewInput, CStatic)
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
END_MESSAGE_MAP()

void WindowPreviewInput::SetOwners(vtl::engine::DialogMain* controller, DialogPreview* preview) {
  controller_ = controller;
  preview_ = preview;
}

// The size left inside the margins of the current drag, in video pixels at 100%. A video 640 wide
// with margins of 10 left and 20 right gives 610.
void WindowPreviewInput::GetCroppedSize(int& width, int& height) const {
  const CSize v = VideoSize();
  width = v.cx - margins_.left - margins_.right;
  height = v.cy - margins_.top - margins_.bottom;
}

CSize WindowPreviewInput::VideoSize() const {
  return controller_ ? FrameOr320x240(controller_->video_size()) : CSize(320, 240);
}

int WindowPreviewInput::Zoom() const { return preview_ ? preview_->GetInputZoom() : 100; }

// Needs controller_ to be set; both mouse handlers test it before they call this.
CropMarginsPx WindowPreviewInput::ControllerMargins() const {
  const vtl::engine::CropValues c = controller_->crop_values();
  return {c.left, c.top, c.right, c.bottom};
}

namespace {
// The cursor of a hit: the two-headed arrow along what the handle moves, four heads for the
// whole rectangle.
const wchar_t* CropCursor(unsigned drag) {
  switch (drag) {
    case kDragLeft | kDragTop:
    case kDragRight | kDragBottom: return IDC_SIZENWSE;
    case kDragRight | kDragTop:
    case kDragLeft | kDragBottom: return IDC_SIZENESW;
    case kDragTop:
    case kDragBottom: return IDC_SIZENS;
    case kDragLeft:
    case kDragRight: return IDC_SIZEWE;
    case kDragMove: return IDC_SIZEALL;
    default: return nullptr;
  }
}
}  // namespace

void WindowPreviewInput::OnLButtonDown(UINT, CPoint point) {
  if (crop_editing_ && controller_ && controller_->m_iGraphKind == 1) {
    // A drag starts from the crop the controller holds now, not from what the last drag left in
    // margins_, since the values may have been changed elsewhere in between.
    margins_ = EvenDragMargins(ControllerMargins());
    drag_ = CropHitTest(VideoSize(), Zoom(), margins_, point, true);
    start_ = point;
    // The drag keeps the mouse until the button is let go, wherever the pointer goes. The
    // renderer's window over the pane hands its mouse on here in its own coordinates, which
    // the crop is measured in: it takes the capture when it is there, so the whole drag comes
    // in those coordinates.
    if (drag_ != kDragNone) {
      CWnd* video = GetWindow(GW_CHILD);
      if (video && video->IsWindowVisible())
        video->SetCapture();
      else
        SetCapture();
      ::SetCursor(::LoadCursor(nullptr, CropCursor(drag_)));
    }
  }
  // The control's own window procedure still gets the message, whether or not a drag began.
  Default();
}

void WindowPreviewInput::OnMouseMove(UINT, CPoint point) {
  if (!controller_ || controller_->m_iGraphKind != 1) {
    Default();
    return;
  }
  // Over a handle the cursor tells what a press there would drag (the inside changes nothing).
  if (crop_editing_ && Zoom() > 0)
    if (const unsigned hit = CropHitTest(VideoSize(), Zoom(), ControllerMargins(), point, false))
      ::SetCursor(::LoadCursor(nullptr, CropCursor(hit)));
  // Zoom() is 0 while the zoom list has no window or no selection, and pointer positions cannot be
  // scaled back to video pixels then.
  if (drag_ != kDragNone && Zoom() > 0) {
    margins_ = CropDragStep(VideoSize(), Zoom(), drag_, margins_, point, start_);
    // Comes after margins_ is updated, because ResizeOutputPane reads the new cropped size back
    // through GetCroppedSize.
    if (preview_) preview_->ResizeOutputPane();
    controller_->SetCropRectangle(margins_.left, margins_.top, margins_.right, margins_.bottom);
  }
  Default();
}

void WindowPreviewInput::OnLButtonUp(UINT, CPoint) {
  if (drag_ != kDragNone) {
    ::ReleaseCapture();
    ::SetCursor(::LoadCursor(nullptr, IDC_ARROW));
    EndDrag();
  }
  Default();
}

// Clears the drag first, so the controller update and the full layout run with no drag in
// progress. The layout also replaces the provisional output size that ResizeOutputPane set during
// the drag.
void WindowPreviewInput::EndDrag() {
  drag_ = kDragNone;
  if (controller_) controller_->UpdateCropEdits();
  if (preview_) preview_->LayoutPanes();
}

// ---- the panel ----

IMPLEMENT_DYNAMIC(DialogPreview, DarkPanel)

BEGIN_MESSAGE_MAP(DialogPreview, DarkPanel)
ON_WM_HSCROLL()
ON_WM_SIZE()
ON_WM_DESTROY()
ON_CBN_SELCHANGE(DialogPreview::kInputZoom, &DialogPreview::OnZoomChanged)
ON_CBN_SELCHANGE(DialogPreview::kOutputZoom, &DialogPreview::OnZoomChanged)
ON_BN_CLICKED(DialogPreview::kMute, &DialogPreview::OnBnClickedMute)
ON_MESSAGE(kLayoutRequest, &DialogPreview::OnLayoutRequest)
END_MESSAGE_MAP()

DialogPreview::DialogPreview(vtl::engine::DialogMain& controller)
    : DarkPanel(244, DialogColours::Rule::kPreview, kPanelColour), controller_(controller) {}

// Unregisters only if the controller still points here, so another panel that has registered since
// keeps its place. OnDestroy makes the same test when the window goes before the object does.
DialogPreview::~DialogPreview() {
  if (controller_.m_pPreviewHost == this) controller_.m_pPreviewHost = nullptr;
}

BOOL DialogPreview::OnInitDialog() {
  DarkPanel::OnInitDialog();
  EnableToolTips(TRUE);
  const DWORD list = CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP | WS_VSCROLL;
  // For a combo box the height of 120 includes the dropped list, not just the closed field.
  const CRect pane(0, 0, 324, 244), label(0, 0, 120, 16), zoom(0, 0, 52, 120), bar(0, 0, 7, 100);
  Adopt(*this, input_, L"Static", L"", SS_NOTIFY, pane, kInputPane);
  Adopt(*this, input_label_, L"Static", L"Input", SS_LEFT, label, kInputLabel);
  Adopt(*this, input_zoom_, L"ComboBox", L"", list, zoom, kInputZoom);
  Adopt(*this, output_pane_, L"Static", L"", 0, pane, kOutputPane);
  Adopt(*this, output_label_, L"Static", L"Output", SS_LEFT, label, kOutputLabel);
  Adopt(*this, output_zoom_, L"ComboBox", L"", list, zoom, kOutputZoom);
  Adopt(*this, left_meter_, L"Static", L"", 0, bar, kLeftMeter);
  Adopt(*this, right_meter_, L"Static", L"", 0, bar, kRightMeter);
  Adopt(*this, mute_, L"Button", L"", WS_TABSTOP, CRect(0, 0, 16, 16), kMute);
  if (!scroll_.GetSafeHwnd())
    scroll_.Create(L"", L"", WS_CHILD, CRect(0, 0, 100, PreviewScrollBar::kHeight), this, 0xFFFF);
  // Emptied before filling, so entries that came with a template control do not appear twice.
  for (ComboBoxBorderless* z : {&input_zoom_, &output_zoom_}) {
    z->ResetContent();
    for (const wchar_t* entry : kZoomEntries) z->AddString(entry);
    z->SetCurSel(3);  // 100%
  }
  mute_.SetImages(kMutedPicture, kUnmutedPicture);
  input_.SetOwners(&controller_, this);
  // Registering comes last, when the child controls have been set up. OnSize does nothing until
  // then, so size messages sent during creation cannot start a layout.
  controller_.m_pPreviewHost = this;
  return TRUE;
}

void DialogPreview::OnDestroy() {
  if (controller_.m_pPreviewHost == this) controller_.m_pPreviewHost = nullptr;
  Default();
}

// Takes over a whole set of flags and zooms with at most one layout. Selecting a zoom from code
// sends no selection-change message, so with relayout false nothing moves until a later layout.
void DialogPreview::SetPreviewState(bool show_input, bool show_output, bool show_audio, bool crop_editing,
                                    int input_zoom, int output_zoom, bool relayout) {
  show_input_ = show_input;
  show_output_ = show_output;
  show_audio_ = show_audio;
  input_.SetCropEditing(crop_editing);
  SelectZoom(input_zoom_, input_zoom);
  SelectZoom(output_zoom_, output_zoom);
  if (relayout) LayoutPanes();
}

// Finds the entry by its text: 50 becomes "50%", which must match a whole entry. The search starts
// at -1, which means from the top of the list.
void DialogPreview::SelectZoom(CComboBox& list, int percent) {
  if (!list.GetSafeHwnd()) return;
  wchar_t text[16];
  swprintf(text, 16, L"%d%%", percent);
  const int index = list.FindStringExact(-1, text);
  if (index >= 0) list.SetCurSel(index);  // an unknown percent keeps the selection
}

void DialogPreview::ShowInputVideo(bool on, bool relayout) {
  show_input_ = on;
  if (relayout) LayoutPanes();
}

void DialogPreview::ShowOutputVideo(bool on, bool relayout) {
  show_output_ = on;
  if (relayout) LayoutPanes();
}

void DialogPreview::ShowAudioMeters(bool on, bool relayout) {
  show_audio_ = on;
  if (relayout) LayoutPanes();
}

void DialogPreview::EnableCropEditing(bool on) {
  input_.SetCropEditing(on);
  LayoutPanes();
}

// Gives 0 when the list has no window or nothing is selected; callers that scale by the zoom have
// to expect that.
int DialogPreview::ZoomOf(const CComboBox& list) {
  if (!list.GetSafeHwnd()) return 0;
  const int index = list.GetCurSel();
  if (index < 0) return 0;
  CString text;
  list.GetLBText(index, text);
  return ZoomPercentOf(text);
}

int DialogPreview::GetInputZoom() const { return ZoomOf(input_zoom_); }
int DialogPreview::GetOutputZoom() const { return ZoomOf(output_zoom_); }

bool DialogPreview::IsMuteChecked() const { return mute_.GetSafeHwnd() && mute_.GetCheck() == BST_CHECKED; }

// Unmutes through the controller and then clears the check. SetCheck sends no click, so
// OnBnClickedMute does not run a second time.
int DialogPreview::ResetMute() {
  controller_.MuteAudioInput(false, false);
  if (mute_.GetSafeHwnd()) mute_.SetCheck(BST_UNCHECKED);
  return 0;
}

// Recomputes the whole panel from the stored flags and the controller's state, and returns what
// SetupPreviewRenderers returned. Returns 0 without touching anything while the panel or the input
// pane has no window, so flags may be set before the dialog exists.
int DialogPreview::LayoutPanes() {
  if (!GetSafeHwnd() || !input_.GetSafeHwnd()) return 0;
  CRect window;
  GetWindowRect(&window);
  PreviewLayoutInput in;
  in.panel = window.Size();
  in.input = FrameOr320x240(controller_.video_size());
  in.output = FrameOr320x240(controller_.output_video_size());
  in.input_zoom = GetInputZoom();
  in.output_zoom = GetOutputZoom();
  in.show_input = show_input_;
  in.show_output = show_output_;
  in.show_audio = show_audio_;
  in.audio_channels = controller_.audio_channels();
  in.dv_audio = is_dv_source(controller_.audio_device_name());
  // The scroll state of the previous layout is an input to this one; the new state is kept below
  // for the next call.
  in.scroll_shown = scroll_shown_;
  in.scroll_pos = scroll_.pos();
  const PreviewLayout l = ComputePreviewLayout(in);
  if (l.scroll_shown) scroll_.SetScrollRange(l.scroll_max, l.scroll_page, l.scroll_pos);
  scroll_shown_ = l.scroll_shown;

  Place(input_, l.input_pane, show_input_);
  PlaceAt(input_label_, l.input_label, show_input_);
  PlaceAt(input_zoom_, l.input_zoom, show_input_);
  Place(output_pane_, l.output_pane, show_output_);
  PlaceAt(output_label_, l.output_label, show_output_);
  PlaceAt(output_zoom_, l.output_zoom, show_output_);
  Place(left_meter_, l.left_meter, show_audio_);
  Place(right_meter_, l.right_meter, show_audio_);
  PlaceAt(mute_, l.mute, show_audio_ && l.mute_shown);

  // Cleared just before the renderers are set up, so that afterwards the bits tell only of
  // failures since this point. The panes are already in place, which matters because a renderer's
  // window is sized from its pane's client area.
  unplaced_ = 0;
  const int result = controller_.SetupPreviewRenderers();
  Place(scroll_, CRect(0, window.Height() - PreviewScrollBar::kHeight, window.Width(), window.Height()), scroll_shown_);
  Invalidate();
  // An optional callback, called once the panes, renderers and scroll bar have been placed.
  if (laid_out_) laid_out_();
  return result;
}

// Posted rather than called, so the layout runs from the message loop after the caller has
// returned.
void DialogPreview::UpdateLayout() { PostMessage(kLayoutRequest); }

void DialogPreview::LayoutFromStart() { PostMessage(kLayoutRequest, 1); }

LRESULT DialogPreview::OnLayoutRequest(WPARAM from_start, LPARAM) {
  // Must come before the layout, which reads the scroll position.
  if (from_start && scroll_.GetSafeHwnd()) scroll_.SetPos(0);
  const int placed = LayoutPanes();
  if (!from_start) return 0;
  // Said once, before the run: the previews that cannot be shown have left the graph, which
  // runs without them; a renderer whose window could not be put into its pane stays in the
  // graph and shows nothing there. The report names the video, the audio or both.
  const bool video = placed == -118 || placed == -120 || (unplaced_ & kVideoPreviews);
  const bool audio = placed == -119 || placed == -120 || (unplaced_ & kAudioPreviews);
  // Joins two sources of failure, the returned code and the unplaced_ bits. If the layout returns
  // -118 for the video and a meter window could not be placed, both flags are true and -120 is
  // reported. With neither flag set the returned code passes through, and is reported if negative.
  const int report = video && audio ? -120 : video ? -118 : audio ? -119 : placed;
  if (report < 0) controller_.ReportError(report);
  return 0;
}

// The light update during a crop drag: it moves and sizes the output pane alone, with no renderer
// setup and no change to the other controls.
void DialogPreview::ResizeOutputPane() {
  if (!output_pane_.GetSafeHwnd()) return;
  CSize size;
  // With resizing off, the output takes the size of the crop, so the pane follows the margins
  // being dragged. Otherwise the crop does not set the size and the controller's output size
  // counts.
  if (input_.IsCropEditing() && !controller_.resize_enabled()) {
    int w = 0, h = 0;
    input_.GetCroppedSize(w, h);
    size = CSize(w, h);
  } else {
    size = FrameOr320x240(controller_.output_video_size());
  }
  const int zoom = GetOutputZoom();
  // The extra 4 pixels are the 2-pixel inset on each side of the renderer's window: 640 x 480 at
  // 50% needs a pane of 324 x 244.
  const int w = size.cx * zoom / 100 + 4, h = size.cy * zoom / 100 + 4;
  CRect window, pane;
  GetWindowRect(&window);
  output_pane_.GetWindowRect(&pane);
  ScreenToClient(&pane);
  // Keeps the left edge and centres the pane vertically, but not above y = 24. In a panel 400 high
  // a pane of 244 starts at 78; one of 380 would start at 10 and is held at 24.
  output_pane_.SetWindowPos(nullptr, pane.left, std::max(24, (window.Height() - h) / 2), w, h,
                            SWP_NOZORDER | SWP_NOACTIVATE);
}

void DialogPreview::OnHScroll(UINT code, UINT pos, CScrollBar*) {
  // The end of scrolling carries no new position; the earlier codes have already moved the panes.
  if (code == SB_ENDSCROLL) return;
  scroll_.SetPos(NextScrollPosition(code, static_cast<int>(pos), scroll_.pos(), 0, scroll_.range_max()));
  LayoutPanes();
}

void DialogPreview::OnSize(UINT, int, int) {
  if (controller_.m_pPreviewHost == this) LayoutPanes();
}

void DialogPreview::OnZoomChanged() { LayoutPanes(); }

void DialogPreview::OnBnClickedMute() {
  const bool checked = mute_.GetCheck() == BST_CHECKED;
  // The check already shows the state the user asked for. If the controller cannot apply it, the
  // check is turned back so that the button shows the state from before the click.
  if (FAILED(controller_.MuteAudioInput(checked, true))) mute_.SetCheck(checked ? BST_UNCHECKED : BST_CHECKED);
}

namespace {
// A renderer's window into a pane: the first failing call's result, else S_OK.
HRESULT PlaceRendererWindow(IBaseFilter* renderer, CWnd& pane, int inset, CWnd& drain) {
  // A missing renderer or pane counts as a failure, so Embed marks it like any other.
  if (!renderer || !pane.GetSafeHwnd()) return E_POINTER;
  ComPtr<IVideoWindow> window;
  HRESULT hr = renderer->QueryInterface(IID_IVideoWindow, window.put_void());
  if (FAILED(hr)) return hr;
  CRect r;
  pane.GetClientRect(&r);
  // The owner is set before the style and position, because a child window's position is measured
  // in its parent's client area.
  if (FAILED(hr = window->put_Owner(reinterpret_cast<OAHWND>(pane.GetSafeHwnd())))) return hr;
  if (FAILED(hr = window->put_WindowStyle(static_cast<LONG>(WS_CHILD)))) return hr;
  // A pane 324 wide with an inset of 2 gives a window 320 wide; a pane smaller than its insets
  // gives 0, not a negative size.
  if (FAILED(hr = window->SetWindowPosition(inset, inset, std::max(0, static_cast<int>(r.Width()) - 2 * inset),
                                            std::max(0, static_cast<int>(r.Height()) - 2 * inset))))
    return hr;
  // The renderer's window covers the pane, so mouse and keyboard messages would stop there; the
  // drain window receives them instead.
  if (FAILED(hr = window->put_MessageDrain(reinterpret_cast<OAHWND>(drain.GetSafeHwnd())))) return hr;
  return window->put_WindowState(SW_SHOW);
}
}  // namespace

// Remembers a failure by kind as well as returning it, so that OnLayoutRequest can report it after
// the layout.
HRESULT DialogPreview::Embed(IBaseFilter* renderer, CWnd& pane, int inset, CWnd& drain, int kind) {
  const HRESULT hr = PlaceRendererWindow(renderer, pane, inset, drain);
  if (FAILED(hr)) unplaced_ |= kind;
  return hr;
}

HRESULT DialogPreview::render_input(IBaseFilter* renderer) {
  // The input pane is its own drain, which is how presses and moves over the video reach the crop
  // handlers.
  return Embed(renderer, input_, 2, input_, kVideoPreviews);
}
HRESULT DialogPreview::render_output(IBaseFilter* renderer) {
  return Embed(renderer, output_pane_, 2, *this, kVideoPreviews);
}
HRESULT DialogPreview::render_audio_left(IBaseFilter* renderer) {
  // Both meters use the same bit, so one failing is enough to count the audio as not shown.
  return Embed(renderer, left_meter_, 0, *this, kAudioPreviews);
}
HRESULT DialogPreview::render_audio_right(IBaseFilter* renderer) {
  return Embed(renderer, right_meter_, 0, *this, kAudioPreviews);
}

HRESULT DialogPreview::DrawCropOverlay(IVMRMixerBitmap* mixer, int width, int height, bool crop_on,
                                       const vtl::engine::CropValues& m) {
  // The margins in m are taken as pixels of a width by height picture and are not scaled here, so
  // the caller has to pass matching units.
  if (!mixer || width <= 0 || height <= 0) return E_INVALIDARG;
  CDC dc;
  if (!dc.CreateCompatibleDC(nullptr)) return E_FAIL;
  CBitmap bitmap;
  if (!bitmap.CreateCompatibleBitmap(&dc, width, height)) return E_OUTOFMEMORY;
  CBitmap* old_bitmap = dc.SelectObject(&bitmap);
  const CRect whole(0, 0, width, height);
  CBrush white(RGB(0xFF, 0xFF, 0xFF));
  CBrush* old_brush = dc.SelectObject(&white);
  // White is the colour key: it leaves the video as it is. Crop off: only the border shows.
  if (!crop_on) {
    dc.Rectangle(&whole);
  } else {
    dc.FillSolidRect(&whole, RGB(0, 0, 0));
    // With a width of 640 and margins of 16 on both sides, the rectangle runs from 16 to 624 and
    // its middle handles sit at x = 320.
    const CRect crop(m.left, m.top, width - m.right, height - m.bottom);
    dc.Rectangle(&crop);
    CBrush light(RGB(0xFE, 0xFE, 0xFE)), handle(static_cast<COLORREF>(0x808000));
    dc.FrameRect(&crop, &light);
    const int mid_x = (crop.left + crop.right) / 2, mid_y = (crop.top + crop.bottom) / 2;
    const auto frame = [&](int x, int y, CBrush& b) {
      // A 10-pixel square centred on the point, so at the picture's edge half of it falls outside
      // the bitmap.
      const CRect r(x - 5, y - 5, x + 5, y + 5);
      dc.FrameRect(&r, &b);
    };
    for (const CPoint p : {CPoint(crop.left, crop.top), CPoint(crop.right, crop.top), CPoint(crop.left, crop.bottom),
                           CPoint(crop.right, crop.bottom)})
      frame(p.x, p.y, light);
    for (const CPoint p :
         {CPoint(mid_x, crop.top), CPoint(crop.left, mid_y), CPoint(mid_x, crop.bottom), CPoint(crop.right, mid_y)})
      frame(p.x, p.y, handle);
  }
  dc.SelectObject(old_brush);
  VMRALPHABITMAP params{};
  params.dwFlags = VMRBITMAP_HDC | VMRBITMAP_SRCCOLORKEY;
  params.hdc = dc.GetSafeHdc();
  params.rSrc = whole;
  params.rDest = NORMALIZEDRECT{0.0f, 0.0f, 1.0f, 1.0f};
  params.fAlpha = 0.6f;
  params.clrSrcKey = RGB(0xFF, 0xFF, 0xFF);
  const HRESULT hr = mixer->SetAlphaBitmap(&params);
  // The bitmap stays selected until SetAlphaBitmap has returned, since the mixer reads the picture
  // through the device context. It is deselected before the destructors run, because GDI objects
  // must not be deleted while selected.
  dc.SelectObject(old_bitmap);
  return hr;
}

}  // namespace vtl::gui
