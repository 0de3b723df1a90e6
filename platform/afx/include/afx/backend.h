// The window system behind the window layer's core. The core asks it only about windows it
// made; the null backend (the console program's and the tests') makes none. A toolkit
// backend replaces it for the windowed program with SetBackend before the first window.
#pragma once

#include "afx/afxwin.h"

namespace vtl::afx {

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes the dialog's window from its template (setting m_hWnd), runs it modally with
  // OnInitDialog first, and returns what EndDialog gave; -1 when it cannot.
  virtual INT_PTR RunModal(CDialog* dialog) = 0;
  virtual void EndDialog(HWND window, int result) = 0;
  virtual LRESULT SendMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual BOOL PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) = 0;
  virtual UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms) = 0;
  virtual BOOL KillTimer(HWND window, UINT_PTR id) = 0;
};

// The backend in use (the null backend until one is set).
Backend& CurrentBackend();
// Sets the backend (null: the null backend again); returns the previous one.
Backend* SetBackend(Backend* backend);
// The backend that makes no windows.
Backend& NullBackend();

}  // namespace vtl::afx
