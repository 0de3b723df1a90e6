// CDialog: templates, modal loops, the dialog keyboard, data exchange; the application object
// and the resource module in use.
#include <algorithm>
#include <atomic>
#include <cwchar>
#include <map>

#include "core.h"

using vtl::afx::Find;

namespace vtl::afx {

// A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
// Edges are converted, not sizes, so controls that share an edge in the template share it in
// pixels, though widths can differ by a pixel: with a base of 7, units 1 to 3 become 2 to 5, while
// 2 units alone would round to 4.
CRect DialogUnitsToPixels(const RECT& r) {
  return CRect(MulDiv(r.left, kDialogBaseUnitX, 4), MulDiv(r.top, kDialogBaseUnitY, 8),
               MulDiv(r.right, kDialogBaseUnitX, 4), MulDiv(r.bottom, kDialogBaseUnitY, 8));
}

namespace {
// Null until AfxSetResourceHandle is called; until then template and string lookups find nothing.
std::atomic<HINSTANCE> g_resources{nullptr};
std::atomic<CWinApp*> g_app{nullptr};

// Fonts of templates live as long as the process, like the platform's dialog fonts.
HFONT TemplateFont(const DialogTemplate& t) {
  if (t.font_face.empty()) return nullptr;
  static std::mutex mu;
  static std::map<std::pair<std::wstring, int>, std::unique_ptr<CFont>> fonts;
  // The lock covers both the lookup and the creation, so two threads opening the same template
  // cannot make its font twice.
  std::lock_guard<std::mutex> l(mu);
  auto& f = fonts[{t.font_face, t.font_points}];
  if (!f) {
    f = std::make_unique<CFont>();
    // CreatePointFont takes tenths of a point: 9 points are passed as 90.
    f->CreatePointFont(t.font_points * 10, t.font_face.c_str());
  }
  return f->GetSafeHandle();
}
}  // namespace

// A resource handle is the address of a ResourceModule in disguise. The cast checks nothing, so
// AfxSetResourceHandle must be given such an address or null, and the module must outlive its use.
ResourceModule* ResourcesOf(HINSTANCE h) { return reinterpret_cast<ResourceModule*>(h); }

const DialogTemplate* FindTemplate(UINT id) {
  ResourceModule* module = ResourcesOf(AfxGetResourceHandle());
  return module ? module->FindDialog(id) : nullptr;
}

namespace {
// Moved onto the screen where it would stand partly off it (an owner near the edge), as far as
// it fits: its text and buttons stay within reach.
CRect OnScreen(CRect r) {
  const Backend::ScreenInfo screen = CurrentBackend().Screen();
  // The first shift pulls the rectangle back from the right and bottom, the second pushes it in
  // from the left and top. The second wins, so a window larger than the screen keeps its top-left
  // corner visible: on a screen 800 wide, 700 to 1000 moves to 500 to 800, while 0 to 1000 goes to
  // -200 and back to 0.
  r.OffsetRect(std::min(0, screen.width - static_cast<int>(r.right)),
               std::min(0, screen.height - static_cast<int>(r.bottom)));
  r.OffsetRect(std::max(0, -static_cast<int>(r.left)), std::max(0, -static_cast<int>(r.top)));
  return r;
}
}  // namespace

CRect CentredOverOwner(HWND owner, CSize size) {
  const Backend::ScreenInfo screen = CurrentBackend().Screen();
  CWnd* top = owner ? CWnd::FromHandle(TopLevelOf(owner)) : nullptr;
  CRect over(0, 0, screen.width, screen.height);
  // A hidden or minimised owner has no useful place on the screen, so the dialog is centred on the
  // screen instead, as it is without an owner.
  if (top && top->IsWindowVisible() && !top->IsIconic()) top->GetWindowRect(&over);
  // An owner from 100 to 500 and a dialog 200 wide give 100 + (400 - 200) / 2 = 200. A dialog
  // wider than its owner sticks out evenly on both sides until OnScreen shifts it.
  const CPoint corner(over.left + (over.Width() - size.cx) / 2, over.top + (over.Height() - size.cy) / 2);
  return OnScreen(CRect(corner, size));
}

HWND CreateDialogWindow(const DialogTemplate& t, CDialog* dialog, HWND parent) {
  CRect r = DialogUnitsToPixels(t.rect);
  const bool centred = !(t.style & WS_CHILD) && t.rect.left == 0 && t.rect.top == 0;
  if (!(t.style & WS_CHILD)) {
    // A pop-up opens at its template place from its owner's top-left corner; one whose template
    // gives no place of its own (0, 0) is centred over its owner (CDialog centres it again once
    // its initialisation has given it its size). The owner's rectangle is where it is on the
    // screen: the backend keeps it so when the user moves the window.
    if (centred) {
      r = CentredOverOwner(parent, r.Size());
    } else {
      CRect owner(0, 0, 0, 0);
      if (CWnd* o = CWnd::FromHandle(parent)) o->GetWindowRect(&owner);
      r.OffsetRect(owner.left, owner.top);
      r = OnScreen(r);
    }
  }
  DWORD ex = t.ex_style | ((t.style & DS_CONTROL) ? WS_EX_CONTROLPARENT : 0);
  // WS_VISIBLE is held back so that the window stays hidden while its controls are made and
  // initialised; FinishCreate shows it afterwards. A control parent style added above is what
  // PreTranslateMessage later uses to recognise a page.
  HWND h = CreateWindowRecord(L"#32770", t.caption, t.style & ~WS_VISIBLE, ex, r, parent, 0, dialog);
  if (!h) return nullptr;
  if (HFONT font = TemplateFont(t)) Find(h)->font = font;
  // Kept in the window record for FinishCreate, which no longer has the template.
  Find(h)->centred = centred;
  for (const DialogItemTemplate& item : t.items) {
    const CRect ir = DialogUnitsToPixels(item.rect);
    if (!CreateWindowRecord(item.class_name, item.text, item.style | WS_CHILD, item.ex_style, ir, h, item.id, nullptr))
      return h;
  }
  return h;
}

}  // namespace vtl::afx

using vtl::afx::CurrentBackend;

// ----------------------------------------------------------------------------------------------

const CRuntimeClass CDialog::classCDialog = {"CDialog", &CWnd::classCWnd};

// The buttons and the keyboard meet here: IsDialogMessage turns Enter and Escape into the same
// IDOK and IDCANCEL commands that a click sends, so an override of OnOK or OnCancel covers both.
BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
END_MESSAGE_MAP()

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }

// Fills the controls from the members. TRUE lets FinishCreate put the focus on the first tab stop;
// an override that has set the focus itself returns FALSE.
BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

// If the exchange fails, the dialog stays open so the input can be corrected.
void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::FinishCreate(bool show) {
  // The handle and the centred flag are taken before WM_INITDIALOG, because its handler may
  // destroy the window; the steps after it test IsWindow on this saved handle.
  HWND h = m_hWnd;
  const vtl::afx::Window* w = Find(h);
  const bool centre = w && w->centred;
  CRect placed;
  GetWindowRect(&placed);
  if (SendMessage(WM_INITDIALOG) && ::IsWindow(h)) {
    if (CWnd* first = GetNextDlgTabItem(nullptr)) GotoDlgCtrl(first);
  }
  // As the platform's dialog class does: a pop-up without a place of its own that its
  // initialisation did not move is centred over its owner at the size it has now.
  if (centre && ::IsWindow(h)) {
    CRect now;
    GetWindowRect(&now);
    // An unchanged corner means the initialisation did not choose a place, and an unchanged size
    // is centred already. Over an owner from 100 to 500, a dialog 300 wide opens at 150; grown to
    // 400 it would reach 550, so it moves to 100.
    if (now.TopLeft() == placed.TopLeft() && now.Size() != placed.Size()) {
      const CRect r = vtl::afx::CentredOverOwner(::GetParent(h), now.Size());
      SetWindowPos(nullptr, r.left, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  // Shown last, so the user does not see it filled, resized or moved.
  if (show && ::IsWindow(h)) ShowWindow(SW_SHOW);
}

INT_PTR CDialog::DoModal() {
  const DialogTemplate* t = vtl::afx::FindTemplate(template_id_);
  return t ? DoModalIndirect(*t) : -1;
}

INT_PTR CDialog::DoModalIndirect(const DialogTemplate& t) {
  // -1 means the dialog could not run: the object already has a window, or the backend cannot run
  // a loop inside another.
  if (m_hWnd || !CurrentBackend().RunsModalLoops()) return -1;
  DialogTemplate popup = t;
  // A child template is run as a pop-up, so the same page can also stand alone; without WS_CHILD
  // it also handles its own dialog keys.
  popup.style = (popup.style & ~WS_CHILD) | WS_POPUP;
  CWnd* main = AfxGetMainWnd();
  HWND owner = parent_ ? parent_->GetSafeHwnd() : (main && main != this ? main->GetSafeHwnd() : nullptr);
  // Whether the owner was enabled is remembered, so that a modal dialog opened over an owner
  // already disabled by an outer one does not enable it on closing.
  const bool disable_owner = owner && ::IsWindowEnabled(owner);
  if (disable_owner) ::EnableWindow(owner, FALSE);
  // Reset before the window exists, because the initialisation may already call EndDialog, and
  // because the object can be run again. result_ stays -1 if creation fails or the window goes
  // away without EndDialog.
  ending_ = false;
  result_ = -1;
  HWND h = vtl::afx::CreateDialogWindow(popup, this, owner);
  if (h) {
    FinishCreate(true);
    while (!ending_ && ::IsWindow(h)) {
      MSG msg;
      // A zero return is WM_QUIT, which this loop has now consumed. It is posted again so that the
      // outer loop ends too, and the dialog is closed below.
      if (!::GetMessage(&msg, nullptr, 0, 0)) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside
        break;
      }
      if (!vtl::afx::WalkPreTranslate(&msg)) ::DispatchMessage(&msg);
    }
  }
  // The owner is enabled before the dialog is destroyed: a disabled window cannot be activated, so
  // the platform would otherwise pass activation to some other window.
  if (disable_owner) ::EnableWindow(owner, TRUE);
  if (::IsWindow(h)) ::DestroyWindow(h);
  // The owner may have been destroyed while the loop ran, hence the test.
  if (owner && ::IsWindow(owner)) ::SetFocus(owner);
  return result_;
}

BOOL CDialog::Create(UINT template_id, CWnd* parent) {
  template_id_ = template_id;
  const DialogTemplate* t = vtl::afx::FindTemplate(template_id);
  return t ? CreateIndirect(*t, parent) : FALSE;
}

BOOL CDialog::CreateIndirect(const DialogTemplate& t, CWnd* parent) {
  if (m_hWnd) return FALSE;
  // A parent given here replaces the one stored earlier; null keeps it.
  if (parent) parent_ = parent;
  // A child needs a parent that already has a window; a pop-up can do without one.
  if ((t.style & WS_CHILD) && !(parent && parent->m_hWnd)) return FALSE;
  HWND h = vtl::afx::CreateDialogWindow(t, this, parent ? parent->m_hWnd : nullptr);
  if (!h) return FALSE;
  FinishCreate((t.style & WS_VISIBLE) != 0);
  // FALSE if the initialisation destroyed the window again.
  return ::IsWindow(h);
}

// Only records the result and hides the window. DoModalIndirect sees ending_ after the current
// message and destroys it, so a handler can still read the controls after this call. A modeless
// dialog stays hidden until its owner destroys it.
void CDialog::EndDialog(int result) {
  if (!m_hWnd) return;
  result_ = result;
  ending_ = true;
  ShowWindow(SW_HIDE);
}

void CDialog::MapDialogRect(RECT* r) const { *r = vtl::afx::DialogUnitsToPixels(*r); }

void CDialog::GotoDlgCtrl(CWnd* control) {
  if (!control) return;
  control->SetFocus();
  // Controls that report DLGC_HASSETSEL, such as edits, get their whole text selected, so typing
  // replaces it.
  if (control->SendMessage(WM_GETDLGCODE) & DLGC_HASSETSEL) control->SendMessage(EM_SETSEL, 0, -1);
}
void CDialog::NextDlgCtrl() const {
  const_cast<CDialog*>(this)->GotoDlgCtrl(GetNextDlgTabItem(CWnd::GetFocus(), FALSE));
}
void CDialog::PrevDlgCtrl() const {
  const_cast<CDialog*>(this)->GotoDlgCtrl(GetNextDlgTabItem(CWnd::GetFocus(), TRUE));
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
  if (msg->message != WM_KEYDOWN && msg->message != WM_CHAR && msg->message != WM_KEYUP) return FALSE;
  // A page inside another dialog (DS_CONTROL) leaves its keys to that dialog, whose tab order
  // runs through the page's controls.
  if ((GetStyle() & WS_CHILD) && (GetExStyle() & WS_EX_CONTROLPARENT)) return FALSE;
  return IsDialogMessage(msg);
}

BOOL CDialog::IsDialogMessage(MSG* msg) {
  // Only messages of this dialog's controls (or the dialog itself).
  bool mine = false;
  // Climbs from the message's window through its parents; reaching this dialog makes the message
  // its own. A window without a record ends the climb.
  for (HWND h = msg->hwnd; h; h = Find(h) ? Find(h)->parent : nullptr)
    if (h == m_hWnd) {
      mine = true;
      break;
    }
  if (!mine) return FALSE;
  // The control says which keys it wants for itself, and the message is passed along so that it
  // can decide by key.
  const LRESULT code = ::SendMessage(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
  const bool wants_all = (code & DLGC_WANTALLKEYS) != 0;
  const UINT vk = static_cast<UINT>(msg->wParam);
  // The codes of Tab, Return and Escape equal their characters 9, 13 and 27, so vk serves for
  // WM_CHAR as well. Without this step the character that follows a handled key press would still
  // reach a control.
  if (msg->message == WM_CHAR) {
    // The characters of the dialog keys go nowhere unless the control asked for them.
    if ((vk == VK_TAB && !(code & (DLGC_WANTTAB | DLGC_WANTALLKEYS))) ||
        ((vk == VK_RETURN || vk == VK_ESCAPE) && !wants_all))
      return TRUE;
    return FALSE;
  }
  if (msg->message != WM_KEYDOWN) return FALSE;
  switch (vk) {
    case VK_TAB:
      if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) return FALSE;
      // A message to the dialog itself starts the search from null, that is from the first tab
      // stop. The high bit of GetKeyState means Shift is down, which searches backwards.
      GotoDlgCtrl(GetNextDlgTabItem(CWnd::FromHandle(msg->hwnd == m_hWnd ? nullptr : msg->hwnd),
                                    (::GetKeyState(VK_SHIFT) & 0x8000) ? TRUE : FALSE));
      return TRUE;
    case VK_RETURN: {
      if (wants_all) return FALSE;
      // Enter on a focused push button clicks that button rather than OK.
      if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
        ::SendMessage(msg->hwnd, BM_CLICK, 0, 0);
        return TRUE;
      }
      CWnd* ok = GetDlgItem(IDOK);
      // A disabled OK swallows Enter. Without an OK button the command is still sent, with a null
      // handle, so OnOK runs.
      if (ok && !ok->IsWindowEnabled()) return TRUE;
      SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok ? ok->m_hWnd : nullptr));
      return TRUE;
    }
    case VK_ESCAPE: {
      if (wants_all) return FALSE;
      CWnd* cancel = GetDlgItem(IDCANCEL);
      SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                  reinterpret_cast<LPARAM>(cancel ? cancel->m_hWnd : nullptr));
      return TRUE;
    }
    default: return FALSE;
  }
}

// ----------------------------------------------------------------------------------------------
// Data exchange.

namespace {

// Shared by the exchanges below; when it returns null they leave both the value and the dialog
// unchanged.
CWnd* Control(CDataExchange* dx, int id) { return CWnd::FromHandle(dx->PrepareCtrl(id)); }

void FailWith(CDataExchange* dx, const wchar_t* text) {
  AfxMessageBox(text, MB_ICONEXCLAMATION);
  dx->Fail();
}

}  // namespace

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // The first exchange binds the object to its control; later ones, in either direction, find a
  // handle and do nothing.
  if (control.m_hWnd) return;
  HWND h = dx->PrepareCtrl(id);
  if (!h || !control.SubclassWindow(h)) dx->Fail();
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  CWnd* c = Control(dx, id);
  if (!c) return;
  if (dx->m_bSaveAndValidate)
    c->GetWindowText(value);
  else
    c->SetWindowText(value);
}

namespace {
// For int and UINT; format must match T, since value passes through a variable argument list.
// Surrounding blanks in the input are ignored.
template <class T>
void NumberText(CDataExchange* dx, int id, T& value, const wchar_t* format, const wchar_t* complaint) {
  CWnd* c = Control(dx, id);
  if (!c) return;
  if (dx->m_bSaveAndValidate) {
    CString text;
    c->GetWindowText(text);
    text.Trim();
    wchar_t* end = nullptr;
    // wcstoll sets errno on overflow but does not clear it, so an old error would reject good
    // input.
    errno = 0;
    const long long v = std::wcstoll(text.GetString(), &end, 10);
    // Parsing in 64 bits makes range errors visible: 3000000000 fits UINT but not int, and -1 is
    // refused for UINT instead of wrapping. The test below needs IsEmpty as well, as empty text
    // parses as 0 with end at the terminator; "12a" fails on *end.
    const bool in_range = std::is_signed_v<T> ? (v >= INT32_MIN && v <= INT32_MAX) : (v >= 0 && v <= UINT32_MAX);
    if (text.IsEmpty() || *end != L'\0' || errno != 0 || !in_range) FailWith(dx, complaint);
    value = static_cast<T>(v);
  } else {
    CString text;
    text.Format(format, value);
    c->SetWindowText(text);
  }
}
}  // namespace

void DDX_Text(CDataExchange* dx, int id, int& value) { NumberText(dx, id, value, L"%d", L"Please enter an integer."); }
void DDX_Text(CDataExchange* dx, int id, UINT& value) {
  NumberText(dx, id, value, L"%u", L"Please enter a positive integer.");
}

// value carries the check state itself, so a three-state box can give 2 and is not reduced to true
// or false.
void DDX_Check(CDataExchange* dx, int id, int& value) {
  CWnd* c = Control(dx, id);
  if (!c) return;
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(c->SendMessage(BM_GETCHECK));
  else
    c->SendMessage(BM_SETCHECK, static_cast<WPARAM>(value));
}

namespace {
// One routine for both list kinds, which differ just in their messages. An index of -1 stands for
// no selection in both directions.
void IndexExchange(CDataExchange* dx, int id, int& index, UINT get, UINT set) {
  CWnd* c = Control(dx, id);
  if (!c) return;
  if (dx->m_bSaveAndValidate)
    index = static_cast<int>(c->SendMessage(get));
  else
    c->SendMessage(set, static_cast<WPARAM>(index));
}
}  // namespace

void DDX_CBIndex(CDataExchange* dx, int id, int& index) { IndexExchange(dx, id, index, CB_GETCURSEL, CB_SETCURSEL); }
void DDX_LBIndex(CDataExchange* dx, int id, int& index) { IndexExchange(dx, id, index, LB_GETCURSEL, LB_SETCURSEL); }

void DDX_CBString(CDataExchange* dx, int id, CString& value) {
  CWnd* c = Control(dx, id);
  if (!c) return;
  if (dx->m_bSaveAndValidate) {
    // Saving takes the shown text, whether it was typed or picked. When loading, -1 searches the
    // list from its start, and a value that matches no item is put in as plain text.
    c->GetWindowText(value);
  } else if (c->SendMessage(CB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(value.GetString())) ==
             CB_ERR) {
    c->SetWindowText(value);
  }
}

void DDX_Slider(CDataExchange* dx, int id, int& value) {
  CWnd* c = Control(dx, id);
  if (!c) return;
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(c->SendMessage(TBM_GETPOS));
  else
    c->SendMessage(TBM_SETPOS, TRUE, value);
}

// Both limits are allowed values. Call it after the DDX_Text of the same field, since it checks
// the value that call has just read.
void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max) {
  if (!dx->m_bSaveAndValidate || (value >= min && value <= max)) return;
  CString text;
  text.Format(L"Please enter an integer between %d and %d.", min, max);
  FailWith(dx, text);
}

void DDV_MaxChars(CDataExchange* dx, const CString& value, int max) {
  if (!dx->m_bSaveAndValidate) {
    // On loading, the limit goes to the control prepared last, so this must directly follow the
    // DDX_Text of the same field. On saving, the length is checked instead, as text can get in
    // without typing.
    if (dx->m_hWndLastControl) ::SendMessage(dx->m_hWndLastControl, EM_LIMITTEXT, static_cast<WPARAM>(max), 0);
    return;
  }
  if (value.GetLength() <= max) return;
  CString text;
  text.Format(L"Enter no more than %d characters.", max);
  FailWith(dx, text);
}

// ----------------------------------------------------------------------------------------------
// The application.

CWinApp::CWinApp(const wchar_t* name) : m_pszAppName(name ? name : L"") {
  // Registers this object only if no application is registered yet, so the first one stays the one
  // AfxGetApp returns.
  CWinApp* none = nullptr;
  vtl::afx::g_app.compare_exchange_strong(none, this);
}
CWinApp::~CWinApp() {
  // The exchange clears the pointer only if it still names this object. On a mismatch it
  // overwrites its first argument, which is why a local is passed.
  CWinApp* self = this;
  vtl::afx::g_app.compare_exchange_strong(self, nullptr);
}

int CWinApp::Run() {
  MSG msg;
  while (::GetMessage(&msg, nullptr, 0, 0)) {
    if (!vtl::afx::WalkPreTranslate(&msg)) ::DispatchMessage(&msg);
  }
  // WM_QUIT carries the exit code in wParam; it is stored first so that ExitInstance can use it.
  exit_code_ = static_cast<int>(msg.wParam);
  return ExitInstance();
}

BOOL CWinApp::PreTranslateMessage(MSG*) { return FALSE; }

HICON CWinApp::LoadIcon(UINT id) const { return ::LoadIcon(AfxGetResourceHandle(), id); }

CWinApp* AfxGetApp() { return vtl::afx::g_app.load(); }
CWnd* AfxGetMainWnd() {
  CWinApp* app = AfxGetApp();
  return app ? app->m_pMainWnd : nullptr;
}
HINSTANCE AfxGetResourceHandle() { return vtl::afx::g_resources.load(); }
void AfxSetResourceHandle(HINSTANCE h) { vtl::afx::g_resources.store(h); }
HINSTANCE AfxGetInstanceHandle() {
  CWinApp* app = AfxGetApp();
  return app ? app->m_hInstance : nullptr;
}

// Usable before there is an application or a main window: the box then has no owner and an empty
// title. Null text shows as empty.
int AfxMessageBox(const wchar_t* text, UINT type) {
  CWnd* main = AfxGetMainWnd();
  CWinApp* app = AfxGetApp();
  return CurrentBackend().MessageBox(main ? main->GetSafeHwnd() : nullptr, text ? text : L"",
                                     app ? app->m_pszAppName.str() : std::wstring(), type);
}

// A missing module or id gives an empty string, which the caller cannot tell from an empty
// resource.
CString AfxLoadString(UINT id) {
  vtl::afx::ResourceModule* module = vtl::afx::ResourcesOf(AfxGetResourceHandle());
  std::wstring text;
  if (module && module->FindString(id, &text)) return CString(std::move(text));
  return CString();
}

// ----------------------------------------------------------------------------------------------
// The file picker.

CFileDialog::CFileDialog(BOOL open, const wchar_t* default_ext, const wchar_t* file_name, DWORD flags,
                         const wchar_t* filter, CWnd* parent)
    : open_(open != FALSE), default_ext_(default_ext), file_name_(file_name), filter_(filter), parent_(parent) {
  // DoModal reads m_ofn when it runs, so flags, title and initial folder can still be changed
  // after construction.
  m_ofn.Flags = flags;
}

INT_PTR CFileDialog::DoModal() {
  vtl::afx::Backend::FileChoice choice;
  choice.save = !open_;
  // Without a title of its own the picker says what it does, as the platform's does.
  choice.title = m_ofn.lpstrTitle ? m_ofn.lpstrTitle : (open_ ? L"Open" : L"Save As");
  // A file name with a folder of its own opens the picker there, as the platform's picker
  // prefers it to the initial folder; the picker gets the bare name to show.
  choice.initial_name = file_name_.str();
  // Both separators count: "/home/a/b.txt" opens in "/home/a/" with the name "b.txt".
  const size_t folder_end = choice.initial_name.find_last_of(L"/\\");
  if (folder_end != std::wstring::npos) {
    choice.initial_dir = choice.initial_name.substr(0, folder_end + 1);
    choice.initial_name.erase(0, folder_end + 1);
  } else if (m_ofn.lpstrInitialDir) {
    choice.initial_dir = m_ofn.lpstrInitialDir;
  }
  choice.must_exist = (m_ofn.Flags & OFN_FILEMUSTEXIST) != 0;
  choice.confirm_overwrite = (m_ofn.Flags & OFN_OVERWRITEPROMPT) != 0;
  // "Name|patterns|Name|patterns||": pairs up to the empty name.
  const std::wstring& f = filter_.str();
  std::vector<std::wstring> parts;
  size_t start = 0;
  // A part is taken when its closing bar is found, so text after the last bar is dropped.
  // "Text|*.txt|All|*.*||" yields four parts and an empty one, hence two filters; "Text|*.txt"
  // without a closing bar yields none.
  for (size_t bar = f.find(L'|'); bar != std::wstring::npos; bar = f.find(L'|', start)) {
    parts.push_back(f.substr(start, bar - start));
    start = bar + 1;
  }
  for (size_t i = 0; i + 1 < parts.size() && !parts[i].empty(); i += 2)
    choice.filters.push_back({parts[i], parts[i + 1]});
  std::wstring chosen;
  CWnd* owner = parent_ ? parent_ : AfxGetMainWnd();
  // A cancelled or empty choice leaves path_ as it was.
  if (!CurrentBackend().ChooseFile(owner ? owner->GetSafeHwnd() : nullptr, choice, &chosen) || chosen.empty())
    return IDCANCEL;
  const size_t name_at = chosen.find_last_of(L"/\\");
  const std::wstring name = chosen.substr(name_at == std::wstring::npos ? 0 : name_at + 1);
  // The dot is looked for in the bare name, so one in a folder does not count: "/a.b/file" with
  // "txt" becomes "/a.b/file.txt". The default extension is given without its dot.
  if (!default_ext_.IsEmpty() && name.find(L'.') == std::wstring::npos) chosen += L"." + default_ext_.str();
  path_ = CString(chosen);
  return IDOK;
}

CString CFileDialog::GetFileName() const {
  // Without a separator both searches give -1, and Mid(0) returns the whole path.
  const int at = std::max(path_.ReverseFind(L'/'), path_.ReverseFind(L'\\'));
  return path_.Mid(at + 1);
}

// Works on the bare name, so a dot in a folder is ignored. The result has no dot: "a.tar.gz" gives
// "gz", and "a." or "a" gives an empty string.
CString CFileDialog::GetFileExt() const {
  const CString name = GetFileName();
  const int dot = name.ReverseFind(L'.');
  return dot < 0 ? CString() : name.Mid(dot + 1);
}
