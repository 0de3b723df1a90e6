// The least of the window layer that lets one class be both the windowed program's dialog and
// the console program's engine: CWnd and CDialog with message maps, timers, posted and sent
// messages, data exchange and modal showing, all asked of a backend (afx/backend.h).
//
// An object without a window, which is what the console program's engine always is, never
// reaches the backend: SendMessage runs the handler of its message map at once on the calling
// thread, PostMessage fails (there is no queue to post to), SetTimer makes no timer (0),
// UpdateData exchanges nothing (FALSE), DoModal shows nothing unless a backend makes windows.
#pragma once

#include "afx/afxstr.h"
#include "win/types.h"

#ifndef VTL_HAVE_WINDOW_MESSAGE_TYPES
#define VTL_HAVE_WINDOW_MESSAGE_TYPES 1
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using INT_PTR = intptr_t;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
#endif

class CCmdTarget;
class CWnd;
class CDialog;

using AFX_PMSG = LRESULT (CCmdTarget::*)(WPARAM, LPARAM);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // 0 ends the table
  AFX_PMSG pfn;
};
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// A class with a message map: its entries are searched first, then its base class's.
class CCmdTarget {
 public:
  virtual ~CCmdTarget() = default;

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
  // The handler of the message in the map chain, or null.
  AFX_PMSG FindHandler(UINT message) const;
};

#define DECLARE_MESSAGE_MAP()                       \
 protected:                                         \
  static const AFX_MSGMAP* GetThisMessageMap();     \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                           \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }      \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                      \
    using ThisClass = theClass;                                                          \
    using TheBaseClass = baseClass;                                                      \
    static const AFX_MSGMAP_ENTRY entries[] = {
// A handler LRESULT Handler(WPARAM, LPARAM) for one message number.
#define ON_MESSAGE(message, memberFxn) \
  {static_cast<UINT>(message), static_cast<AFX_PMSG>(static_cast<LRESULT (ThisClass::*)(WPARAM, LPARAM)>(memberFxn))},
#define END_MESSAGE_MAP()                                                 \
  { 0, nullptr }                                                          \
  }                                                                       \
  ;                                                                       \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                            \
  }

class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, bool save) : m_bSaveAndValidate(save), m_pDlgWnd(dlg) {}
  bool m_bSaveAndValidate;  // true: controls to members; false: members to controls
  CWnd* m_pDlgWnd;
};

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND GetSafeHwnd() const { return m_hWnd; }

  // Handled at once by this object's message map (through WindowProc), on the calling thread,
  // when there is no window; by the backend otherwise.
  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  // Queued for the window's thread; FALSE when there is no window.
  BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
  // A timer of the window; 0 and no timer when there is no window.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse_ms, void* unused_callback);
  BOOL KillTimer(UINT_PTR id);
  // DoDataExchange between the controls and the members; FALSE when there is no window.
  BOOL UpdateData(BOOL save_and_validate = TRUE);

  // The message's handler from the map, else DefWindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);

  HWND m_hWnd = nullptr;

 protected:
  virtual void DoDataExchange(CDataExchange*) {}
};

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT template_id, CWnd* parent = nullptr) : template_id_(template_id), parent_(parent) {}

  // Shows the dialog modally through the backend and returns what ended it; -1 when the
  // backend makes no windows.
  virtual INT_PTR DoModal();
  // Ends a modal dialog with the result; nothing without a window.
  void EndDialog(int result);

  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  UINT TemplateId() const { return template_id_; }
  CWnd* Parent() const { return parent_; }

 private:
  UINT template_id_;
  CWnd* parent_;
};
