// Shows a window through the FLTK backend: blue, with a green child. Prints "first" and points
// with their colours, then waits for the file named by its argument. Then it draws red over
// the whole window's surface without telling the backend, makes the child yellow and repaints
// only the child. Prints "second" and the points again: inside the child yellow, outside still
// blue, as the screen must show them when only the repainted part was sent. Exit 0 once the
// window is closed (Escape).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx/fltk_backend.h"

namespace {

constexpr COLORREF kBlue = RGB(0, 0, 255), kGreen = RGB(0, 255, 0), kYellow = RGB(255, 255, 0), kRed = RGB(255, 0, 0);

// A window of one colour; Escape ends the program's loop.
class Flat : public CWnd {
 public:
  COLORREF colour = 0;
  LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
    if (message == WM_PAINT) {
      CPaintDC dc(this);
      CRect r;
      GetClientRect(&r);
      dc.FillSolidRect(&r, colour);
      return 0;
    }
    if (message == WM_ERASEBKGND) return TRUE;
    if (message == WM_KEYDOWN && w == VK_ESCAPE) {
      ::PostQuitMessage(0);
      return 0;
    }
    return CWnd::WindowProc(message, w, l);
  }
};

// Points of the window (x y rrggbb), the child spanning (60,40)-(140,100).
void PrintPoints(const char* stage, COLORREF inside, COLORREF outside) {
  auto hex = [](COLORREF c) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x%02x%02x", GetRValue(c), GetGValue(c), GetBValue(c));
    return std::string(b);
  };
  std::printf("%s\n", stage);
  const int in[][2] = {{60, 40}, {100, 70}, {139, 99}};
  const int out[][2] = {{5, 5}, {59, 70}, {140, 70}, {100, 39}, {100, 100}, {195, 145}};
  for (auto& p : in) std::printf("%d %d %s\n", p[0], p[1], hex(inside).c_str());
  for (auto& p : out) std::printf("%d %d %s\n", p[0], p[1], hex(outside).c_str());
  std::fflush(stdout);
}

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: partial_update_probe GO-FILE\n");
    return 2;
  }
  vtl::afx::FltkBackend backend;
  vtl::afx::SetBackend(&backend);
  int status = 1;
  {
    Flat top, child;
    top.colour = kBlue;
    child.colour = kGreen;
    top.CreateEx(0, L"", L"Vantrel partial update", WS_POPUP, CRect(0, 0, 200, 150), nullptr, 0);
    child.Create(L"", L"", WS_CHILD | WS_VISIBLE, CRect(60, 40, 140, 100), &top, 1);
    top.ShowWindow(SW_SHOW);
    top.SetFocus();
    vtl::afx::PumpMessages();
    PrintPoints("first", kGreen, kBlue);
    // The test says when it has seen the first picture; the wait is bounded only against hangs.
    for (int i = 0; i < 6000 && !Exists(argv[1]); ++i) {
      vtl::afx::PumpMessages();
      backend.WaitForEvents(50);
    }
    if (Exists(argv[1])) {
      {
        CClientDC dc(&top);  // not released: the backend hears nothing of this
        CRect r;
        top.GetClientRect(&r);
        dc.FillSolidRect(&r, kRed);
      }
      child.colour = kYellow;
      child.Invalidate();
      vtl::afx::PumpMessages();
      PrintPoints("second", kYellow, kBlue);
      MSG msg;
      while (::GetMessage(&msg, nullptr, 0, 0) > 0) {
        ::DispatchMessage(&msg);
      }
      status = 0;
    }
    if (::IsWindow(top.GetSafeHwnd())) top.DestroyWindow();
  }
  vtl::afx::PumpMessages();
  vtl::afx::SetBackend(nullptr);
  return status;
}
