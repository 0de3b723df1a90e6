// Numbers and records of the window layer: message numbers, notification codes, styles,
// control messages and the records that travel with them. Values are the platform's public
// ones, so that logs and resource templates read the same.
#pragma once

#include "win/types.h"

#ifndef VTL_HAVE_WINDOW_MESSAGE_TYPES
// Another header may supply these names first and define the macro, because a constexpr constant
// defined twice would not compile. Whoever defines it must supply the whole block, since the code
// below uses LPARAM, WM_USER and the others.
#define VTL_HAVE_WINDOW_MESSAGE_TYPES 1
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using INT_PTR = intptr_t;
// The spin and track bar messages are offsets from this base, so UDM_SETRANGE is 0x0400 + 101 =
// 0x0465. Such a number has a meaning only together with the class of the window that receives it.
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
#endif

#ifndef VTL_HAVE_HDC
#define VTL_HAVE_HDC 1
// Declared but not defined here: a pointer to a struct of its own keeps an HDC from converting
// silently to an HGDIOBJ or an HICON.
struct HDC__;
using HDC = HDC__*;
#endif

// GDI object handles: one kind of object behind them, told apart by its type.
struct HGDIOBJ__;
using HGDIOBJ = HGDIOBJ__*;
using HPEN = HGDIOBJ;
using HBRUSH = HGDIOBJ;
using HFONT = HGDIOBJ;
using HBITMAP = HGDIOBJ;
using HRGN = HGDIOBJ;
// An icon (a picture the window system shows for a window); a cursor is one too.
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;

constexpr int IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;
constexpr UINT ID_HELP = 0xE146;

// The result is unsigned, so a coordinate of -5 comes back as 65531; GET_X_LPARAM is the one that
// keeps the sign.
constexpr inline WORD LOWORD(UINT_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
// Takes bits 16 to 31 only; the mask drops what a 64-bit value holds above them.
constexpr inline WORD HIWORD(UINT_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// Each half is masked first, so an oversized low part cannot spill into the high one. Id 1001 with
// EN_CHANGE gives 0x030003E9, which LOWORD and HIWORD split into 1001 and 0x0300 again.
constexpr inline WPARAM MAKEWPARAM(UINT lo, UINT hi) {
  return static_cast<WPARAM>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16));
}
// The step through DWORD keeps a negative high half from filling the upper bits of a 64-bit
// LPARAM. The point (10, -2) packs to 0xFFFE000A, and GET_X_LPARAM and GET_Y_LPARAM return 10 and
// -2.
constexpr inline LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<DWORD>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}
// The cast to SHORT restores the sign, which a point left of or above the client area needs, as
// when the mouse is captured. Values survive the packing only from -32768 to 32767; 40000 would
// return as -25536.
constexpr inline int GET_X_LPARAM(LPARAM l) { return static_cast<SHORT>(l & 0xFFFF); }
constexpr inline int GET_Y_LPARAM(LPARAM l) { return static_cast<SHORT>((l >> 16) & 0xFFFF); }
// The wheel's turn of a WM_MOUSEWHEEL: WHEEL_DELTA a notch, positive away from the user.
constexpr int WHEEL_DELTA = 120;
// Only the high half is the turn, and it is signed: 0xFF880000 gives -120, one notch towards the
// user. HIWORD would give 65416 for it.
constexpr inline SHORT GET_WHEEL_DELTA_WPARAM(WPARAM w) { return static_cast<SHORT>((w >> 16) & 0xFFFF); }
// Red goes into the lowest byte, so RGB(0x11, 0x22, 0x33) is 0x00332211. Parts are cut to eight
// bits, not clamped: 256 becomes 0, so computed colours must be limited before the call.
constexpr inline COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
// The three getters undo RGB and ignore the top byte, so CLR_INVALID reads as white and has to be
// tested for beforehand.
constexpr inline int GetRValue(COLORREF c) { return c & 0xFF; }
constexpr inline int GetGValue(COLORREF c) { return (c >> 8) & 0xFF; }
constexpr inline int GetBValue(COLORREF c) { return (c >> 16) & 0xFF; }

// Window messages.
constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003, WM_SIZE = 0x0005,
               WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_ENABLE = 0x000A,
               WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E, WM_PAINT = 0x000F,
               WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018,
               WM_GETMINMAXINFO = 0x0024, WM_DRAWITEM = 0x002B, WM_MEASUREITEM = 0x002C, WM_SETFONT = 0x0030,
               WM_GETFONT = 0x0031, WM_QUERYDRAGICON = 0x0037, WM_NOTIFY = 0x004E, WM_NCDESTROY = 0x0082,
               WM_NCPAINT = 0x0085, WM_NCACTIVATE = 0x0086, WM_GETDLGCODE = 0x0087, WM_KEYDOWN = 0x0100,
               WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111, WM_SYSCOMMAND = 0x0112,
               WM_TIMER = 0x0113, WM_HSCROLL = 0x0114, WM_VSCROLL = 0x0115, WM_CTLCOLORMSGBOX = 0x0132,
               WM_CTLCOLOREDIT = 0x0133, WM_CTLCOLORLISTBOX = 0x0134, WM_CTLCOLORBTN = 0x0135, WM_CTLCOLORDLG = 0x0136,
               WM_CTLCOLORSCROLLBAR = 0x0137, WM_CTLCOLORSTATIC = 0x0138, WM_MOUSEMOVE = 0x0200,
               WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
               WM_RBUTTONUP = 0x0205, WM_MOUSEWHEEL = 0x020A, WM_MOUSELEAVE = 0x02A3, WM_GETICON = 0x007F,
               WM_SETICON = 0x0080;
// WM_SETICON's and WM_GETICON's kinds of window icon.
constexpr WPARAM ICON_SMALL = 0, ICON_BIG = 1;

// Colour requests, as the handler of all WM_CTLCOLOR* messages receives them.
constexpr UINT CTLCOLOR_MSGBOX = 0, CTLCOLOR_EDIT = 1, CTLCOLOR_LISTBOX = 2, CTLCOLOR_BTN = 3, CTLCOLOR_DLG = 4,
               CTLCOLOR_SCROLLBAR = 5, CTLCOLOR_STATIC = 6;

// Keys.
constexpr UINT VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
               VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26,
               VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_DELETE = 0x2E, VK_F4 = 0x73;

// What a control wants of the dialog's keyboard handling (WM_GETDLGCODE).
constexpr LRESULT DLGC_WANTARROWS = 0x0001, DLGC_WANTTAB = 0x0002, DLGC_WANTALLKEYS = 0x0004, DLGC_HASSETSEL = 0x0008,
                  DLGC_DEFPUSHBUTTON = 0x0010, DLGC_UNDEFPUSHBUTTON = 0x0020, DLGC_WANTCHARS = 0x0080,
                  DLGC_STATIC = 0x0100, DLGC_BUTTON = 0x2000;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000,
                WS_DISABLED = 0x08000000, WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000,
                WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000, WS_DLGFRAME = 0x00400000, WS_VSCROLL = 0x00200000,
                WS_HSCROLL = 0x00100000, WS_SYSMENU = 0x00080000, WS_THICKFRAME = 0x00040000, WS_GROUP = 0x00020000,
                WS_TABSTOP = 0x00010000, WS_MINIMIZE = 0x20000000;
// These bits belong to the extended style, a word apart from the WS_ styles. WS_EX_CONTROLPARENT
// has the same value as WS_TABSTOP, so a mix-up compiles and silently means something else.
constexpr DWORD WS_EX_TOPMOST = 0x00000008, WS_EX_LEFTSCROLLBAR = 0x00004000, WS_EX_CONTROLPARENT = 0x00010000;
// Dialog styles lie in the low 16 bits, which each window class reads in its own way:
// DS_MODALFRAME is the same bit as ES_AUTOHSCROLL.
constexpr DWORD DS_MODALFRAME = 0x80, DS_SETFONT = 0x40, DS_CONTROL = 0x0400;

// Button styles, states, messages and notifications.
constexpr DWORD BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1, BS_CHECKBOX = 0x2, BS_AUTOCHECKBOX = 0x3,
                BS_RADIOBUTTON = 0x4, BS_3STATE = 0x5, BS_AUTO3STATE = 0x6, BS_GROUPBOX = 0x7, BS_AUTORADIOBUTTON = 0x9,
                BS_OWNERDRAW = 0xB, BS_TYPEMASK = 0xF, BS_LEFTTEXT = 0x20, BS_FLAT = 0x8000;
constexpr int BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2;
constexpr UINT BM_GETCHECK = 0x00F0, BM_SETCHECK = 0x00F1, BM_GETSTATE = 0x00F2, BM_SETSTATE = 0x00F3,
               BM_SETSTYLE = 0x00F4, BM_CLICK = 0x00F5;
// A notification code travels in the high half of WM_COMMAND's WPARAM, with the control's id in
// the low half. As BN_CLICKED is 0, a click on OK carries plain IDOK.
constexpr UINT BN_CLICKED = 0, BN_DOUBLECLICKED = 5, BN_SETFOCUS = 6, BN_KILLFOCUS = 7;

// Edit.
constexpr DWORD ES_LEFT = 0x0, ES_CENTER = 0x1, ES_RIGHT = 0x2, ES_MULTILINE = 0x4, ES_UPPERCASE = 0x8,
                ES_PASSWORD = 0x20, ES_AUTOVSCROLL = 0x40, ES_AUTOHSCROLL = 0x80, ES_READONLY = 0x800,
                ES_WANTRETURN = 0x1000, ES_NUMBER = 0x2000;
constexpr UINT EM_GETSEL = 0x00B0, EM_SETSEL = 0x00B1, EM_REPLACESEL = 0x00C2, EM_GETLINECOUNT = 0x00BA,
               EM_LIMITTEXT = 0x00C5, EM_SETREADONLY = 0x00CF, EM_GETLIMITTEXT = 0x00D5, EM_LINESCROLL = 0x00B6,
               EM_SCROLLCARET = 0x00B7, EM_GETFIRSTVISIBLELINE = 0x00CE;
constexpr UINT EN_SETFOCUS = 0x0100, EN_KILLFOCUS = 0x0200, EN_CHANGE = 0x0300, EN_UPDATE = 0x0400, EN_MAXTEXT = 0x0501;

// Combo box.
constexpr DWORD CBS_SIMPLE = 0x1, CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3, CBS_OWNERDRAWFIXED = 0x10,
                CBS_OWNERDRAWVARIABLE = 0x20, CBS_AUTOHSCROLL = 0x40, CBS_SORT = 0x100, CBS_HASSTRINGS = 0x200;
constexpr UINT CB_GETEDITSEL = 0x0140, CB_LIMITTEXT = 0x0141, CB_SETEDITSEL = 0x0142, CB_ADDSTRING = 0x0143,
               CB_DELETESTRING = 0x0144, CB_GETCOUNT = 0x0146, CB_GETCURSEL = 0x0147, CB_GETLBTEXT = 0x0148,
               CB_GETLBTEXTLEN = 0x0149, CB_INSERTSTRING = 0x014A, CB_RESETCONTENT = 0x014B, CB_FINDSTRING = 0x014C,
               CB_SELECTSTRING = 0x014D, CB_SETCURSEL = 0x014E, CB_SHOWDROPDOWN = 0x014F, CB_GETITEMDATA = 0x0150,
               CB_SETITEMDATA = 0x0151, CB_GETDROPPEDSTATE = 0x0157, CB_FINDSTRINGEXACT = 0x0158;
// These codes overlap those of other controls: 5 is CBN_EDITCHANGE here but BN_DOUBLECLICKED for a
// button. A handler must know which control sent the code before it reads it.
constexpr UINT CBN_SELCHANGE = 1, CBN_DBLCLK = 2, CBN_SETFOCUS = 3, CBN_KILLFOCUS = 4, CBN_EDITCHANGE = 5,
               CBN_EDITUPDATE = 6, CBN_DROPDOWN = 7, CBN_CLOSEUP = 8, CBN_SELENDOK = 9, CBN_SELENDCANCEL = 10;
// Index 0 is a valid item, so failure has to be tested against this value and not against zero.
// Keep the answer in a signed type, or comparisons such as "less than 0" stop working.
constexpr LRESULT CB_ERR = -1;

// List box.
constexpr DWORD LBS_NOTIFY = 0x1, LBS_SORT = 0x2;
constexpr UINT LB_ADDSTRING = 0x0180, LB_INSERTSTRING = 0x0181, LB_DELETESTRING = 0x0182, LB_RESETCONTENT = 0x0184,
               LB_SETCURSEL = 0x0186, LB_GETCURSEL = 0x0188, LB_GETTEXT = 0x0189, LB_GETTEXTLEN = 0x018A,
               LB_GETCOUNT = 0x018B, LB_SELECTSTRING = 0x018C, LB_GETTOPINDEX = 0x018E, LB_FINDSTRING = 0x018F,
               LB_SETTOPINDEX = 0x0197, LB_GETITEMDATA = 0x0199, LB_SETITEMDATA = 0x019A, LB_FINDSTRINGEXACT = 0x01A2;
constexpr UINT LBN_SELCHANGE = 1, LBN_DBLCLK = 2;
constexpr LRESULT LB_ERR = -1;

// Static.
constexpr DWORD SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_BITMAP = 0xE, SS_NOTIFY = 0x100,
                SS_CENTERIMAGE = 0x200;
constexpr UINT STM_SETIMAGE = 0x0172, STM_GETIMAGE = 0x0173;

// Up-down (spin) control.
constexpr DWORD UDS_WRAP = 0x1, UDS_SETBUDDYINT = 0x2, UDS_ALIGNRIGHT = 0x4, UDS_ALIGNLEFT = 0x8, UDS_AUTOBUDDY = 0x10,
                UDS_ARROWKEYS = 0x20, UDS_HORZ = 0x40, UDS_NOTHOUSANDS = 0x80;
constexpr UINT UDM_SETRANGE = WM_USER + 101, UDM_GETRANGE = WM_USER + 102, UDM_SETPOS = WM_USER + 103,
               UDM_GETPOS = WM_USER + 104, UDM_SETBUDDY = WM_USER + 105, UDM_GETBUDDY = WM_USER + 106,
               UDM_SETRANGE32 = WM_USER + 111, UDM_GETRANGE32 = WM_USER + 112, UDM_SETPOS32 = WM_USER + 113,
               UDM_GETPOS32 = WM_USER + 114;
// WM_NOTIFY codes are negative numbers, cast because NMHDR::code is unsigned: -722 is stored as
// 0xFFFFFD2E. Comparing with the constant works, while a test for "less than 0" never holds.
constexpr UINT UDN_DELTAPOS = static_cast<UINT>(-722);

// Track bar (slider).
constexpr DWORD TBS_AUTOTICKS = 0x1, TBS_VERT = 0x2, TBS_HORZ = 0x0, TBS_TOP = 0x4, TBS_BOTH = 0x8,
                TBS_FIXEDLENGTH = 0x40, TBS_DOWNISLEFT = 0x400;
// TBM_GETPOS is WM_USER itself, so a private message numbered WM_USER must not be sent to a track
// bar.
constexpr UINT TBM_GETPOS = WM_USER, TBM_GETRANGEMIN = WM_USER + 1, TBM_GETRANGEMAX = WM_USER + 2,
               TBM_SETPOS = WM_USER + 5, TBM_SETRANGE = WM_USER + 6, TBM_SETRANGEMIN = WM_USER + 7,
               TBM_SETRANGEMAX = WM_USER + 8, TBM_SETPAGESIZE = WM_USER + 21, TBM_GETPAGESIZE = WM_USER + 22,
               TBM_SETLINESIZE = WM_USER + 23, TBM_GETLINESIZE = WM_USER + 24;
// The vertical and horizontal names share values, so one handler can serve both directions, but a
// switch that lists both SB_LINEUP and SB_LINELEFT does not compile.
constexpr UINT SB_LINEUP = 0, SB_LINELEFT = 0, SB_LINEDOWN = 1, SB_LINERIGHT = 1, SB_PAGEUP = 2, SB_PAGELEFT = 2,
               SB_PAGEDOWN = 3, SB_PAGERIGHT = 3, SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5, SB_TOP = 6, SB_LEFT = 6,
               SB_BOTTOM = 7, SB_RIGHT = 7, SB_ENDSCROLL = 8;

// Tab control.
constexpr DWORD TCS_OWNERDRAWFIXED = 0x2000, TCS_FOCUSONBUTTONDOWN = 0x1000;
constexpr UINT TCM_GETITEMCOUNT = 0x1304, TCM_DELETEALLITEMS = 0x1309, TCM_GETCURSEL = 0x130B, TCM_SETCURSEL = 0x130C,
               TCM_INSERTITEMW = 0x133E, TCM_GETITEMW = 0x133C, TCM_GETITEMRECT = 0x130A;
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551), TCN_SELCHANGING = static_cast<UINT>(-552);

// Tool tips.
constexpr UINT TTF_IDISHWND = 0x0001, TTF_SUBCLASS = 0x0010;
// Two names for one code: a handler for either gets the same request, and a switch can list only
// one of them.
constexpr UINT TTN_NEEDTEXTW = static_cast<UINT>(-530), TTN_GETDISPINFOW = TTN_NEEDTEXTW;

// Owner drawing.
constexpr UINT ODT_MENU = 1, ODT_LISTBOX = 2, ODT_COMBOBOX = 3, ODT_BUTTON = 4, ODT_STATIC = 5, ODT_TAB = 101;
// These go with DRAWITEMSTRUCT::itemAction and the ODS_ bits with itemState. The values overlap
// (ODA_SELECT equals ODS_GRAYED), so testing the wrong field still compiles.
constexpr UINT ODA_DRAWENTIRE = 0x1, ODA_SELECT = 0x2, ODA_FOCUS = 0x4;
constexpr UINT ODS_SELECTED = 0x1, ODS_GRAYED = 0x2, ODS_DISABLED = 0x4, ODS_CHECKED = 0x8, ODS_FOCUS = 0x10,
               ODS_COMBOBOXEDIT = 0x1000;

// Showing and placing.
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5, SW_MINIMIZE = 6, SW_SHOWNA = 8, SW_RESTORE = 9;
// The SWP_NO flags switch parts off: SWP_NOSIZE | SWP_NOMOVE leaves the rectangle alone, whereas 0
// asks for a move, a resize and a new stacking order.
constexpr UINT SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4, SWP_NOREDRAW = 0x8, SWP_NOACTIVATE = 0x10,
               SWP_FRAMECHANGED = 0x20, SWP_SHOWWINDOW = 0x40, SWP_HIDEWINDOW = 0x80;
constexpr UINT SIZE_RESTORED = 0;
// GetWindow: the window after this one among its parent's children; the first child.
constexpr UINT GW_HWNDNEXT = 2, GW_CHILD = 5;

// Message boxes.
constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
               MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40;

// Holds just these four fields; the platform's time and cursor position are not carried.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// WM_NOTIFY's LPARAM points at this header. The receiver reads the code first and then casts to
// the larger record, which works only while the header stays the first member there.
struct NMHDR {
  HWND hwndFrom;
  // As wide as a pointer, because a tool tip with TTF_IDISHWND puts a window handle here instead
  // of a number.
  UINT_PTR idFrom;
  UINT code;
};
struct NMUPDOWN {
  NMHDR hdr;
  int iPos;
  // The proposed change, not the new position: iPos 5 with iDelta -1 asks to go to 4.
  int iDelta;
};
// The tool-tip text request: lpszText points at the text, or is a string-resource id with
// hinst the module to take it from; szText is room for a short text.
struct NMTTDISPINFOW {
  NMHDR hdr;
  LPWSTR lpszText;
  // The 80 units include the terminating null, so 79 remain for text; longer text has to go
  // through lpszText.
  WCHAR szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};
using TOOLTIPTEXTW = NMTTDISPINFOW;

struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  // For a list or combo box this is the item's index, and the platform passes -1 cast to UINT when
  // there is no item, so check it before fetching text.
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  // CDC::FromHandle turns this into a CDC, which is valid only as long as the handle is.
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;
struct MEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  // The receiver of WM_MEASUREITEM fills in the width and height; the other members tell it which
  // item is meant.
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
};
using LPMEASUREITEMSTRUCT = MEASUREITEMSTRUCT*;

struct MINMAXINFO {
  POINT ptReserved, ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize;
};

struct TCITEMW {
  // Says which members count, by the TCIF_ bits: TCIF_TEXT for pszText and TCIF_PARAM for lParam,
  // together 0x9. A member whose bit is missing is to be ignored.
  UINT mask;
  DWORD dwState, dwStateMask;
  LPWSTR pszText;
  // The size of the pszText buffer in characters, not bytes; it matters when text is read back,
  // not when an item is inserted.
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};
constexpr UINT TCIF_TEXT = 0x1, TCIF_PARAM = 0x8;
