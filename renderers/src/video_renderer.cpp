// The two preview renderers: one filter class, the mixing renderer answering the mixer's
// interfaces besides the video window's.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <thread>

#include "dshow/base.h"
#include "dshow/method_lists.h"
#include "frame_convert.h"
#include "renderers/video_renderers.h"
#include "video_window.h"
#include "win/com.h"

namespace vtl::renderers {
namespace {

using vtl::dshow::BaseFilter;
using vtl::dshow::BaseInputPin;
using vtl::dshow::BasePin;
using vtl::dshow::DeleteMediaType;
using vtl::dshow::GetInterface;

class VideoRendererFilter;

// The single input pin. It decides which types are taken, tells the filter of connections and
// format changes, and passes pictures to the frame exchange. The pin is a member of the filter it
// points to, so renderer_ stays valid as long as the pin does.
class RendererInput final : public BaseInputPin {
 public:
  RendererInput(VideoRendererFilter* renderer, const wchar_t* name);
  // Uses the same parser as CompleteConnect and OnReceive, so a type accepted here is judged alike
  // later. A null type is answered with S_FALSE.
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    VideoFormat f;
    return mt && ParseVideoFormat(*mt, &f) ? S_OK : S_FALSE;
  }
  HRESULT CompleteConnect(IPin* peer) override;
  void BreakConnect() override;
  HRESULT OnReceive(IMediaSample* sample) override;
  // Completion is reported at once, without waiting for the window to take the last picture.
  HRESULT OnEndOfStream() override {
    filter_->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter_)));
    return S_OK;
  }

 private:
  VideoRendererFilter* renderer_;
};

// Constants of the window interfaces.
constexpr LONG kRefusedStyles = WS_DISABLED | 0x00100000 /*WS_HSCROLL*/ | 0x00200000 /*WS_VSCROLL*/ |
                                0x20000000 /*WS_MINIMIZE*/ | 0x01000000 /*WS_MAXIMIZE*/;

// The filter joins three parties: the application calling its interfaces, the streaming thread in
// the pin, and the video window on its owner's thread. What the window needs (placement, source
// part, overlay, pictures) goes through exchange_; the filter itself keeps only the format and the
// window's ownership, each under its own mutex. Changes are first written to the exchange and then
// announced to the window by a message.
class VideoRendererFilter final : public BaseFilter,
                                  public IVideoWindow,
                                  public IBasicVideo,
                                  public IQualProp,
                                  public IVMRFilterConfig,
                                  public IVMRMixerBitmap {
 public:
  explicit VideoRendererFilter(bool mixing)
      : BaseFilter(mixing ? CLSID_VideoMixingRenderer : CLSID_VideoRenderer),
        mixing_(mixing),
        exchange_(std::make_shared<FrameExchange>()),
        input_(this, mixing ? L"VMR Input0" : L"Input") {}

  // TakeWindow empties the members under the lock and CloseWindow then acts on the copy. If
  // another thread made the window, it is only asked to close and can outlive this filter.
  ~VideoRendererFilter() override { CloseWindow(TakeWindow()); }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
    if (riid == IID_IBasicVideo) return GetInterface(static_cast<IBasicVideo*>(this), ppv);
    if (riid == IID_IQualProp) return GetInterface(static_cast<IQualProp*>(this), ppv);
    // The mixer's interfaces are offered by the mixing renderer alone; for the plain one these
    // requests fall through to the base class.
    if (mixing_ && riid == IID_IVMRFilterConfig) return GetInterface(static_cast<IVMRFilterConfig*>(this), ppv);
    if (mixing_ && riid == IID_IVMRMixerBitmap) return GetInterface(static_cast<IVMRMixerBitmap*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &input_ : nullptr; }

  // The window shows itself when the graph starts, unless it has no owner yet.
  HRESULT OnActive() override {
    // The lambda's answer says whether the placement changed, so a window that is already visible
    // is not sent a needless message.
    const bool shown = exchange_->UpdatePlacement([](VideoWindowPlacement& p) {
      if (p.visible) return false;
      p.visible = true;
      return true;
    });
    if (shown) PostApply();  // never wait for the window in a state change
    return S_OK;
  }

  // What the pin tells the filter.
  void Connected(const VideoFormat& f) {
    {
      // The lock covers only the format and its flag and is released before the exchange is
      // touched, so the two are never held together here.
      std::lock_guard<std::mutex> l(format_mu_);
      format_ = f;
      connected_ = true;
    }
    // Sized like the picture until the owner places it; posted: a connection holds the filter lock.
    if (exchange_->UpdatePlacement([&](VideoWindowPlacement& p) {
          // A position the owner has set, or one that is not empty, is kept; otherwise a 640 x 480
          // picture gives the rectangle (0, 0, 640, 480).
          if (position_set_ || !p.position.IsRectEmpty()) return false;
          p.position = CRect(0, 0, f.width, f.height);
          return true;
        }))
      PostApply();
    // An empty rectangle means the whole picture. A part chosen for an earlier connection might
    // not lie inside the new picture, so it is forgotten.
    exchange_->SetSource(RECT{});
  }
  void Disconnected() {
    std::lock_guard<std::mutex> l(format_mu_);
    connected_ = false;
  }
  // Copies the format and answers the connected flag under one lock, so the two belong together.
  // After a disconnection the old format is still copied out, and callers must go by the return
  // value.
  bool Format(VideoFormat* f) {
    std::lock_guard<std::mutex> l(format_mu_);
    *f = format_;
    return connected_;
  }
  // Takes over a format that changed in mid-stream; the connected flag is left as it is.
  void Adopt(const VideoFormat& f) {
    std::lock_guard<std::mutex> l(format_mu_);
    format_ = f;
  }
  FrameExchange& exchange() { return *exchange_; }

  // IDispatch (of IVideoWindow and IBasicVideo): no type information.
  VTL_IDISPATCH_WITHOUT_TYPE_INFO

  // IVideoWindow
  HRESULT put_Caption(BSTR) override { return E_NOTIMPL; }
  HRESULT get_Caption(BSTR*) override { return E_NOTIMPL; }
  HRESULT put_WindowStyle(LONG style) override {
    // One refused bit is enough to reject the whole style, and the stored one then stays
    // unchanged.
    if (style & kRefusedStyles) return E_INVALIDARG;
    std::lock_guard<std::mutex> l(window_mu_);
    style_ = style;
    return S_OK;
  }
  HRESULT get_WindowStyle(LONG* style) override {
    if (!style) return E_POINTER;
    std::lock_guard<std::mutex> l(window_mu_);
    *style = style_;
    return S_OK;
  }
  HRESULT put_WindowStyleEx(LONG) override { return E_NOTIMPL; }
  HRESULT get_WindowStyleEx(LONG*) override { return E_NOTIMPL; }
  HRESULT put_AutoShow(LONG) override { return E_NOTIMPL; }
  HRESULT get_AutoShow(LONG*) override { return E_NOTIMPL; }
  // Any state other than SW_HIDE counts as shown, so get_WindowState answers SW_SHOW even if
  // another showing state was given.
  HRESULT put_WindowState(LONG state) override { return put_Visible(state == SW_HIDE ? OAFALSE : OATRUE); }
  HRESULT get_WindowState(LONG* state) override {
    if (!state) return E_POINTER;
    *state = exchange_->Placement().visible ? SW_SHOW : SW_HIDE;
    return S_OK;
  }
  HRESULT put_BackgroundPalette(LONG) override { return E_NOTIMPL; }
  HRESULT get_BackgroundPalette(LONG*) override { return E_NOTIMPL; }
  // The placement is changed first and the window told afterwards, because the message carries no
  // values: its parameters are both zero.
  HRESULT put_Visible(LONG visible) override {
    exchange_->UpdatePlacement([&](VideoWindowPlacement& p) {
      p.visible = visible != OAFALSE;
      return true;
    });
    SendApply();
    return S_OK;
  }
  HRESULT get_Visible(LONG* visible) override {
    if (!visible) return E_POINTER;
    *visible = exchange_->Placement().visible ? OATRUE : OAFALSE;
    return S_OK;
  }
  HRESULT put_Left(LONG) override { return E_NOTIMPL; }
  HRESULT get_Left(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Width(LONG) override { return E_NOTIMPL; }
  HRESULT get_Width(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Top(LONG) override { return E_NOTIMPL; }
  HRESULT get_Top(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Height(LONG) override { return E_NOTIMPL; }
  HRESULT get_Height(LONG*) override { return E_NOTIMPL; }

  // The window is made on the calling thread, which must be the owner's.
  HRESULT put_Owner(OAHWND owner) override {
    HWND h = reinterpret_cast<HWND>(owner);
    {
      std::lock_guard<std::mutex> l(window_mu_);
      // Setting the same owner again does nothing while its window still exists. The window is
      // tested too, since a child window is destroyed along with its parent and must then be made
      // anew. Clearing an owner that is already null also ends here.
      if (h == owner_ && (!h || ::IsWindow(window_))) return S_OK;
    }
    // Tested before the old window is closed, so an invalid handle leaves the present window in
    // place.
    if (h && !::IsWindow(h)) return E_INVALIDARG;
    CloseWindow(TakeWindow());
    if (!h) return S_OK;
    // Made without window_mu_ held. If this fails, the filter is left with neither owner nor
    // window, because TakeWindow has cleared both.
    HWND w = CreateVideoWindow(exchange_, h);
    if (!w) return E_FAIL;
    std::lock_guard<std::mutex> l(window_mu_);
    owner_ = h;
    window_ = w;
    // Remembered for CloseWindow, as a window can be destroyed only by the thread that created it.
    window_thread_ = std::this_thread::get_id();
    return S_OK;
  }
  HRESULT get_Owner(OAHWND* owner) override {
    if (!owner) return E_POINTER;
    std::lock_guard<std::mutex> l(window_mu_);
    *owner = reinterpret_cast<OAHWND>(owner_);
    return S_OK;
  }
  HRESULT put_MessageDrain(OAHWND drain) override {
    exchange_->UpdatePlacement([&](VideoWindowPlacement& p) {
      p.drain = reinterpret_cast<HWND>(drain);
      return true;
    });
    SendApply();
    return S_OK;
  }
  HRESULT get_MessageDrain(OAHWND* drain) override {
    if (!drain) return E_POINTER;
    *drain = reinterpret_cast<OAHWND>(exchange_->Placement().drain);
    return S_OK;
  }
  HRESULT get_BorderColor(LONG*) override { return E_NOTIMPL; }
  HRESULT put_BorderColor(LONG) override { return E_NOTIMPL; }
  HRESULT get_FullScreenMode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_FullScreenMode(LONG) override { return E_NOTIMPL; }
  HRESULT SetWindowForeground(LONG) override { return E_NOTIMPL; }
  HRESULT NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override {
    // Zero sizes are allowed. The position is stored as edges: left 10, top 20, width 320, height
    // 240 become (10, 20, 330, 260), and GetWindowPosition turns them back into sizes.
    if (width < 0 || height < 0) return E_INVALIDARG;
    exchange_->UpdatePlacement([&](VideoWindowPlacement& p) {
      p.position = CRect(left, top, left + width, top + height);
      return true;
    });
    // From now on a new connection leaves the position alone, even if the owner chose an empty
    // one.
    position_set_ = true;
    SendApply();
    return S_OK;
  }
  HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    if (!left || !top || !width || !height) return E_POINTER;
    const CRect r = exchange_->Placement().position;
    *left = r.left, *top = r.top, *width = r.Width(), *height = r.Height();
    return S_OK;
  }
  HRESULT GetMinIdealImageSize(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetMaxIdealImageSize(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetRestorePosition(LONG*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT HideCursor(LONG) override { return E_NOTIMPL; }
  HRESULT IsCursorHidden(LONG*) override { return E_NOTIMPL; }

  // IBasicVideo: the source part, checked against the connected picture.
  HRESULT get_AvgTimePerFrame(REFTIME*) override { return E_NOTIMPL; }
  HRESULT get_BitRate(LONG*) override { return E_NOTIMPL; }
  HRESULT get_BitErrorRate(LONG*) override { return E_NOTIMPL; }
  HRESULT get_VideoWidth(LONG* width) override {
    // GetVideoSize refuses null pointers, so the side that is not wanted goes to a local; a null
    // width still gives E_POINTER.
    LONG h;
    return GetVideoSize(width, &h);
  }
  HRESULT get_VideoHeight(LONG* height) override {
    LONG w;
    return GetVideoSize(&w, height);
  }
  HRESULT put_SourceLeft(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceLeft(LONG*) override { return E_NOTIMPL; }
  HRESULT put_SourceWidth(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceWidth(LONG*) override { return E_NOTIMPL; }
  HRESULT put_SourceTop(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceTop(LONG*) override { return E_NOTIMPL; }
  HRESULT put_SourceHeight(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceHeight(LONG*) override { return E_NOTIMPL; }
  HRESULT put_DestinationLeft(LONG) override { return E_NOTIMPL; }
  HRESULT get_DestinationLeft(LONG*) override { return E_NOTIMPL; }
  HRESULT put_DestinationWidth(LONG) override { return E_NOTIMPL; }
  HRESULT get_DestinationWidth(LONG*) override { return E_NOTIMPL; }
  HRESULT put_DestinationTop(LONG) override { return E_NOTIMPL; }
  HRESULT get_DestinationTop(LONG*) override { return E_NOTIMPL; }
  HRESULT put_DestinationHeight(LONG) override { return E_NOTIMPL; }
  HRESULT get_DestinationHeight(LONG*) override { return E_NOTIMPL; }
  HRESULT SetSourcePosition(LONG left, LONG top, LONG width, LONG height) override {
    VideoFormat f;
    if (!Format(&f)) return VFW_E_NOT_CONNECTED;
    // Compared by subtraction, since left + width could overflow for large arguments. In a picture
    // 640 wide, a part of width 240 may start at 400 (400 > 640 - 240 is false) but not at 401.
    if (left < 0 || top < 0 || width <= 0 || height <= 0 || left > f.width - width || top > f.height - height)
      return E_INVALIDARG;
    exchange_->SetSource(RECT{left, top, left + width, top + height});
    Repaint();
    return S_OK;
  }
  HRESULT GetSourcePosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    if (!left || !top || !width || !height) return E_POINTER;
    VideoFormat f;
    if (!Format(&f)) return VFW_E_NOT_CONNECTED;
    CRect r(exchange_->Source());
    // The empty rectangle that stands for the whole picture is reported as the picture's real
    // size.
    if (r.IsRectEmpty()) r = CRect(0, 0, f.width, f.height);
    *left = r.left, *top = r.top, *width = r.Width(), *height = r.Height();
    return S_OK;
  }
  HRESULT SetDefaultSourcePosition() override {
    VideoFormat f;
    if (!Format(&f)) return VFW_E_NOT_CONNECTED;
    exchange_->SetSource(RECT{});
    Repaint();
    return S_OK;
  }
  HRESULT SetDestinationPosition(LONG, LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT GetDestinationPosition(LONG*, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT SetDefaultDestinationPosition() override { return E_NOTIMPL; }
  HRESULT GetVideoSize(LONG* width, LONG* height) override {
    if (!width || !height) return E_POINTER;
    VideoFormat f;
    if (!Format(&f)) return VFW_E_NOT_CONNECTED;
    *width = f.width, *height = f.height;
    return S_OK;
  }
  HRESULT GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetCurrentImage(LONG*, LONG*) override { return E_NOTIMPL; }
  // Both answers are success codes, so a caller has to compare with S_OK; SUCCEEDED would be true
  // either way.
  HRESULT IsUsingDefaultSource() override { return RECT_EMPTY(exchange_->Source()) ? S_OK : S_FALSE; }
  HRESULT IsUsingDefaultDestination() override { return S_OK; }

  // IQualProp
  HRESULT get_FramesDroppedInRenderer(int* frames) override {
    if (!frames) return E_POINTER;
    *frames = static_cast<int>(exchange_->dropped());
    return S_OK;
  }
  HRESULT get_FramesDrawn(int* frames) override {
    if (!frames) return E_POINTER;
    *frames = static_cast<int>(exchange_->drawn());
    return S_OK;
  }
  HRESULT get_AvgFrameRate(int*) override { return E_NOTIMPL; }
  HRESULT get_Jitter(int*) override { return E_NOTIMPL; }
  HRESULT get_AvgSyncOffset(int*) override { return E_NOTIMPL; }
  HRESULT get_DevSyncOffset(int*) override { return E_NOTIMPL; }

  // IVMRFilterConfig: one input stream, shown in the renderer's own window.
  HRESULT SetImageCompositor(IVMRImageCompositor*) override { return E_NOTIMPL; }
  HRESULT SetNumberOfStreams(DWORD streams) override {
    if (streams == 0) return E_INVALIDARG;
    if (streams > 1) return E_NOTIMPL;  // one input pin only
    // Only 1 gets this far, so GetNumberOfStreams answers 0 until the count has been set and 1
    // afterwards.
    streams_ = streams;
    return S_OK;
  }
  HRESULT GetNumberOfStreams(DWORD* streams) override {
    if (!streams) return E_POINTER;
    *streams = streams_;
    return S_OK;
  }
  HRESULT SetRenderingPrefs(DWORD) override { return E_NOTIMPL; }
  HRESULT GetRenderingPrefs(DWORD*) override { return E_NOTIMPL; }
  HRESULT SetRenderingMode(DWORD) override { return E_NOTIMPL; }
  HRESULT GetRenderingMode(DWORD*) override { return E_NOTIMPL; }

  // IVMRMixerBitmap: the bitmap is copied from the context now; the caller may free it.
  HRESULT SetAlphaBitmap(const VMRALPHABITMAP* params) override;
  HRESULT UpdateAlphaBitmapParameters(VMRALPHABITMAP*) override { return E_NOTIMPL; }
  HRESULT GetAlphaBitmapParameters(VMRALPHABITMAP* params) override {
    if (!params) return E_POINTER;
    *params = VMRALPHABITMAP{};
    // SetAlphaBitmap writes the parameters under this lock. Whether a bitmap is shown is decided
    // by the overlay in the exchange, not by the stored parameters, which stay behind after a
    // disable.
    std::lock_guard<std::mutex> l(window_mu_);
    if (!exchange_->GetOverlay()) {
      params->dwFlags = VMRBITMAP_DISABLE;
      return S_OK;
    }
    *params = bitmap_params_;
    // The pixels were copied when the bitmap was set and the context belongs to the caller, who
    // may have freed it since, so its handle is not given back.
    params->hdc = nullptr;
    return S_OK;
  }

 private:
  // Rectangles with reversed edges count as empty as well.
  static bool RECT_EMPTY(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

  // A window with the thread that made it, copied out of the members so that it can be closed
  // without holding window_mu_.
  struct OwnedWindow {
    HWND window = nullptr;
    std::thread::id thread;
  };
  // Hands over the window at most once: a second call finds null, and CloseWindow then does
  // nothing.
  OwnedWindow TakeWindow() {
    std::lock_guard<std::mutex> l(window_mu_);
    OwnedWindow w{window_, window_thread_};
    window_ = nullptr;
    owner_ = nullptr;
    return w;
  }
  // On the window's thread the window goes now; from another thread it is asked to close,
  // so that no thread ever waits here for the window's.
  void CloseWindow(const OwnedWindow& w) {
    if (!w.window) return;
    // The exchange forgets the window before it goes, so messages are no longer addressed to it
    // and OnReceive counts later samples as dropped.
    exchange_->SetWindow(nullptr);
    if (w.thread == std::this_thread::get_id())
      ::DestroyWindow(w.window);
    else
      ::PostMessage(w.window, WM_CLOSE, 0, 0);
  }
  // The window takes a new placement now (a send: from another thread this waits for the
  // window's thread, as the platform's window calls do).
  void SendApply() {
    // Without a window nothing is sent, but the placement stays recorded in the exchange.
    if (HWND w = exchange_->Window()) ::SendMessage(w, kApplyMessage, 0, 0);
  }
  void PostApply() {
    if (HWND w = exchange_->Window()) ::PostMessage(w, kApplyMessage, 0, 0);
  }
  // Posted, so a caller changing the source part or the overlay does not wait for the drawing.
  void Repaint() {
    if (HWND w = exchange_->Window()) ::PostMessage(w, kRepaintMessage, 0, 0);
  }

  const bool mixing_;
  // Shared with the video window, which is given it in CreateVideoWindow and may still exist when
  // the filter is gone.
  std::shared_ptr<FrameExchange> exchange_;
  RendererInput input_;
  // Guards format_ and connected_, which the streaming thread reads and changes while the
  // application asks for sizes.
  std::mutex format_mu_;
  VideoFormat format_;
  bool connected_ = false;
  // Guards owner_, window_, window_thread_, style_ and bitmap_params_. It is not held while a
  // window is created, destroyed or sent a message.
  std::mutex window_mu_;
  HWND owner_ = nullptr;
  HWND window_ = nullptr;
  std::thread::id window_thread_;
  LONG style_ = WS_CHILD | WS_CLIPSIBLINGS;
  // Atomic because Connected reads it without taking window_mu_.
  std::atomic<bool> position_set_{false};
  DWORD streams_ = 0;
  // The parameters of the last bitmap set; they mean something only while the exchange holds an
  // overlay.
  VMRALPHABITMAP bitmap_params_{};
};

RendererInput::RendererInput(VideoRendererFilter* renderer, const wchar_t* name)
    : BaseInputPin(renderer, name), renderer_(renderer) {}

HRESULT RendererInput::CompleteConnect(IPin* peer) {
  VideoFormat f;
  // The agreed type is parsed once more to obtain the format itself, as CheckMediaType throws its
  // result away.
  if (!ParseVideoFormat(mt_, &f)) return VFW_E_TYPE_NOT_ACCEPTED;
  renderer_->Connected(f);
  return BaseInputPin::CompleteConnect(peer);
}

void RendererInput::BreakConnect() {
  renderer_->Disconnected();
  BaseInputPin::BreakConnect();
}

// A sample is copied and handed to the window without waiting for it; the window converts
// the pictures it takes, so a dropped one costs a copy only. A sample that cannot be shown (no
// window, a type or a size the renderer does not take) is dropped and counted; the stream goes
// on, since a preview must never stop the capture it watches.
HRESULT RendererInput::OnReceive(IMediaSample* sample) {
  FrameExchange& exchange = renderer_->exchange();
  AM_MEDIA_TYPE* changed = nullptr;
  // A sample carries a type only when the format changes from here on. The type is allocated for
  // the caller, so it is freed right after parsing, before either outcome is handled.
  if (sample->GetMediaType(&changed) == S_OK && changed) {
    VideoFormat f;
    const bool ok = ParseVideoFormat(*changed, &f);
    DeleteMediaType(changed);
    if (!ok) {
      exchange.CountDropped();
      return S_OK;
    }
    // Stored in the filter, since the samples that follow carry no type and must be read with this
    // format.
    renderer_->Adopt(f);
  }
  VideoFormat f;
  BYTE* data = nullptr;
  // The order matters: without a window nothing is copied, and data is filled by GetPointer before
  // CopyFrame reads it. A negative length is raised to 0, as it would otherwise become a huge
  // size_t and pass the size check; with 0, CopyFrame refuses the picture.
  if (!exchange.Window() || !renderer_->Format(&f) || FAILED(sample->GetPointer(&data)) ||
      !CopyFrame(f, data, static_cast<size_t>(std::max<LONG>(0, sample->GetActualDataLength())), &exchange.Back())) {
    exchange.CountDropped();
    return S_OK;
  }
  // Reached only after a complete copy into Back(), so a partly filled picture is never handed
  // over.
  exchange.Publish();
  return S_OK;
}

// Builds a complete new overlay before giving it to the exchange, so any refusal on the way leaves
// the bitmap shown so far untouched.
HRESULT VideoRendererFilter::SetAlphaBitmap(const VMRALPHABITMAP* p) {
  if (!p) return E_POINTER;
  // Checked first, because a caller switching the bitmap off need not fill in the other fields.
  if (p->dwFlags & VMRBITMAP_DISABLE) {
    exchange_->SetOverlay(nullptr);
    Repaint();
    return S_OK;
  }
  // Only a device context can be given on this platform: there are no drawing surfaces.
  if (!(p->dwFlags & VMRBITMAP_HDC) || !p->hdc || (p->dwFlags & VMRBITMAP_ENTIREDDS)) return E_INVALIDARG;
  // Written as a negated range so that a NaN, for which every comparison is false, is refused too.
  if (!(p->fAlpha >= 0.0f && p->fAlpha <= 1.0f)) return E_INVALIDARG;
  const NORMALIZEDRECT& d = p->rDest;
  if (!std::isfinite(d.left) || !std::isfinite(d.top) || !std::isfinite(d.right) || !std::isfinite(d.bottom) ||
      !(d.right > d.left && d.bottom > d.top))
    return E_INVALIDARG;
  const CRect src(p->rSrc);
  if (src.IsRectEmpty() || src.left < 0 || src.top < 0) return E_INVALIDARG;
  CDC* dc = CDC::FromHandle(p->hdc);
  // The part must lie inside the bitmap: its far corner tells, before any memory is taken.
  if (!dc || dc->GetPixel(src.right - 1, src.bottom - 1) == CLR_INVALID) return E_INVALIDARG;
  auto overlay = std::make_shared<Overlay>();
  // Only the source part is kept: for (10, 10, 74, 42) the bitmap is 64 x 32 and its pixel (0, 0)
  // comes from (10, 10) of the context.
  overlay->bitmap.Resize(src.Width(), src.Height());
  for (int y = 0; y < src.Height(); ++y)
    for (int x = 0; x < src.Width(); ++x) {
      const COLORREF c = dc->GetPixel(src.left + x, src.top + y);
      if (c == CLR_INVALID) return E_INVALIDARG;  // the part lies outside the bitmap
      overlay->bitmap.Row(y)[x] = vtl::afx::PixelOf(c);
    }
  overlay->dest = p->rDest;
  overlay->alpha = p->fAlpha;
  overlay->keyed = (p->dwFlags & VMRBITMAP_SRCCOLORKEY) != 0;
  // The key goes through the same conversion as the pixels, so that the two can be compared
  // directly.
  overlay->key = vtl::afx::PixelOf(p->clrSrcKey);
  {
    // Stored before the overlay is set, so that whoever finds this overlay in the exchange also
    // finds its parameters.
    std::lock_guard<std::mutex> l(window_mu_);
    bitmap_params_ = *p;
  }
  // Each call hands over a fresh object instead of changing the previous one, which the window may
  // be drawing at that moment.
  exchange_->SetOverlay(std::move(overlay));
  Repaint();
  return S_OK;
}

// Creates the filter and asks it for the wanted interface. The Release gives up the creating
// reference: after a successful QueryInterface the caller's reference keeps the filter alive, and
// after a failed one the filter is deleted here while ppv stays null.
HRESULT CreateRenderer(bool mixing, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* filter = new (std::nothrow) VideoRendererFilter(mixing);
  if (!filter) return E_OUTOFMEMORY;
  const HRESULT hr = filter->QueryInterface(riid, ppv);
  filter->Release();
  return hr;
}

}  // namespace

HRESULT CreateVideoRenderer(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateRenderer(false, outer, riid, ppv);
}

HRESULT CreateVideoMixingRenderer(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateRenderer(true, outer, riid, ppv);
}

namespace {
// These objects register the two classes from their constructors, before main runs in a program
// that links this code statically.
const CoClassRegistration kVideoRenderer(CLSID_VideoRenderer, &CreateVideoRenderer);
const CoClassRegistration kVideoMixingRenderer(CLSID_VideoMixingRenderer, &CreateVideoMixingRenderer);
}  // namespace

// The call itself does no registering: referring to this function makes the linker take in this
// object file, and with it the two registrations above. The number is a constant and has to follow
// them if a class is added.
int EnsureVideoRenderersRegistered() { return 2; }

}  // namespace vtl::renderers
