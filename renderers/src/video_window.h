// The window a preview renderer draws into, and what it shares with the streaming thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "afx/afxwin.h"
#include "frame_convert.h"

struct PpScaler;

namespace vtl::renderers {

// Where the video window is, whether it shows, and where its input goes.
struct VideoWindowPlacement {
  CRect position;
  bool visible = false;
  HWND drain = nullptr;
};

// The mixer bitmap as the window blends it over the picture.
struct Overlay {
  vtl::afx::Surface bitmap;  // the given part of the caller's bitmap
  NORMALIZEDRECT dest{};     // where it goes, as fractions of the picture
  float alpha = 1.0f;
  bool keyed = false;
  uint32_t key = 0;  // 0x00RRGGBB
};

// Between the streaming thread, which fills frames, and the window's thread, which shows
// them. The streaming thread never waits here for more than a swap of two buffers.
class FrameExchange {
 public:
  // Streaming thread only: the buffer to fill next.
  RawFrame& Back() { return back_; }
  // Streaming thread: hands the filled buffer to the window. A frame still waiting there is
  // dropped; without a window the new one is. The window hears of it by a posted message.
  void Publish();
  // A frame that could not be shown at all (no window, bad data).
  void CountDropped() { dropped_.fetch_add(1); }

  // Window thread: swaps the newest frame into *into; false when there is none.
  bool Take(RawFrame* into);
  void CountDrawn() { drawn_.fetch_add(1); }

  // The window frames go to (null: none); a window that goes forgets itself only if it is
  // still the one (a new owner may have a new window by then).
  void SetWindow(HWND window);
  void ForgetWindow(HWND window);
  HWND Window();

  // Where the window goes and whether it shows.
  VideoWindowPlacement Placement();
  // Changes the placement in one step (the graph's thread and the window's may both change
  // it); answers whether `change` changed anything.
  template <class Change>
  bool UpdatePlacement(Change change) {
    std::lock_guard<std::mutex> l(mu_);
    return change(placement_);
  }

  // The part of the picture shown (empty: all of it) and the mixer bitmap (null: none).
  void SetSource(const RECT& r);
  RECT Source();
  void SetOverlay(std::shared_ptr<const Overlay> overlay);
  std::shared_ptr<const Overlay> GetOverlay();

  long drawn() const { return drawn_.load(); }
  long dropped() const { return dropped_.load(); }

 private:
  std::mutex mu_;
  RawFrame back_;   // streaming thread's
  RawFrame ready_;  // under mu_
  bool ready_full_ = false;
  bool posted_ = false;
  HWND window_ = nullptr;
  RECT source_{};
  VideoWindowPlacement placement_;
  std::shared_ptr<const Overlay> overlay_;
  std::atomic<long> drawn_{0}, dropped_{0};
};

// Private messages of the video window.
constexpr UINT kFrameReadyMessage = WM_USER + 0x2F0;  // a frame waits in the exchange
constexpr UINT kApplyMessage = WM_USER + 0x2F1;       // the placement changed
constexpr UINT kRepaintMessage = WM_USER + 0x2F2;     // the source part or the bitmap changed

// Makes the video window as a child of `owner` on the calling thread (the owner's). The
// window owns itself: it goes with its owner, or with DestroyWindow / WM_CLOSE.
HWND CreateVideoWindow(std::shared_ptr<FrameExchange> exchange, HWND owner);

}  // namespace vtl::renderers
