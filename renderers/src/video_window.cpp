#include "video_window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "filterkit/scaler.h"

namespace vtl::renderers {

// ---------------------------------------------------------------------------------------
// FrameExchange

void FrameExchange::Publish() {
  HWND post_to = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!window_) {
      dropped_.fetch_add(1);
      return;
    }
    if (ready_full_) dropped_.fetch_add(1);  // the window never took it
    std::swap(back_, ready_);
    ready_full_ = true;
    if (!posted_) {
      posted_ = true;
      post_to = window_;
    }
  }
  // A stale window refuses the post; the next frame tries again.
  if (post_to && !::PostMessage(post_to, kFrameReadyMessage, 0, 0)) {
    std::lock_guard<std::mutex> l(mu_);
    posted_ = false;
  }
}

bool FrameExchange::Take(RawFrame* into) {
  std::lock_guard<std::mutex> l(mu_);
  posted_ = false;
  if (!ready_full_) return false;
  std::swap(ready_, *into);
  ready_full_ = false;
  return true;
}

void FrameExchange::SetWindow(HWND window) {
  std::lock_guard<std::mutex> l(mu_);
  window_ = window;
  posted_ = false;
}

void FrameExchange::ForgetWindow(HWND window) {
  std::lock_guard<std::mutex> l(mu_);
  if (window_ != window) return;
  window_ = nullptr;
  posted_ = false;
}

HWND FrameExchange::Window() {
  std::lock_guard<std::mutex> l(mu_);
  return window_;
}

VideoWindowPlacement FrameExchange::Placement() {
  std::lock_guard<std::mutex> l(mu_);
  return placement_;
}

void FrameExchange::SetSource(const RECT& r) {
  std::lock_guard<std::mutex> l(mu_);
  source_ = r;
}

RECT FrameExchange::Source() {
  std::lock_guard<std::mutex> l(mu_);
  return source_;
}

void FrameExchange::SetOverlay(std::shared_ptr<const Overlay> overlay) {
  std::lock_guard<std::mutex> l(mu_);
  overlay_ = std::move(overlay);
}

std::shared_ptr<const Overlay> FrameExchange::GetOverlay() {
  std::lock_guard<std::mutex> l(mu_);
  return overlay_;
}

// ---------------------------------------------------------------------------------------
// The window

namespace {

bool IsInput(UINT m) {
  return (m >= WM_MOUSEMOVE && m <= WM_MOUSEWHEEL) || m == WM_KEYDOWN || m == WM_KEYUP || m == WM_CHAR;
}

// Blends the bitmap over the canvas: nearest bitmap pixel for each canvas pixel of the
// destination, the key colour left out.
void BlendOverlay(const Overlay& o, vtl::afx::Surface* canvas) {
  if (o.bitmap.width <= 0 || o.bitmap.height <= 0) return;
  const int x0 = static_cast<int>(std::lround(o.dest.left * canvas->width));
  const int x1 = static_cast<int>(std::lround(o.dest.right * canvas->width));
  const int y0 = static_cast<int>(std::lround(o.dest.top * canvas->height));
  const int y1 = static_cast<int>(std::lround(o.dest.bottom * canvas->height));
  if (x1 <= x0 || y1 <= y0) return;
  const uint32_t a = static_cast<uint32_t>(std::lround(std::clamp(o.alpha, 0.0f, 1.0f) * 255.0f));
  for (int y = std::max(y0, 0); y < std::min(y1, canvas->height); ++y) {
    const int by = static_cast<int>(static_cast<int64_t>(y - y0) * o.bitmap.height / (y1 - y0));
    const uint32_t* brow = o.bitmap.pixels.data() + static_cast<size_t>(by) * static_cast<size_t>(o.bitmap.width);
    uint32_t* row = canvas->Row(y);
    for (int x = std::max(x0, 0); x < std::min(x1, canvas->width); ++x) {
      const uint32_t b = brow[static_cast<int64_t>(x - x0) * o.bitmap.width / (x1 - x0)];
      if (o.keyed && b == o.key) continue;
      uint32_t& d = row[x];
      auto mix = [&](int shift) {
        const uint32_t s = (b >> shift) & 0xFF, t = (d >> shift) & 0xFF;
        return ((s * a + t * (255u - a) + 127u) / 255u) << shift;
      };
      d = mix(16) | mix(8) | mix(0);
    }
  }
}

class VideoWindow final : public CWnd {
 public:
  explicit VideoWindow(std::shared_ptr<FrameExchange> exchange) : exchange_(std::move(exchange)) {}
  ~VideoWindow() override { pp_scaler_destroy(&scaler_); }

  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override {
    switch (message) {
      case kFrameReadyMessage:
        if (exchange_->Take(&taken_)) {
          // Converted only when painted: a frame that a newer one replaces first costs nothing.
          if (taken_.data.size() < taken_.format.image_size) {
            has_picture_ = false;
            exchange_->CountDropped();
            return 0;
          }
          // The frame taken before this one never reached the screen.
          if (unpainted_) exchange_->CountDropped();
          unpainted_ = true;
          has_picture_ = true;
          stale_ = true;
          Invalidate(FALSE);
        }
        return 0;
      case kRepaintMessage:
        stale_ = true;
        Invalidate(FALSE);
        return 0;
      case kApplyMessage: Apply(); return 0;
      case WM_ERASEBKGND: return TRUE;  // every pixel is painted
      case WM_PAINT: Paint(); return 0;
      case WM_DESTROY: exchange_->ForgetWindow(m_hWnd); return CWnd::WindowProc(message, wparam, lparam);
      default: break;
    }
    if (IsInput(message) && drain_ && ::IsWindow(drain_)) {
      ::PostMessage(drain_, message, wparam, lparam);
      return 0;
    }
    return CWnd::WindowProc(message, wparam, lparam);
  }

  void Apply() {
    const VideoWindowPlacement p = exchange_->Placement();
    drain_ = p.drain;
    CRect now;
    GetWindowRect(&now);
    GetParent()->ScreenToClient(&now);
    if (!(now == p.position)) MoveWindow(&p.position);
    if (static_cast<bool>(IsWindowVisible()) != p.visible) ShowWindow(p.visible ? SW_SHOW : SW_HIDE);
  }

 protected:
  void PostNcDestroy() override { delete this; }

 private:
  void Paint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    if (client.IsRectEmpty()) return;
    if (canvas_size_ != client.Size()) {
      canvas_.DeleteObject();
      if (!canvas_.CreateBitmap(client.Width(), client.Height(), 1, 32, nullptr)) return;
      canvas_size_ = client.Size();
      stale_ = true;
    }
    // The canvas keeps the last picture drawn: a paint without a new frame, source part or
    // bitmap (an exposure) only puts it on the screen again.
    if (stale_) {
      stale_ = false;
      vtl::afx::Surface* canvas = canvas_.surface();
      if (!has_picture_) {
        std::fill(canvas->pixels.begin(), canvas->pixels.end(), 0u);
      } else {
        Render(canvas);
        if (auto overlay = exchange_->GetOverlay()) BlendOverlay(*overlay, canvas);
      }
    }
    CDC memory;
    memory.CreateCompatibleDC(&dc);
    CBitmap* old = memory.SelectObject(&canvas_);
    dc.BitBlt(0, 0, client.Width(), client.Height(), &memory, 0, 0, SRCCOPY);
    memory.SelectObject(old);
    if (unpainted_) {
      unpainted_ = false;
      exchange_->CountDrawn();
    }
  }

  // The source part of the frame taken to the canvas: the whole picture at its own size is
  // converted straight into the canvas; any other part or size is converted aside, then its
  // rows copied when the sizes agree, else scaled by the kit's plane scaler on whole 32-bit
  // pixels.
  void Render(vtl::afx::Surface* canvas) {
    const VideoFormat& format = taken_.format;
    CRect src(exchange_->Source());
    const CRect whole(0, 0, format.width, format.height);
    if (src.IsRectEmpty()) src = whole;
    src.IntersectRect(src, whole);
    if (src.IsRectEmpty()) src = whole;
    const int w = canvas->width, h = canvas->height;
    if (src == whole && w == format.width && h == format.height) {
      if (!ConvertFrameInto(format, taken_.data.data(), taken_.data.size(), canvas->pixels.data(),
                            static_cast<size_t>(w)))
        std::fill(canvas->pixels.begin(), canvas->pixels.end(), 0u);
      return;
    }
    if (!ConvertFrame(format, taken_.data.data(), taken_.data.size(), &current_)) {
      std::fill(canvas->pixels.begin(), canvas->pixels.end(), 0u);
      return;
    }
    const uint32_t* origin = current_.pixels.data() + static_cast<size_t>(src.top) * current_.width + src.left;
    if (src.Width() == w && src.Height() == h) {
      for (int y = 0; y < h; ++y)
        std::memcpy(canvas->Row(y), origin + static_cast<size_t>(y) * current_.width, static_cast<size_t>(w) * 4);
      return;
    }
    const CSize from = src.Size(), to(w, h);
    if (!scaler_ || !(scaler_from_ == from) || !(scaler_to_ == to)) {
      pp_scaler_destroy(&scaler_);
      if (pp_scaler_create(&scaler_, 2, from.cx, from.cy, to.cx, to.cy, 4) != PP_OK) {
        scaler_ = nullptr;
        std::fill(canvas->pixels.begin(), canvas->pixels.end(), 0u);
        return;
      }
      scaler_from_ = from;
      scaler_to_ = to;
    }
    pp_scaler_process(scaler_, reinterpret_cast<const uint8_t*>(origin),
                      reinterpret_cast<uint8_t*>(canvas->pixels.data()), current_.width * 4, w * 4);
    for (uint32_t& p : canvas->pixels) p &= 0x00FFFFFFu;
  }

  std::shared_ptr<FrameExchange> exchange_;
  HWND drain_ = nullptr;
  RawFrame taken_;            // the last picture taken, as it came
  Frame current_;             // converted aside, when only a part of it or another size is shown
  bool has_picture_ = false;  // taken_ holds a picture to show
  bool stale_ = true;         // the canvas does not show taken_ as it is to be shown now
  bool unpainted_ = false;    // taken_ has not been on the screen yet
  CBitmap canvas_;
  CSize canvas_size_;
  PpScaler* scaler_ = nullptr;
  CSize scaler_from_, scaler_to_;
};

}  // namespace

HWND CreateVideoWindow(std::shared_ptr<FrameExchange> exchange, HWND owner) {
  CWnd* parent = CWnd::FromHandle(owner);
  if (!parent) return nullptr;
  const VideoWindowPlacement placement = exchange->Placement();
  auto* window = new VideoWindow(exchange);
  const DWORD style = WS_CHILD | WS_CLIPSIBLINGS | (placement.visible ? WS_VISIBLE : 0);
  if (!window->Create(L"VideoRenderer", L"", style, placement.position, parent, 0)) {
    delete window;
    return nullptr;
  }
  window->Apply();
  exchange->SetWindow(window->GetSafeHwnd());
  return window->GetSafeHwnd();
}

}  // namespace vtl::renderers
