#include <atomic>

#include "afx/afxwin.h"
#include "afx/backend.h"

namespace vtl::afx {
namespace {

class NullBackendImpl final : public Backend {
 public:
  INT_PTR RunModal(CDialog*) override { return -1; }
  void EndDialog(HWND, int) override {}
  LRESULT SendMessage(HWND, UINT, WPARAM, LPARAM) override { return 0; }
  BOOL PostMessage(HWND, UINT, WPARAM, LPARAM) override { return FALSE; }
  UINT_PTR SetTimer(HWND, UINT_PTR, UINT) override { return 0; }
  BOOL KillTimer(HWND, UINT_PTR) override { return FALSE; }
};

std::atomic<Backend*> g_backend{nullptr};

}  // namespace

Backend& NullBackend() {
  static NullBackendImpl null;
  return null;
}

Backend& CurrentBackend() {
  Backend* b = g_backend.load();
  return b ? *b : NullBackend();
}

Backend* SetBackend(Backend* backend) {
  Backend* previous = g_backend.exchange(backend);
  return previous ? previous : &NullBackend();
}

}  // namespace vtl::afx

using vtl::afx::CurrentBackend;

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

AFX_PMSG CCmdTarget::FindHandler(UINT message) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e)
      if (e->nMessage == message) return e->pfn;
  }
  return nullptr;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (m_hWnd) return CurrentBackend().SendMessage(m_hWnd, message, wparam, lparam);
  return WindowProc(message, wparam, lparam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return m_hWnd ? CurrentBackend().PostMessage(m_hWnd, message, wparam, lparam) : FALSE;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse_ms, void*) {
  return m_hWnd ? CurrentBackend().SetTimer(m_hWnd, id, elapse_ms) : 0;
}

BOOL CWnd::KillTimer(UINT_PTR id) { return m_hWnd ? CurrentBackend().KillTimer(m_hWnd, id) : FALSE; }

BOOL CWnd::UpdateData(BOOL save_and_validate) {
  if (!m_hWnd) return FALSE;
  CDataExchange dx(this, save_and_validate != FALSE);
  DoDataExchange(&dx);
  return TRUE;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  if (AFX_PMSG handler = FindHandler(message)) return (this->*handler)(wparam, lparam);
  return DefWindowProc(message, wparam, lparam);
}

LRESULT CWnd::DefWindowProc(UINT, WPARAM, LPARAM) { return 0; }

INT_PTR CDialog::DoModal() { return CurrentBackend().RunModal(this); }

void CDialog::EndDialog(int result) {
  if (m_hWnd) CurrentBackend().EndDialog(m_hWnd, result);
}
