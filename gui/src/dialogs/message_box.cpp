/*
 * Builds the program's message box and settles when and on which thread it runs. ShowMessageBox
 * queues the request and answers IDCANCEL while the calling thread is inside a DialogLayoutScope.
 * From a thread other than the host's it sends the request to the host window and waits; otherwise
 * the box runs modally at once. Layout depth and queue are per thread, while the host window and
 * its thread id are shared by the process. The shared look lives in free functions that CVMSG
 * calls.
 */
#include "gui/dialogs/message_box.h"

#include <atomic>
#include <thread>
#include <vector>

namespace vtl::gui {

// ---------------------------------------------------------------------------------------------
// The shared look.

void ApplyRoundedRegion(CWnd* dialog) {
  CRect wr;
  // The rectangle is in screen coordinates, but a window region counts from the window's own
  // corner, so only width and height are used.
  dialog->GetWindowRect(&wr);
  CRgn region;
  region.CreateRoundRectRgn(1, 1, wr.Width(), wr.Height(), 32, 32);
  dialog->SetWindowRgn(region, TRUE);
}

void PaintPopupFrame(CDC* dc, const CRect& client, const PopupLook& look) {
  // The window is a rectangle on this platform: what the rounded body leaves is black, the
  // colour of the frame's edge.
  dc->FillSolidRect(&client, look::kBlack);
  FilledShape(dc, client, 2, look::kBlack, look.body, 40);
  // Both rules run from x 4 to this edge: a client 400 wide gives 395 and a length of 391.
  const int right = client.Width() - 5;
  dc->FillSolidRect(4, look.rule_y, right - 4, 1, look.upper_rule);
  dc->FillSolidRect(4, look.rule_y + 1, right - 4, 1, look.lower_rule);
}

// The caller's font object must outlive the caption, because the control keeps the handle and
// makes no copy. Deleting the old font first lets the same object be created again.
void SetCaptionFont(CWnd* dialog, int caption_id, int weight, CFont& font) {
  constexpr BYTE kSwiss = 0x20;
  font.DeleteObject();
  font.CreateFont(8, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, weight > FW_BOLD ? kSwiss : DEFAULT_PITCH, L"Arial Black");
  if (CWnd* caption = dialog->GetDlgItem(caption_id)) caption->SetFont(&font);
}

// ---------------------------------------------------------------------------------------------
// CVMSG

IMPLEMENT_DYNAMIC(CVMSG, CDialog)

BEGIN_MESSAGE_MAP(CVMSG, CDialog)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CVMSG::CVMSG(const std::wstring& title, const std::wstring& text, UINT flags, CWnd* parent)
    : CDialog(kMessageBoxTemplate, parent), title_text_(title.c_str()), message_text_(text.c_str()), flags_(flags) {}

void CVMSG::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, 1148, icon_);
  DDX_Control(dx, IDOK, ok_);
  DDX_Control(dx, IDCANCEL, cancel_);
  DDX_Text(dx, 1136, title_text_);
  DDX_Text(dx, 1135, message_text_);
}

BOOL CVMSG::OnInitDialog() {
  // The base call runs DoDataExchange, which binds icon_, ok_ and cancel_; the calls on them below
  // need that.
  CDialog::OnInitDialog();
  ModifyStyle(WS_BORDER | WS_DLGFRAME, 0);
  // The box's window carries the title too, so the desktop names it.
  SetWindowText(title_text_);
  ApplyRoundedRegion(this);
  CRect wr;
  GetWindowRect(&wr);
  if (picture_.LoadBitmap(picture())) icon_.SetBitmap(picture_);
  SetCaptionFont(this, 1136, 800, title_font_);
  if (two_buttons()) {
    cancel_.SetWindowText(L"NO");
    ok_.SetWindowText(L"YES");
    cancel_.ShowWindow(SW_SHOW);
    cancel_.SetWindowPos(nullptr, 230, 250, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ok_.SetWindowPos(nullptr, 150, 250, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  } else {
    ok_.SetWindowPos(nullptr, wr.Width() / 2 - 30, 250, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  ok_.SetFocus();
  return TRUE;
}

void CVMSG::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  PaintPopupFrame(&dc, client, PopupLook{look::kMessageBody, RGB(0x4A, 0x4A, 0x4A), RGB(0x6C, 0x6C, 0x6C), 25});
}

HBRUSH CVMSG::OnCtlColor(CDC* dc, CWnd* control, UINT) {
  dc->SetBkMode(TRANSPARENT);
  if (control && control->GetClassNameText() == L"Static") {
    dc->SetTextColor(look::kListText);
    dc->SetBkColor(look::kMessageBody);
  }
  return static_cast<HBRUSH>(background_.GetSafeHandle());
}

// ---------------------------------------------------------------------------------------------
// Showing, deferring, and the window thread's host.

namespace {

struct Request {
  std::wstring title, text;
  UINT flags;
};

constexpr UINT kShowRequest = WM_APP + 0x3A0;   // lParam: a Request of another thread
constexpr UINT kShowDeferred = WM_APP + 0x3A1;  // the boxes this thread deferred

std::atomic<HWND> g_host{nullptr};
std::atomic<std::thread::id> g_host_thread{};

thread_local int t_layout_depth = 0;
thread_local std::vector<Request> t_deferred;

int RunBox(const Request& r) {
  CVMSG box(r.title, r.text, r.flags, AfxGetMainWnd());
  return static_cast<int>(box.DoModal());
}

void ShowDeferred() {
  std::vector<Request> boxes;
  // The queue is emptied before the first box opens: each box runs a message loop, in which
  // t_deferred may grow or this function may run again.
  boxes.swap(t_deferred);
  for (const Request& r : boxes) RunBox(r);
}

}  // namespace

int ShowMessageBox(const std::wstring& title, const std::wstring& text, UINT flags, CWnd*) {
  Request request{title, text, flags};
  if (t_layout_depth > 0) {
    // Running a modal loop now would hand the half-built dialog its messages.
    t_deferred.push_back(std::move(request));
    // The caller goes on without the user's answer, so a two-button question asked during layout
    // counts as NO.
    return IDCANCEL;
  }
  HWND host = g_host.load();
  // SendMessage returns only once the host's thread has handled the request, so the local object
  // outlives its use there.
  if (host && g_host_thread.load() != std::this_thread::get_id() && ::IsWindow(host))
    return static_cast<int>(::SendMessage(host, kShowRequest, 0, reinterpret_cast<LPARAM>(&request)));
  return RunBox(request);
}

DialogLayoutScope::DialogLayoutScope() { ++t_layout_depth; }

DialogLayoutScope::~DialogLayoutScope() {
  if (--t_layout_depth > 0 || t_deferred.empty()) return;
  HWND host = g_host.load();
  // Through the host the boxes come from the message loop, once the dialog is up; without one
  // they come now, after the layout.
  if (host && g_host_thread.load() == std::this_thread::get_id() && ::PostMessage(host, kShowDeferred, 0, 0)) return;
  ShowDeferred();
}

struct MessageBoxHost::Window : public CWnd {
  LRESULT OnShowRequest(WPARAM, LPARAM l) {
    // Goes through ShowMessageBox again, not RunBox: if the host's thread is in a layout, the box
    // is deferred and the sender gets IDCANCEL.
    return ShowMessageBox(reinterpret_cast<Request*>(l)->title, reinterpret_cast<Request*>(l)->text,
                          reinterpret_cast<Request*>(l)->flags);
  }
  LRESULT OnShowDeferred(WPARAM, LPARAM) {
    ShowDeferred();
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(MessageBoxHost::Window, CWnd)
ON_MESSAGE(kShowRequest, &MessageBoxHost::Window::OnShowRequest)
ON_MESSAGE(kShowDeferred, &MessageBoxHost::Window::OnShowDeferred)
END_MESSAGE_MAP()

MessageBoxHost::MessageBoxHost() : window_(std::make_unique<Window>()) {
  if (!window_->CreateEx(0, L"", L"", WS_POPUP, CRect(), nullptr, 0)) return;
  HWND none = nullptr;
  // The first host wins: the exchange succeeds only while g_host is null, so a second host changes
  // nothing.
  if (g_host.compare_exchange_strong(none, window_->GetSafeHwnd())) g_host_thread.store(std::this_thread::get_id());
}

MessageBoxHost::~MessageBoxHost() {
  HWND mine = window_->GetSafeHwnd();
  // Withdrawn before the window goes, so later callers run their own box. Another host's
  // registration is left alone.
  g_host.compare_exchange_strong(mine, nullptr);
  window_->DestroyWindow();
}

HWND MessageBoxHost::window() const { return window_->GetSafeHwnd(); }

}  // namespace vtl::gui
