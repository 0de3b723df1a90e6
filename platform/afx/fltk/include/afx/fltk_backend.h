// The window layer shown by FLTK 1.3: every top-level window of the layer is an FLTK window
// that shows the window's surface and turns FLTK's mouse and keyboard events into the layer's
// input; waits are FLTK's (Fl::wait, bounded by the next timer the core has due), and posts
// from other threads wake it with Fl::awake. Modal loops are the core's, each a nested run of
// waits.
#pragma once

#include <memory>

#include "afx/backend.h"

namespace vtl::afx {

class FltkBackend final : public Backend {
 public:
  FltkBackend();
  ~FltkBackend() override;
  bool RunsModalLoops() const override { return true; }
  bool WaitForEvents(int timeout_ms) override;
  void Wake() override;
  void WindowCreated(HWND h) override;
  void WindowDestroyed(HWND h) override;
  void WindowChanged(HWND h) override;
  void SurfacePainted(HWND h, const RECT& area) override;
  void ShowPainted() override;
  void WindowShaped(HWND h) override;
  void WindowIconChanged(HWND h) override;
  void CursorChanged(PointerShape shape) override;
  void WindowToForeground(HWND h) override;
  void WindowAttention(HWND h, bool on) override;
  ScreenInfo Screen() override;
  bool ReadScreen(const RECT& area, Surface* out) override;
  int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
  bool ChooseFile(HWND owner, const FileChoice& choice, std::wstring* path) override;
  bool ChooseFolder(HWND owner, const std::wstring& title, const std::wstring& start, std::wstring* folder) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtl::afx
