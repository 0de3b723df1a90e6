// The standard controls' own behaviour: state, keyboard and mouse, notifications to the
// parent, and a plain painting that asks the parent for its colours.
//
// Notification rules the dialogs rely on: setting an edit's text from the program sends
// EN_UPDATE and EN_CHANGE like typing does; a program's BM_SETCHECK, CB_SETCURSEL,
// LB_SETCURSEL, TBM_SETPOS, UDM_SETPOS and TCM_SETCURSEL notify nobody; the user's changes do.
#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "core.h"

namespace vtl::afx {
namespace {

// The client area is the whole window with its origin at 0,0, as these controls draw their own
// edges inside it. A window that no longer exists gives an empty rectangle.
CRect ClientOf(HWND h) {
  Window* w = Find(h);
  return w ? CRect(0, 0, w->rect.Width(), w->rect.Height()) : CRect();
}
bool Disabled(HWND h) { return !::IsWindowEnabled(h); }
bool HasFocus(HWND h) { return ::GetFocus() == h; }

// The sizes are compared first, which also keeps std::equal from reading past the end of the
// shorter text.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}
// An empty prefix matches every text.
bool StartsNoCase(const std::wstring& s, const std::wstring& prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}
// Orders by the lower-case character codes, not by a language's collation. A text that is the
// start of the other sorts first: "ab" before "ABC".
int CompareNoCase(const std::wstring& a, const std::wstring& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const wchar_t x = static_cast<wchar_t>(std::towlower(a[i])), y = static_cast<wchar_t>(std::towlower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The message carries no buffer size, so the caller must provide room for text.size() + 1
// characters, which it can ask for with the matching length message. The result leaves the
// terminating null out; a null buffer gives -1.
LRESULT CopyOut(const std::wstring& text, LPARAM buffer) {
  if (!buffer) return -1;
  wchar_t* out = reinterpret_cast<wchar_t*>(buffer);
  std::wmemcpy(out, text.data(), text.size());
  out[text.size()] = L'\0';
  return static_cast<LRESULT>(text.size());
}

// Sends WM_NOTIFY to the parent and waits for its answer; without a parent *result is 0. The
// header is the first member of the larger notification structures, so the parent can cast the
// pointer back to the whole. The parent's handler may destroy the control, so callers look the
// window up again before they go on.
void SendNotify(HWND from, NMHDR* hdr, UINT code, LRESULT* result) {
  Window* w = Find(from);
  hdr->hwndFrom = from;
  hdr->idFrom = w ? w->id : 0;
  hdr->code = code;
  *result = w && w->parent ? Dispatch(w->parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr)) : 0;
}

// The parent draws into the caller's context before this returns, so the context must stay valid
// for the call and whatever is drawn afterwards lies on top.
void OwnerDraw(HWND h, CDC* dc, UINT type, UINT item, UINT state, const RECT& r, ULONG_PTR data) {
  Window* w = Find(h);
  if (!w || !w->parent) return;
  DRAWITEMSTRUCT dis{type, w->id, item, ODA_DRAWENTIRE, state, h, dc->GetSafeHdc(), r, data};
  Dispatch(w->parent, WM_DRAWITEM, w->id, reinterpret_cast<LPARAM>(&dis));
}

UINT DrawState(HWND h, bool selected) {
  return (selected ? ODS_SELECTED : 0) | (HasFocus(h) ? ODS_FOCUS : 0) | (Disabled(h) ? ODS_DISABLED : 0);
}

// A list of texts with item data: the items of combo and list boxes.
struct ItemList {
  struct Item {
    std::wstring text;
    DWORD_PTR data = 0;
  };
  // `cur` is an index into `items` or -1 for no selection; Insert and Delete move it so that it
  // stays on the same item.
  std::vector<Item> items;
  int cur = -1;

  int Count() const { return static_cast<int>(items.size()); }
  // The cast to a signed type makes a WPARAM of -1 negative, so the usual "no item" value is
  // refused like an index past the end.
  bool Valid(WPARAM i) const { return static_cast<intptr_t>(i) >= 0 && static_cast<intptr_t>(i) < Count(); }
  // A sorted insert ignores `index` and goes before the first greater text, so an equal text lands
  // after those already there. Unsorted, an index below 0 or past the end appends.
  int Insert(intptr_t index, const wchar_t* text, bool sorted) {
    std::wstring s = text ? text : L"";
    if (sorted)
      index = std::find_if(items.begin(), items.end(), [&](const Item& it) { return CompareNoCase(it.text, s) > 0; }) -
              items.begin();
    else if (index < 0 || index > Count())
      index = Count();
    items.insert(items.begin() + index, Item{std::move(s), 0});
    // With item 2 selected, an insert at 1 makes it item 3; an insert after it leaves the index
    // alone.
    if (cur >= index) ++cur;
    return static_cast<int>(index);
  }
  // Answers with the number of items left, or -1 for a bad index. Deleting the selected item
  // leaves no selection; deleting one before it moves the index down, from 3 to 2 for instance.
  LRESULT Delete(WPARAM i) {
    if (!Valid(i)) return -1;
    const int index = static_cast<int>(i);
    items.erase(items.begin() + index);
    if (cur == index)
      cur = -1;
    else if (cur > index)
      --cur;
    return Count();
  }
  // From after `start` to the end, then from the top back to `start`; -1 searches all.
  LRESULT Find(WPARAM start, const wchar_t* text, bool exact) const {
    if (!text || items.empty()) return -1;
    const std::wstring s = text;
    const int n = Count();
    // An index that is not valid, such as -1 or one past the end, starts the search at the first
    // item.
    const int first = Valid(start) ? static_cast<int>(start) + 1 : 0;
    for (int k = 0; k < n; ++k) {
      // With 4 items and a start of 2 the order is 3, 0, 1, 2: the start item itself is tried
      // last, so it is found again when nothing else matches.
      const int i = (first + k) % n;
      if (exact ? EqualNoCase(items[static_cast<size_t>(i)].text, s)
                : StartsNoCase(items[static_cast<size_t>(i)].text, s))
        return i;
    }
    return -1;
  }
  std::wstring Current() const {
    return cur >= 0 && cur < Count() ? items[static_cast<size_t>(cur)].text : std::wstring();
  }
};

// Draws the rows from `top` on, each kDialogBaseUnitY pixels high; the last may be cut by the
// lower edge. `colour_to` is handed on as the window to ask for the colours, which lets a combo
// box's pop-up list ask the combo's parent.
void PaintItems(HWND h, CDC* dc, const ItemList& list, int top, UINT ctlcolor_message, HWND colour_to) {
  const CRect client = ClientOf(h);
  HBRUSH brush = RequestColors(h, ctlcolor_message, dc, colour_to);
  FillWith(dc, client, brush);
  const int row = kDialogBaseUnitY;
  for (int i = std::max(0, top), y = 0; i < list.Count() && y < client.Height(); ++i, y += row) {
    CRect r(2, y, client.right - 2, y + row);
    if (i == list.cur) {
      // The fill leaves the background colour at its own: the rows after this one keep the
      // colour the owner asked for.
      const COLORREF background = dc->GetBkColor();
      dc->FillSolidRect(&r, GetSysColor(COLOR_WINDOWTEXT));
      dc->SetBkColor(background);
      // The selected row swaps the window's text and background colours; both the text colour and
      // the mode are put back below, since the next rows are drawn with what the parent set.
      const COLORREF text = dc->SetTextColor(GetSysColor(COLOR_WINDOW));
      const int mode = dc->SetBkMode(TRANSPARENT);
      dc->DrawText(list.items[static_cast<size_t>(i)].text.c_str(), &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      dc->SetBkMode(mode);
      dc->SetTextColor(text);
    } else {
      dc->DrawText(list.items[static_cast<size_t>(i)].text.c_str(), &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    }
  }
}

// A vertical scroll bar along the right side of a client area: the bar, its arrow boxes at both
// ends and the track between them.
void RightScrollBar(const CRect& client, CRect* bar, CRect* up, CRect* down, CRect* track) {
  // The bar is no wider than the client area, so a very narrow control does not get a bar that
  // starts left of its edge.
  const int width = std::min(GetSystemMetrics(SM_CXVSCROLL), client.Width());
  *bar = CRect(client.right - width, client.top, client.right, client.bottom);
  // Each arrow takes at most half the height, so the two cannot overlap. With a width of 16 and a
  // height of 200 the track runs from 16 to 184; with a height of 20 the arrows take 10 each and
  // no track is left.
  const int arrow = std::min(width, client.Height() / 2);
  *up = CRect(bar->left, bar->top, bar->right, bar->top + arrow);
  *down = CRect(bar->left, bar->bottom - arrow, bar->right, bar->bottom);
  *track = CRect(bar->left, up->bottom, bar->right, down->top);
}
// The thumb on the track for `visible` of `total` lines with `top` the first shown (at least 8
// pixels long); none when the track has no room or every line shows.
CRect ThumbOn(const CRect& track, int visible, int total, int top) {
  // This return also guards the division below, since total - visible is above 0 afterwards.
  if (total <= visible || track.Height() <= 0) return CRect();
  const int length = std::min(track.Height(), std::max(8, track.Height() * visible / total));
  // The thumb's free way is shared out over the lines that can be first. For a track of 100 pixels
  // from y = 16, 10 of 50 lines visible and top 20: the length is 20 and the thumb starts at 16 +
  // 80 * 20 / 40 = 56.
  const int at = track.top + (track.Height() - length) * top / (total - visible);
  return CRect(track.left, at, track.right, at + length);
}

// A vertical scroll bar drawn plain, in the layer's button greys: the track and arrows in the
// face colour, raised arrow boxes and thumb, and no thumb while everything shows.
void PaintScrollBar(CDC& dc, const CRect& bar, const CRect& up, const CRect& down, const CRect& thumb) {
  dc.FillSolidRect(&bar, GetSysColor(COLOR_BTNFACE));
  // An empty thumb means there is nothing to scroll, and the arrows then take the other grey to
  // show it.
  const COLORREF glyph = thumb.IsRectEmpty() ? GetSysColor(COLOR_BTNSHADOW) : GetSysColor(COLOR_GRAYTEXT);
  for (const CRect* box : {&up, &down}) {
    if (box->IsRectEmpty()) continue;
    dc.Draw3dRect(box, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    // A small triangle pointing away from the track.
    const int cx = box->left + box->Width() / 2, cy = box->top + box->Height() / 2;
    for (int row = 0; row < 4; ++row) {
      // The triangle is built from rows 1, 3, 5 and 7 pixels wide; the upper arrow adds them
      // downwards from its tip and the lower one upwards.
      const int y = box == &up ? cy - 2 + row : cy + 1 - row;
      dc.FillSolidRect(cx - row, y, 2 * row + 1, 1, glyph);
    }
  }
  if (!thumb.IsRectEmpty()) {
    dc.FillSolidRect(&thumb, GetSysColor(COLOR_BTNSHADOW));
    dc.Draw3dRect(&thumb, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_GRAYTEXT));
  }
}

// A control's painting: the context and the client area, filled with the brush the parent
// answered to the control's colour request.
struct ControlPaint {
  // The order of the members matters: they are initialised as declared, and asking for the brush
  // needs the finished context.
  CPaintDC dc;
  CRect client;
  HBRUSH brush;
  ControlPaint(HWND h, UINT ctlcolor, HWND to = nullptr)
      : dc(CWnd::FromHandle(h)), client(ClientOf(h)), brush(RequestColors(h, ctlcolor, &dc, to)) {
    FillWith(&dc, client, brush);
  }
};

// ----------------------------------------------------------------------------------------------

class ButtonProc final : public ClassProc {
 public:
  // A button's state is the check mark and whether it is held down. Mouse, keyboard and BM_CLICK
  // all end in Click, which changes the check where the type does so by itself and then tells the
  // parent.
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    const DWORD type = win->style & BS_TYPEMASK;
    switch (m) {
      case BM_GETCHECK: return check_;
      case BM_SETCHECK:
        check_ = static_cast<int>(w);
        InvalidateTree(h);
        return 0;
      // The check state sits in the low two bits, 0x4 is added while pushed and 0x8 with the
      // focus: a checked button with the focus answers 1 + 8 = 9.
      case BM_GETSTATE: return check_ | (pushed_ ? 0x4 : 0) | (HasFocus(h) ? 0x8 : 0);
      case BM_SETSTYLE:
        // The low 16 bits hold the button's own styles and are replaced; the general window styles
        // above them, such as WS_GROUP or WS_TABSTOP, stay.
        win->style = (win->style & 0xFFFF0000u) | (static_cast<DWORD>(w) & 0xFFFF);
        if (l) InvalidateTree(h);
        return 0;
      case BM_CLICK:
        if (!Disabled(h)) Click(h, type);
        return 0;
      case WM_LBUTTONDOWN:
        if (Disabled(h) || type == BS_GROUPBOX) return 0;
        pushed_ = true;
        ::SetFocus(h);
        // The button keeps the mouse until it is let go: a release outside clicks nothing and
        // still ends the push.
        ::SetCapture(h);
        InvalidateTree(h);
        return 0;
      case WM_LBUTTONUP:
        if (::GetCapture() == h) ::ReleaseCapture();
        // pushed_ is cleared and the mouse let go before Click, because the parent's handler runs
        // inside it and may open a dialog that needs the mouse. A release without an earlier press
        // here clicks nothing.
        if (pushed_) {
          pushed_ = false;
          InvalidateTree(h);
          if (ClientOf(h).PtInRect(CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l)))) Click(h, type);
        }
        return 0;
      case WM_KEYDOWN:
        // The space bar clicks when it is let go, as the mouse button does; the repeated key-down
        // messages of a held key only set the flag again.
        if (w == VK_SPACE && !Disabled(h)) pushed_ = true;
        return 0;
      case WM_KEYUP:
        if (w == VK_SPACE && pushed_) {
          pushed_ = false;
          Click(h, type);
        }
        return 0;
      case WM_SETFOCUS:
      case WM_KILLFOCUS:
        // Losing the focus in the middle of a press calls it off: the key or mouse button let go
        // afterwards finds pushed_ false and clicks nothing.
        if (m == WM_KILLFOCUS) pushed_ = false;
        InvalidateTree(h);
        return 0;
      case WM_GETDLGCODE:
        if (type == BS_GROUPBOX) return DLGC_STATIC;
        // The dialog's keyboard handling learns from these codes which button is the default one
        // and which could become it; check boxes and radio buttons answer as plain buttons.
        if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        return DLGC_BUTTON;
      case WM_PAINT: Paint(h, type); return 0;
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  static bool IsCheck(DWORD t) {
    return t == BS_CHECKBOX || t == BS_AUTOCHECKBOX || t == BS_3STATE || t == BS_AUTO3STATE;
  }
  static bool IsRadio(DWORD t) { return t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON; }

  // The new state is in place before BN_CLICKED goes out, so a handler that asks with BM_GETCHECK
  // reads the state after the click. Types without AUTO in their name keep their check mark and
  // leave the change to the parent.
  void Click(HWND h, DWORD type) {
    if (type == BS_AUTOCHECKBOX) check_ = check_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    // Goes round unchecked, checked, indeterminate: 0, 1, 2 and back to 0.
    if (type == BS_AUTO3STATE) check_ = (check_ + 1) % 3;
    if (type == BS_AUTORADIOBUTTON) {
      // The other automatic radio buttons of the group go off.
      Window* win = Find(h);
      if (Window* parent = Find(win->parent)) {
        auto it = std::find(parent->children.begin(), parent->children.end(), h);
        // A group reaches from a control with WS_GROUP up to the one before the next WS_GROUP.
        // With children A (group), B, C and D (group), a click on C walks back to A, clears A and
        // B and stops at D.
        auto begin = it;
        while (begin != parent->children.begin() && !(Find(*begin)->style & WS_GROUP)) --begin;
        for (auto i = begin; i != parent->children.end(); ++i) {
          Window* c = Find(*i);
          if (i != begin && (c->style & WS_GROUP)) break;
          if (*i != h && c->class_name == L"Button" && (c->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            ::SendMessage(*i, BM_SETCHECK, BST_UNCHECKED, 0);
        }
      }
      // The button is set even if it was set before, and the parent is told on every click, also
      // when nothing changed.
      check_ = BST_CHECKED;
    }
    InvalidateTree(h);
    NotifyParent(h, BN_CLICKED);
  }

  void Paint(HWND h, DWORD type) {
    CPaintDC dc(CWnd::FromHandle(h));
    Window* win = Find(h);
    const CRect client = ClientOf(h);
    // An owner-drawn button asks for no colours and fills nothing: the parent paints the whole
    // client area, and the check mark is passed as a state bit.
    if (type == BS_OWNERDRAW) {
      OwnerDraw(h, &dc, ODT_BUTTON, 0, DrawState(h, pushed_) | (check_ ? ODS_CHECKED : 0), client, 0);
      return;
    }
    const bool push = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
    HBRUSH brush = RequestColors(h, push ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC, &dc);
    FillWith(&dc, client, brush);
    if (Disabled(h)) dc.SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    dc.SetBkMode(TRANSPARENT);
    if (push) {
      // A pushed button swaps the light and dark edges and moves its text a pixel right and down,
      // which makes it look pressed in.
      dc.Draw3dRect(&client, pushed_ ? GetSysColor(COLOR_BTNSHADOW) : GetSysColor(COLOR_BTNHIGHLIGHT),
                    pushed_ ? GetSysColor(COLOR_BTNHIGHLIGHT) : GetSysColor(COLOR_BTNSHADOW));
      CRect text = client;
      if (pushed_) text.OffsetRect(1, 1);
      dc.DrawText(win->text.c_str(), &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      if (HasFocus(h)) {
        CRect f = client;
        f.DeflateRect(3, 3);
        dc.DrawFocusRect(&f);
      }
      return;
    }
    if (type == BS_GROUPBOX) {
      // The frame starts 6 pixels down so that its upper line runs behind the middle of the
      // caption, which is 13 pixels high.
      CRect frame(client.left, client.top + 6, client.right, client.bottom);
      dc.Draw3dRect(&frame, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
      CRect text(client.left + 8, client.top, client.right - 8, client.top + 13);
      dc.DrawText(win->text.c_str(), &text, DT_LEFT | DT_SINGLELINE);
      return;
    }
    const bool left_text = (win->style & BS_LEFTTEXT) != 0;
    const int box = 13;
    const int top = (client.Height() - box) / 2;
    // The box stands at the left edge, or at the right with BS_LEFTTEXT, and is centred over the
    // height: in a control 21 pixels high it runs from y = 4 to 17.
    CRect b(left_text ? client.right - box : 0, top, left_text ? client.right : box, top + box);
    dc.FillSolidRect(&b, GetSysColor(COLOR_WINDOW));
    dc.Draw3dRect(&b, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    if (check_) {
      CRect mark = b;
      mark.DeflateRect(3, 3);
      // The third state is the same mark in grey, so it can be told from a set one.
      dc.FillSolidRect(&mark,
                       check_ == BST_INDETERMINATE ? GetSysColor(COLOR_GRAYTEXT) : GetSysColor(COLOR_WINDOWTEXT));
    }
    (void)IsCheck(type), (void)IsRadio(type);
    CRect text = client;
    if (left_text)
      text.right = b.left - 4;
    else
      text.left = b.right + 4;
    dc.DrawText(win->text.c_str(), &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  }

  // Holds one of BST_UNCHECKED, BST_CHECKED and BST_INDETERMINATE, though BM_SETCHECK stores what
  // it is given without a check.
  int check_ = BST_UNCHECKED;
  bool pushed_ = false;
};

// ----------------------------------------------------------------------------------------------

// A multi-line edit keeps the first line it shows (wrapped lines, counted as they are drawn).
// Like the platform's, it scrolls its caret into view when the program sets the selection or
// replaces it and when the user types or moves the caret; setting the whole text puts the caret
// at the start and so shows the first line. A log appended to by setting its text and then the
// caret after it therefore shows its newest lines after every append, also when the user had
// scrolled back; between appends the user's scrolling stays. With WS_VSCROLL a scroll bar takes
// the control's right strip: arrows at both ends, a press on the track pages, the thumb drags.
class EditProc final : public ClassProc {
 public:
  // The text itself lives in the window's record and this object adds selection, limit and
  // scrolling. User edits and EM_REPLACESEL pass through Replace, while WM_SETTEXT swaps the whole
  // text; both end in Changed, which repaints and notifies.
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    // A reference to the record's text, so an assignment here is at once what the window holds.
    std::wstring& text = win->text;
    const bool multi = (win->style & ES_MULTILINE) != 0;
    switch (m) {
      case WM_SETTEXT:
        text = l ? reinterpret_cast<const wchar_t*>(l) : L"";
        // The old positions may lie past the end of the new text, so they are reset before the
        // parent hears of the change and can ask for them.
        start_ = end_ = 0;
        top_ = 0;
        Changed(h);
        return TRUE;
      case WM_CHAR: {
        if (win->style & ES_READONLY) return 0;
        wchar_t ch = static_cast<wchar_t>(w);
        if (ch == VK_BACK) {
          // Without a selection the character before the caret is selected first, and Replace then
          // deletes it: a caret at 5 becomes the range 4 to 5. At the start of the text the range
          // stays empty and nobody is notified.
          if (start_ == end_ && start_ > 0) --start_;
          Replace(h, L"");
          return 0;
        }
        // Return breaks the line in a multi-line edit with ES_WANTRETURN; elsewhere it falls
        // through to the test below and is dropped with the other control characters.
        if (ch == L'\r' && multi && (win->style & ES_WANTRETURN)) {
          Replace(h, L"\r\n");
          return 0;
        }
        if (ch < 0x20) return 0;
        // This filter and the upper-casing below apply to typed characters; text set by the
        // program or put in with EM_REPLACESEL goes in as it is.
        if ((win->style & ES_NUMBER) && !(ch >= L'0' && ch <= L'9')) return 0;
        if (win->style & ES_UPPERCASE) ch = static_cast<wchar_t>(std::towupper(ch));
        Replace(h, std::wstring(1, ch));
        return 0;
      }
      case WM_KEYDOWN:
        // A read-only view has no caret to move up and down: those keys scroll it.
        if (multi && (win->style & ES_READONLY)) {
          switch (w) {
            case VK_UP: ScrollTo(h, top_ - 1); return 0;
            case VK_DOWN: ScrollTo(h, top_ + 1); return 0;
            case VK_PRIOR: ScrollTo(h, top_ - Measure(h).visible); return 0;
            case VK_NEXT: ScrollTo(h, top_ + Measure(h).visible); return 0;
            default: break;
          }
        }
        switch (w) {
          case VK_DELETE:
            if (win->style & ES_READONLY) return 0;
            // Without a selection the character after the caret is selected and then deleted; at
            // the end of the text nothing happens.
            if (start_ == end_ && end_ < text.size()) ++end_;
            Replace(h, L"");
            return 0;
          case VK_LEFT:
            // A selection collapses to its start, and a plain caret moves one to the left but not
            // below 0: 3 to 7 becomes 3, 5 becomes 4, 0 stays.
            start_ = end_ = std::min(start_, end_) > 0 && start_ == end_ ? start_ - 1 : std::min(start_, end_);
            break;
          case VK_RIGHT:
            // The mirror of the left key: 3 to 7 collapses to 7, and a caret at the end of the
            // text stays there.
            start_ = end_ = start_ == end_ ? std::min(text.size(), end_ + 1) : std::max(start_, end_);
            break;
          // Home and End (with Control or without) go to the text's start and end: the view's
          // first and last lines.
          case VK_HOME: start_ = end_ = 0; break;
          case VK_END: start_ = end_ = text.size(); break;
          default: return 0;
        }
        ScrollCaret(h);
        return 0;
      case EM_SETSEL: {
        const intptr_t s = static_cast<intptr_t>(w), e = static_cast<intptr_t>(l);
        // A negative start drops the selection and leaves the caret at its end. A negative end
        // reaches to the end of the text, so 0 and -1 select everything.
        if (s < 0) {
          start_ = end_;
        } else {
          start_ = std::min(static_cast<size_t>(s), text.size());
          end_ = e < 0 ? text.size() : std::min(static_cast<size_t>(e), text.size());
          // Puts the range in order, whichever way round the caller gave it; both ends have been
          // cut to the text's length by now.
          if (start_ > end_) std::swap(start_, end_);
        }
        ScrollCaret(h);
        InvalidateTree(h);
        return 0;
      }
      case EM_GETSEL:
        if (w) *reinterpret_cast<DWORD*>(w) = static_cast<DWORD>(start_);
        if (l) *reinterpret_cast<DWORD*>(l) = static_cast<DWORD>(end_);
        // The packed answer has 16 bits for each position; a longer text's positions come whole
        // through the two pointers.
        return MAKELPARAM(static_cast<int>(start_), static_cast<int>(end_));
      // Goes through Replace, so the length limit holds and EN_UPDATE and EN_CHANGE are sent as
      // for typing. ES_READONLY stops the user's keys, not this message.
      case EM_REPLACESEL: Replace(h, l ? reinterpret_cast<const wchar_t*>(l) : L""); return 0;
      case EM_SCROLLCARET: ScrollCaret(h); return TRUE;
      // 0 asks for the largest limit. Replace checks the limit; WM_SETTEXT does not look at it.
      case EM_LIMITTEXT: limit_ = w == 0 ? 0x7FFFFFFE : static_cast<size_t>(w); return 0;
      case EM_GETLIMITTEXT: return static_cast<LRESULT>(limit_);
      case EM_SETREADONLY:
        if (w)
          win->style |= ES_READONLY;
        else
          win->style &= ~ES_READONLY;
        InvalidateTree(h);
        return TRUE;
      case EM_GETLINECOUNT: return 1 + std::count(text.begin(), text.end(), L'\n');
      case EM_GETFIRSTVISIBLELINE: return multi ? top_ : 0;
      case EM_LINESCROLL:
        if (!multi) return FALSE;
        // The vertical count in lParam is relative to the first line shown, and ScrollTo cuts it
        // to the lines there are. The horizontal count in wParam has no effect, since the lines
        // wrap.
        ScrollTo(h, top_ + static_cast<int>(l));
        return TRUE;
      case WM_VSCROLL:
        if (!multi) return 0;
        switch (LOWORD(w)) {
          case SB_LINEUP: ScrollTo(h, top_ - 1); break;
          case SB_LINEDOWN: ScrollTo(h, top_ + 1); break;
          case SB_PAGEUP: ScrollTo(h, top_ - Measure(h).visible); break;
          case SB_PAGEDOWN: ScrollTo(h, top_ + Measure(h).visible); break;
          case SB_THUMBTRACK:
          // HIWORD(w) is the number of the line to show first, not a pixel position.
          case SB_THUMBPOSITION: ScrollTo(h, static_cast<int>(HIWORD(w))); break;
          case SB_TOP: ScrollTo(h, 0); break;
          case SB_BOTTOM: ScrollTo(h, Measure(h).MaxTop()); break;
          default: break;
        }
        return 0;
      case WM_MOUSEWHEEL: {
        if (!multi) return 0;
        // Three lines a notch; part notches add up until they make one.
        wheel_ += GET_WHEEL_DELTA_WPARAM(w);
        // The division cuts towards zero and the rest keeps its sign: turns of 50, 50 and 50 make
        // one notch of 120 at the third and leave 30. A turn away from the user is positive and
        // lowers the first line.
        const int notches = wheel_ / WHEEL_DELTA;
        wheel_ -= notches * WHEEL_DELTA;
        if (notches) ScrollTo(h, top_ - 3 * notches);
        return 0;
      }
      case WM_LBUTTONDOWN: {
        if (Disabled(h)) return 0;
        const CPoint p(GET_X_LPARAM(l), GET_Y_LPARAM(l));
        if (multi && (win->style & WS_VSCROLL)) {
          const Layout lay = Measure(h);
          // A press on the scroll bar scrolls without taking the focus, while a press on the text
          // does take it.
          if (lay.bar.PtInRect(p)) {
            PressBar(h, lay, p);
            return 0;
          }
        }
        ::SetFocus(h);
        return 0;
      }
      case WM_MOUSEMOVE:
        if (dragging_) {
          // Another window may have taken the mouse without a button-up arriving here; the drag
          // then ends instead of following a free pointer.
          if (::GetCapture() != h) {
            dragging_ = false;
            return 0;
          }
          const Layout lay = Measure(h);
          const int room = lay.track.Height() - lay.thumb.Height();
          if (room > 0) {
            const int moved = GET_Y_LPARAM(l) - grab_ - lay.track.top;
            // The reverse of ThumbOn, rounded to the nearest line. With 80 pixels of way and 40
            // possible first lines, a thumb moved by 40 gives (40 * 40 + 40) / 80 = 20.
            ScrollTo(h, (std::clamp(moved, 0, room) * lay.MaxTop() + room / 2) / room);
          }
        }
        return 0;
      case WM_LBUTTONUP:
        if (dragging_) {
          dragging_ = false;
          if (::GetCapture() == h) ::ReleaseCapture();
        }
        return 0;
      case WM_SETFOCUS:
        InvalidateTree(h);
        NotifyParent(h, EN_SETFOCUS);
        return 0;
      case WM_KILLFOCUS:
        InvalidateTree(h);
        NotifyParent(h, EN_KILLFOCUS);
        return 0;
      case WM_GETDLGCODE: {
        LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
        // With DLGC_WANTALLKEYS the dialog leaves Return to the edit; without it the key would
        // press the default button.
        if (multi && (win->style & ES_WANTRETURN)) code |= DLGC_WANTALLKEYS;
        return code;
      }
      case WM_PAINT: Paint(h, win); return 0;
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  // Where a multi-line edit's parts are and how its lines fall, for its present text and size.
  struct Layout {
    CRect text;           // where the lines are drawn
    CRect bar, up, down;  // the scroll bar and its arrows (empty without WS_VSCROLL)
    CRect track, thumb;   // between the arrows; no thumb when every line shows
    int line_height = 1, total = 1, visible = 1, top = 0;
    UINT format = 0;
    // The last line that may stand first; 0 when all lines fit, which is what makes ScrollTo do
    // nothing then.
    int MaxTop() const { return std::max(0, total - visible); }
  };

  // Measuring and drawing must use the same flags, or the counted lines would not be those on the
  // screen. A multi-line edit wraps at words, a single-line one centres its line over the height.
  static UINT Format(const Window* win) {
    const UINT align = (win->style & ES_RIGHT) ? DT_RIGHT : (win->style & ES_CENTER) ? DT_CENTER : DT_LEFT;
    return align | ((win->style & ES_MULTILINE) ? (DT_WORDBREAK | DT_EXPANDTABS) : (DT_SINGLELINE | DT_VCENTER));
  }
  // Every character of a password becomes one star, so the length and with it each caret position
  // stay the same.
  static std::wstring Shown(const Window* win) {
    std::wstring shown = win->text;
    if (win->style & ES_PASSWORD) shown.assign(shown.size(), L'*');
    return shown;
  }
  static int LinesIn(CDC& dc, const std::wstring& s, const Layout& lay) {
    CRect r(lay.text.left, 0, lay.text.right, 0);
    // DT_CALCRECT draws nothing and stretches the rectangle to the height the wrapped text needs;
    // divided by the line height this is the number of lines. An empty text counts as one.
    dc.DrawText(s.c_str(), &r, DT_CALCRECT | lay.format);
    return std::max(1, r.Height() / lay.line_height);
  }
  // Measured with the control's font, wrapped at the width the lines are drawn in.
  Layout Measure(HWND h, CDC* with = nullptr) const {
    Window* win = Find(h);
    CDC own;
    // Outside a paint there is no context at hand, so a memory context with the control's font is
    // made for the measuring.
    if (!with) {
      own.CreateCompatibleDC(nullptr);
      own.SelectObject(CFont::FromHandle(FontOf(h)));
      with = &own;
    }
    CDC& dc = *with;
    Layout lay;
    const CRect client = ClientOf(h);
    lay.text = client;
    // The bar takes its strip before the text is measured, because the narrower width changes
    // where the lines wrap and so how many there are.
    if ((win->style & ES_MULTILINE) && (win->style & WS_VSCROLL)) {
      RightScrollBar(client, &lay.bar, &lay.up, &lay.down, &lay.track);
      lay.text.right = lay.bar.left;
    }
    lay.text.DeflateRect(2, 1);
    lay.format = Format(win);
    CRect one(0, 0, 0, 0);
    dc.DrawText(L"X", &one, DT_CALCRECT | lay.format);
    // At least 1, since the line height is a divisor in LinesIn and below.
    lay.line_height = std::max(1, static_cast<int>(one.Height()));
    // A single-line edit keeps the defaults of one line in total and one visible, so its MaxTop is
    // 0 and it cannot scroll.
    if (!(win->style & ES_MULTILINE)) return lay;
    lay.total = LinesIn(dc, Shown(win), lay);
    // A client area 50 pixels high leaves 48 after the margins; with lines of 13 pixels that makes
    // 3 visible lines and a text box cut to 39.
    lay.visible = std::max(1, lay.text.Height() / lay.line_height);
    // Whole lines only, as the platform's edit cuts its text box: no half line at the bottom.
    lay.text.bottom = std::min(lay.text.bottom, lay.text.top + lay.visible * lay.line_height);
    // top_ may be out of date after the text became shorter or the window larger; the layout works
    // with a corrected value and Paint stores it back.
    lay.top = std::clamp(top_, 0, lay.MaxTop());
    lay.thumb = ThumbOn(lay.track, lay.visible, lay.total, lay.top);
    return lay;
  }

  void ScrollTo(HWND h, int line) {
    // Each request to scroll ends here, so callers can pass a line below 0 or past the end. A line
    // that is already first causes no repaint.
    const int top = std::clamp(line, 0, Measure(h).MaxTop());
    if (top == top_) return;
    top_ = top;
    InvalidateTree(h);
  }
  void ScrollCaret(HWND h) {
    Window* win = Find(h);
    if (!(win->style & ES_MULTILINE)) return;
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    dc.SelectObject(CFont::FromHandle(FontOf(h)));
    const Layout lay = Measure(h, &dc);
    const int caret = LinesIn(dc, Shown(win).substr(0, std::min(end_, win->text.size())), lay) - 1;
    if (caret < top_)
      ScrollTo(h, caret);
    else if (caret >= top_ + lay.visible)
      ScrollTo(h, caret - lay.visible + 1);
  }
  // A press on the bar: an arrow steps a line, the track pages towards the press, the thumb is
  // taken to be dragged until the button is let go (wherever the pointer then is).
  void PressBar(HWND h, const Layout& lay, CPoint p) {
    if (lay.up.PtInRect(p)) {
      ScrollTo(h, top_ - 1);
    } else if (lay.down.PtInRect(p)) {
      ScrollTo(h, top_ + 1);
    } else if (lay.thumb.IsRectEmpty()) {
      // All lines show and the bar has no thumb, so a press on its track means nothing.
      return;
    } else if (p.y < lay.thumb.top) {
      ScrollTo(h, top_ - lay.visible);
    } else if (p.y >= lay.thumb.bottom) {
      ScrollTo(h, top_ + lay.visible);
    } else {
      dragging_ = true;
      // Remembers how far below the thumb's upper edge the press was; without it the thumb would
      // jump to the pointer at the first move.
      grab_ = p.y - lay.thumb.top;
      ::SetCapture(h);
    }
  }

  // EN_UPDATE comes before EN_CHANGE, the order the platform's edit uses. The new text and
  // selection must be in place before this call, because a handler may read them or set the text
  // again.
  void Changed(HWND h) {
    InvalidateTree(h);
    NotifyParent(h, EN_UPDATE);
    NotifyParent(h, EN_CHANGE);
  }
  void Replace(HWND h, const std::wstring& with) {
    Window* win = Find(h);
    std::wstring& text = win->text;
    // Positions are ordered and cut to the text first, so a selection that lies past the end
    // cannot reach the replace below.
    const size_t s = std::min(std::min(start_, end_), text.size()), e = std::min(std::max(start_, end_), text.size());
    // An empty range replaced by nothing is no change, so no notification goes out; Backspace at
    // the start and Delete at the end arrive here.
    if (s == e && with.empty()) return;
    // The length after the change counts: 10 characters with 4 selected and 6 put in make 12.
    // Above the limit the text stays whole as it was, without a shortened insert, and the parent
    // gets EN_MAXTEXT.
    if (text.size() - (e - s) + with.size() > limit_) {
      NotifyParent(h, EN_MAXTEXT);
      return;
    }
    text.replace(s, e - s, with);
    // The caret goes behind the new text with nothing selected, and is scrolled into view before
    // the parent is told.
    start_ = end_ = s + with.size();
    ScrollCaret(h);
    Changed(h);
  }
  void Paint(HWND h, Window* win) {
    // As on the platform, an edit the user cannot write in asks for a static's colours, so dialogs
    // give such fields their grey in WM_CTLCOLORSTATIC.
    const bool as_static = (win->style & ES_READONLY) || Disabled(h);
    ControlPaint paint(h, as_static ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
    CDC& dc = paint.dc;
    if (Disabled(h)) dc.SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    const Layout lay = Measure(h, &dc);
    CRect r = lay.text;
    if (win->style & ES_MULTILINE) {
      // The lines above the first shown are drawn out of the box, cut off by the clip.
      top_ = lay.top;
      // The whole text is drawn each time, moved up by the hidden lines: with top_ = 3 and lines
      // of 13 pixels it starts 39 pixels above the box.
      r.top -= top_ * lay.line_height;
      const int saved = dc.SaveDC();
      dc.IntersectClipRect(&lay.text);
      dc.DrawText(Shown(win).c_str(), &r, lay.format);
      // Takes the clip away again, as the scroll bar painted next lies outside the text box.
      dc.RestoreDC(saved);
      if (win->style & WS_VSCROLL) PaintBar(dc, lay);
      return;
    }
    dc.DrawText(Shown(win).c_str(), &r, lay.format);
  }
  static void PaintBar(CDC& dc, const Layout& lay) { PaintScrollBar(dc, lay.bar, lay.up, lay.down, lay.thumb); }

  // Positions in characters with start_ not above end_; equal values mean a caret without a
  // selection, and the caret counts as being at end_.
  size_t start_ = 0, end_ = 0;
  size_t limit_ = 30000;
  int top_ = 0;    // the first line shown
  int wheel_ = 0;  // the wheel's turn not yet a notch
  bool dragging_ = false;
  int grab_ = 0;  // where in the thumb the drag took it
};

// ----------------------------------------------------------------------------------------------

class ComboProc;

// The opened list of a combo box: a pop-up of its own ("ComboLBox") under its combo box (above
// it where the screen ends below), so that no edge of the combo's dialog cuts it. It shows at
// most kRows rows; with more items a scroll bar takes its right strip (arrows at both ends, a
// press on the track pages, the thumb drags) and the wheel scrolls it, and the row the keyboard
// moves to is scrolled into view. A press on a row picks it; a press elsewhere goes where it
// lands (one that takes the focus from the combo box closes the list, as one on the combo box
// does).
class ComboListProc final : public ClassProc {
 public:
  static constexpr int kRows = 8;
  // The combo box this list belongs to. Items and selection live in its ComboProc and are looked
  // up through this handle each time, so the list has nothing of its own to keep in step.
  HWND combo = nullptr;
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override;
  // The list opens at its first rows, scrolled so that the current one shows.
  void Opened(HWND h, int current) {
    top_ = 0;
    wheel_ = 0;
    dragging_ = false;
    // Needs the list's final size, since the number of visible rows is taken from its height; Drop
    // therefore places the window first.
    ShowRow(h, current);
  }
  // Ends a drag with the list, or the next opening would start with the thumb still held.
  void Closed() { dragging_ = false; }
  // Scrolls the least that makes the row show.
  void ShowRow(HWND h, int row) {
    const Layout lay = Measure(h);
    if (row < 0) return;
    if (row < lay.top)
      ScrollTo(h, row);
    else if (row >= lay.top + lay.visible)
      ScrollTo(h, row - lay.visible + 1);
  }

 private:
  struct Layout {
    CRect rows;                  // where the rows are drawn
    CRect bar, up, down, track;  // the scroll bar (empty when every row shows)
    CRect thumb;                 // on the track
    int total = 0, visible = 1, top = 0;
    // 0 when every row shows.
    int MaxTop() const { return std::max(0, total - visible); }
  };
  Layout Measure(HWND h) const;
  void ScrollTo(HWND h, int top) {
    const int clamped = std::clamp(top, 0, Measure(h).MaxTop());
    if (clamped == top_) return;
    top_ = clamped;
    InvalidateTree(h);
  }
  void Press(HWND h, CPoint p);
  int top_ = 0;    // the first row shown
  int wheel_ = 0;  // the wheel's turn not yet a notch
  bool dragging_ = false;
  int grab_ = 0;  // where in the thumb the drag took it
};

class ComboProc final : public ClassProc {
 public:
  ItemList list;
  // The text in the selection field. For the two kinds with an edit field it may differ from every
  // item; picking an item overwrites it.
  std::wstring edit;
  bool dropped = false;
  HWND list_window = nullptr;

  // Null when the window is gone or is not a combo box, which is how the list finds out that its
  // owner was destroyed during a notification.
  static ComboProc* Of(HWND combo) {
    Window* w = Find(combo);
    return w ? dynamic_cast<ComboProc*>(w->proc.get()) : nullptr;
  }

  // The user picked an item: the selection changes and the parent hears of it.
  void UserSelect(HWND h, int index) {
    // Bad indexes and the item already selected are dropped here, so the keys can pass one past
    // either end and the parent hears of real changes only.
    if (index < 0 || index >= list.Count() || index == list.cur) return;
    list.cur = index;
    edit = list.Current();
    InvalidateTree(h);
    if (Window* lw = Find(list_window)) {
      if (dropped) static_cast<ComboListProc*>(lw->proc.get())->ShowRow(list_window, index);
      InvalidateTree(list_window);
    }
    // Last, because the handler may change the list or destroy the combo box.
    NotifyParent(h, CBN_SELCHANGE);
  }
  // Opens or closes the list; asking for the present state does nothing. `accepted` decides
  // whether closing reports CBN_SELENDOK or CBN_SELENDCANCEL, and CBN_CLOSEUP follows in both
  // cases.
  void Drop(HWND h, bool open, bool accepted) {
    if (open == dropped) return;
    if (open) {
      // Sent before the list is measured, since many dialogs fill a combo box in this handler and
      // the height below depends on the item count. The handler may also destroy the window, hence
      // the check after it.
      NotifyParent(h, CBN_DROPDOWN);
      if (!Find(h)) return;
      dropped = true;
      if (Window* lw = Find(list_window)) {
        Window* cw = Find(h);
        CRect combo_on_screen;
        CWnd::FromHandle(h)->GetWindowRect(&combo_on_screen);
        const int rows = std::clamp(list.Count(), 1, ComboListProc::kRows);
        // From 1 to 8 rows and 4 pixels more; an empty list still opens with the height of one
        // row.
        const int height = rows * kDialogBaseUnitY + 4;
        // Under the combo box; above it where the screen ends below and there is room above.
        const int screen_bottom = CurrentBackend().Screen().height;
        int top = combo_on_screen.bottom;
        // On a screen 768 high, a combo box from 740 to 760 and a list of 84 pixels: 760 + 84 is
        // too low and 740 - 84 = 656 fits, so the list opens at 656. Where neither side has room
        // it stays below.
        if (top + height > screen_bottom && combo_on_screen.top - height >= 0) top = combo_on_screen.top - height;
        lw->font = cw->font;
        CWnd::FromHandle(list_window)
            ->SetWindowPos(nullptr, combo_on_screen.left, top, combo_on_screen.Width(), height,
                           SWP_NOZORDER | SWP_NOACTIVATE);
        auto* proc = static_cast<ComboListProc*>(lw->proc.get());
        proc->Opened(list_window, list.cur);
        // Shown without being activated: the focus has to stay with the combo box, whose
        // WM_KILLFOCUS would close the list at once.
        CWnd::FromHandle(list_window)->ShowWindow(SW_SHOWNA);
      }
    } else {
      // Cleared before any notification: if a handler takes the focus away, the WM_KILLFOCUS it
      // causes finds the list closed already and does not close it twice.
      dropped = false;
      if (::GetCapture() == list_window) ::ReleaseCapture();
      if (Window* lw = Find(list_window)) static_cast<ComboListProc*>(lw->proc.get())->Closed();
      NotifyParent(h, accepted ? CBN_SELENDOK : CBN_SELENDCANCEL);
      // The handler above may have destroyed the list together with its combo box, so the window
      // is looked up again.
      if (Find(list_window)) CWnd::FromHandle(list_window)->ShowWindow(SW_HIDE);
      NotifyParent(h, CBN_CLOSEUP);
    }
    InvalidateTree(h);
  }

  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    const DWORD kind = win->style & 0x3;
    // The low two style bits name the kind. Both of these have an edit field whose text is free;
    // the third kind shows the selected item alone.
    const bool editable = kind == CBS_DROPDOWN || kind == CBS_SIMPLE;
    switch (m) {
      case WM_CREATE:
        if (win->parent) {
          list_window =
              CreateWindowRecord(L"ComboLBox", L"", WS_POPUP, WS_EX_TOPMOST, CRect(), TopLevelOf(h), 0, nullptr);
          if (Window* lw = Find(list_window)) static_cast<ComboListProc*>(lw->proc.get())->combo = h;
        }
        return 0;
      case WM_DESTROY:
        // Not being a child of the combo box, the list would outlive it if it were not destroyed
        // here.
        if (Find(list_window)) ::DestroyWindow(list_window);
        list_window = nullptr;
        return 0;
      case CB_ADDSTRING: return list.Insert(-1, reinterpret_cast<const wchar_t*>(l), (win->style & CBS_SORT) != 0);
      // Puts the item where the caller says, also in a combo box with CBS_SORT; CB_ADDSTRING is
      // the message that sorts.
      case CB_INSERTSTRING: return list.Insert(static_cast<intptr_t>(w), reinterpret_cast<const wchar_t*>(l), false);
      case CB_DELETESTRING: {
        const LRESULT r = list.Delete(w);
        InvalidateTree(h);
        return r;
      }
      case CB_RESETCONTENT:
        list = ItemList{};
        edit.clear();
        InvalidateTree(h);
        return 0;
      case CB_GETCOUNT: return list.Count();
      case CB_GETCURSEL: return list.cur;
      case CB_SETCURSEL:
        InvalidateTree(h);
        // An index that is not valid, -1 included, clears selection and text and answers CB_ERR,
        // so CB_ERR after a wParam of -1 is the normal answer and no failure.
        if (!list.Valid(w)) {
          list.cur = -1;
          edit.clear();
          return CB_ERR;
        }
        list.cur = static_cast<int>(w);
        edit = list.Current();
        return list.cur;
      case CB_GETLBTEXT: return list.Valid(w) ? CopyOut(list.items[w].text, l) : CB_ERR;
      case CB_GETLBTEXTLEN: return list.Valid(w) ? static_cast<LRESULT>(list.items[w].text.size()) : CB_ERR;
      case CB_FINDSTRING: return list.Find(w, reinterpret_cast<const wchar_t*>(l), false);
      case CB_FINDSTRINGEXACT: return list.Find(w, reinterpret_cast<const wchar_t*>(l), true);
      case CB_SELECTSTRING: {
        // Finds by the start of the text, searching from after item `w` and round again from the
        // top. Without a match the old selection stays, and the parent is not told in either case.
        const LRESULT i = list.Find(w, reinterpret_cast<const wchar_t*>(l), false);
        if (i >= 0) {
          list.cur = static_cast<int>(i);
          edit = list.Current();
          InvalidateTree(h);
        }
        return i;
      }
      case CB_GETITEMDATA: return list.Valid(w) ? static_cast<LRESULT>(list.items[w].data) : CB_ERR;
      case CB_SETITEMDATA:
        if (!list.Valid(w)) return CB_ERR;
        list.items[w].data = static_cast<DWORD_PTR>(l);
        return TRUE;
      case CB_SHOWDROPDOWN: Drop(h, w != 0, true); return TRUE;
      case CB_GETDROPPEDSTATE: return dropped;
      case CB_LIMITTEXT: return TRUE;
      case WM_SETTEXT: {
        const wchar_t* t = reinterpret_cast<const wchar_t*>(l);
        if (editable) {
          edit = t ? t : L"";
          InvalidateTree(h);
          return TRUE;
        }
        // Without an edit field, setting the text means selecting the item of exactly that text,
        // upper and lower case alike; an unknown text changes nothing and answers CB_ERR.
        const LRESULT i = list.Find(static_cast<WPARAM>(-1), t, true);
        if (i < 0) return CB_ERR;
        list.cur = static_cast<int>(i);
        edit = list.Current();
        InvalidateTree(h);
        return TRUE;
      }
      case WM_GETTEXT: {
        const std::wstring shown = editable ? edit : list.Current();
        if (w == 0 || !l) return 0;
        // `w` counts the terminating null: with room for 4, "Hello" is cut to "Hel" and the answer
        // is 3.
        const size_t n = std::min(shown.size(), static_cast<size_t>(w) - 1);
        return CopyOut(shown.substr(0, n), l);
      }
      case WM_GETTEXTLENGTH: return static_cast<LRESULT>((editable ? edit : list.Current()).size());
      case WM_LBUTTONDOWN:
        if (Disabled(h)) return 0;
        ::SetFocus(h);
        Drop(h, !dropped, true);
        return 0;
      case WM_KEYDOWN:
        // With the list open, Return and Escape close it and go no further; closed, they have no
        // meaning here.
        if (dropped && (w == VK_RETURN || w == VK_ESCAPE)) {
          Drop(h, false, w == VK_RETURN);
          return 0;
        }
        if (w == VK_F4) Drop(h, !dropped, true);
        if (w == VK_DOWN) UserSelect(h, list.cur + 1);
        // With nothing selected (-1) Up selects the first item, as Down does; at the first item
        // the index stays 0 and UserSelect ignores it.
        if (w == VK_UP) UserSelect(h, std::max(0, list.cur - 1));
        return 0;
      case WM_CHAR: {
        const wchar_t ch = static_cast<wchar_t>(w);
        if (!editable) {
          if (ch >= 0x20) {
            // Starts after the selected item, so typing the same letter again steps through the
            // items that begin with it and comes round to the first.
            const LRESULT i = list.Find(static_cast<WPARAM>(list.cur), std::wstring(1, ch).c_str(), false);
            if (i >= 0) UserSelect(h, static_cast<int>(i));
          }
          return 0;
        }
        // The field has no caret position: characters are added and taken away at the end of its
        // text.
        if (ch == VK_BACK) {
          if (edit.empty()) return 0;
          edit.pop_back();
        } else if (ch >= 0x20) {
          edit.push_back(ch);
        } else {
          return 0;
        }
        InvalidateTree(h);
        // The two are sent for the user's typing alone; WM_SETTEXT and the selection messages
        // above send neither.
        NotifyParent(h, CBN_EDITUPDATE);
        NotifyParent(h, CBN_EDITCHANGE);
        return 0;
      }
      case WM_SETFOCUS:
        InvalidateTree(h);
        NotifyParent(h, CBN_SETFOCUS);
        return 0;
      case WM_KILLFOCUS:
        // The user went elsewhere, so the list closes as cancelled before the parent hears of the
        // lost focus.
        if (dropped) Drop(h, false, false);
        InvalidateTree(h);
        NotifyParent(h, CBN_KILLFOCUS);
        return 0;
      // While the list is open the combo box claims all keys, so Return and Escape close the list
      // instead of the dialog.
      case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS | (dropped ? DLGC_WANTALLKEYS : 0);
      case WM_PAINT: {
        CPaintDC dc(CWnd::FromHandle(h));
        const CRect client = ClientOf(h);
        if (win->style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) {
          // Without a selection the item number is -1 as an unsigned value and the data 0; the
          // owner must check for it before it looks an item up.
          OwnerDraw(h, &dc, ODT_COMBOBOX, static_cast<UINT>(list.cur), DrawState(h, false) | ODS_COMBOBOXEDIT, client,
                    list.cur >= 0 ? list.items[static_cast<size_t>(list.cur)].data : 0);
          return 0;
        }
        HBRUSH brush = RequestColors(h, editable ? WM_CTLCOLOREDIT : WM_CTLCOLORLISTBOX, &dc);
        FillWith(&dc, client, brush);
        if (Disabled(h)) dc.SetTextColor(GetSysColor(COLOR_GRAYTEXT));
        CRect text = client;
        text.left += 3;
        // Leaves a square at the right end, as wide as the control is high, for the arrow, which
        // is drawn in rows of 7, 5, 3 and 1 pixels.
        text.right -= client.Height();
        dc.DrawText((editable ? edit : list.Current()).c_str(), &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        // The drop-down arrow.
        const int cx = client.right - client.Height() / 2, cy = client.Height() / 2;
        for (int i = 0; i < 4; ++i) dc.FillSolidRect(cx - 3 + i, cy - 2 + i, 7 - 2 * i, 1, dc.GetTextColor());
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }
};

// Computed afresh for each use from the combo's items and the window's size, so it is right after
// items came or went while the list is open. With the combo box gone the total is 0.
ComboListProc::Layout ComboListProc::Measure(HWND h) const {
  Layout lay;
  const CRect client = ClientOf(h);
  lay.rows = client;
  const ComboProc* c = ComboProc::Of(combo);
  lay.total = c ? c->list.Count() : 0;
  lay.visible = std::max(1, client.Height() / kDialogBaseUnitY);
  lay.top = std::clamp(top_, 0, lay.MaxTop());
  // Every row fits: the bar stays empty, and the rows keep the full width.
  if (lay.total <= lay.visible) return lay;
  RightScrollBar(client, &lay.bar, &lay.up, &lay.down, &lay.track);
  lay.rows.right = lay.bar.left;
  lay.thumb = ThumbOn(lay.track, lay.visible, lay.total, lay.top);
  return lay;
}

void ComboListProc::Press(HWND h, CPoint p) {
  // Kept in a local because UserSelect and Drop run the parent's handlers: one that destroys the
  // combo box destroys this object too, and `combo` could not be read afterwards.
  const HWND owner = combo;
  ComboProc* c = ComboProc::Of(owner);
  if (!c || !c->dropped) return;  // a press that reached the list after it closed
  const Layout lay = Measure(h);
  if (!ClientOf(h).PtInRect(p)) {
    // Off the list (a press that reached it while it held the mouse): the list closes.
    c->Drop(owner, false, false);
    return;
  }
  if (lay.bar.PtInRect(p)) {
    if (lay.up.PtInRect(p)) {
      ScrollTo(h, top_ - 1);
    } else if (lay.down.PtInRect(p)) {
      ScrollTo(h, top_ + 1);
    } else if (lay.thumb.PtInRect(p)) {
      // The thumb keeps the mouse until the button is let go, wherever the pointer goes.
      dragging_ = true;
      grab_ = p.y - lay.thumb.top;
      ::SetCapture(h);
    } else if (!lay.thumb.IsRectEmpty()) {
      // A press beside the thumb moves by one page towards the pointer; ScrollTo stops at both
      // ends.
      ScrollTo(h, p.y < lay.thumb.top ? top_ - lay.visible : top_ + lay.visible);
    }
    return;
  }
  // The row under the pointer counted from the first shown: with top 5 and a press in the third
  // row this is item 7. The space below the last item picks nothing.
  const int row = lay.top + p.y / kDialogBaseUnitY;
  if (row >= lay.total) return;
  c->UserSelect(owner, row);
  // Looked up again, since the handler of CBN_SELCHANGE may have destroyed the combo box. Picking
  // the row that was selected already sends no CBN_SELCHANGE but closes the list all the same.
  if ((c = ComboProc::Of(owner))) c->Drop(owner, false, true);
}

LRESULT ComboListProc::Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  ComboProc* c = ComboProc::Of(combo);
  switch (m) {
    case WM_LBUTTONDOWN: Press(h, CPoint(GET_X_LPARAM(l), GET_Y_LPARAM(l))); return 0;
    case WM_MOUSEMOVE:
      if (dragging_) {
        const Layout lay = Measure(h);
        const int room = lay.track.Height() - lay.thumb.Height();
        if (room > 0) {
          // The same reckoning as in a multi-line edit: where the thumb's upper edge would be, cut
          // to its way along the track, then turned into a row.
          const int moved = GET_Y_LPARAM(l) - grab_ - lay.track.top;
          ScrollTo(h, (std::clamp(moved, 0, room) * lay.MaxTop() + room / 2) / room);
        }
      }
      return 0;
    case WM_LBUTTONUP:
      dragging_ = false;
      if (::GetCapture() == h) ::ReleaseCapture();
      return 0;
    case WM_MOUSEWHEEL: {
      // Three rows a notch, as the platform's lists; part notches add up until they make one.
      wheel_ += GET_WHEEL_DELTA_WPARAM(w);
      const int notches = wheel_ / WHEEL_DELTA;
      wheel_ -= notches * WHEEL_DELTA;
      if (notches) ScrollTo(h, top_ - 3 * notches);
      return 0;
    }
    case WM_PAINT: {
      CPaintDC dc(CWnd::FromHandle(h));
      Window* cw = Find(combo);
      // The paint context was made before this test, so the area counts as painted even when there
      // is nothing to draw.
      if (!c || !cw) return 0;
      const Layout lay = Measure(h);
      if (!(cw->style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE))) {
        // The colours are asked of the combo box's parent, which knows the combo box and not this
        // pop-up. The bar comes after it, over the strip the fill has covered.
        PaintItems(h, &dc, c->list, lay.top, WM_CTLCOLORLISTBOX, cw->parent);
        if (!lay.bar.IsRectEmpty()) PaintScrollBar(dc, lay.bar, lay.up, lay.down, lay.thumb);
        return 0;
      }
      // An owner-drawn list's rows are its owner's to draw, as its selection field is: on the
      // list's own background, each row as a change of selection draws it (the current row
      // selected, the others not).
      FillWith(&dc, ClientOf(h), RequestColors(h, WM_CTLCOLORLISTBOX, &dc, cw->parent));
      for (int i = lay.top, y = 0; i < c->list.Count() && y < lay.rows.Height(); ++i, y += kDialogBaseUnitY) {
        const ItemList::Item& item = c->list.items[static_cast<size_t>(i)];
        // Names the combo box as the control, with its id and handle, so the owner's WM_DRAWITEM
        // code needs no case for the pop-up list.
        DRAWITEMSTRUCT dis{ODT_COMBOBOX,
                           cw->id,
                           static_cast<UINT>(i),
                           ODA_SELECT,
                           i == c->list.cur ? static_cast<UINT>(ODS_SELECTED) : 0u,
                           combo,
                           dc.GetSafeHdc(),
                           CRect(0, y, lay.rows.right, y + kDialogBaseUnitY),
                           item.data};
        Dispatch(cw->parent, WM_DRAWITEM, cw->id, reinterpret_cast<LPARAM>(&dis));
        // The owner may have destroyed the list meanwhile.
        if (!Find(combo) || ComboProc::Of(combo) != c) return 0;
      }
      if (!lay.bar.IsRectEmpty()) PaintScrollBar(dc, lay.bar, lay.up, lay.down, lay.thumb);
      return 0;
    }
    default: return PlainWindowProc(h, m, w, l);
  }
}

// ----------------------------------------------------------------------------------------------

class ListBoxProc final : public ClassProc {
 public:
  // Items and selection are in list_, the first row shown in top_. Messages from the program
  // change them without telling the parent; mouse and keyboard go through UserSelect, which does
  // tell it.
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    switch (m) {
      case LB_ADDSTRING:
        return Changed(h, list_.Insert(-1, reinterpret_cast<const wchar_t*>(l), (win->style & LBS_SORT) != 0));
      case LB_INSERTSTRING:
        return Changed(h, list_.Insert(static_cast<intptr_t>(w), reinterpret_cast<const wchar_t*>(l), false));
      case LB_DELETESTRING: return Changed(h, list_.Delete(w));
      case LB_RESETCONTENT:
        list_ = ItemList{};
        top_ = 0;
        return Changed(h, 0);
      case LB_GETCOUNT: return list_.Count();
      case LB_GETCURSEL: return list_.cur;
      case LB_SETCURSEL:
        // An index that is not valid takes the selection away and answers LB_ERR, which is
        // therefore also the answer to a deliberate -1.
        list_.cur = list_.Valid(w) ? static_cast<int>(w) : -1;
        InvalidateTree(h);
        return list_.Valid(w) ? list_.cur : LB_ERR;
      case LB_GETTEXT: return list_.Valid(w) ? CopyOut(list_.items[w].text, l) : LB_ERR;
      case LB_GETTEXTLEN: return list_.Valid(w) ? static_cast<LRESULT>(list_.items[w].text.size()) : LB_ERR;
      case LB_FINDSTRING: return list_.Find(w, reinterpret_cast<const wchar_t*>(l), false);
      case LB_FINDSTRINGEXACT: return list_.Find(w, reinterpret_cast<const wchar_t*>(l), true);
      case LB_SELECTSTRING: {
        const LRESULT i = list_.Find(w, reinterpret_cast<const wchar_t*>(l), false);
        if (i >= 0) list_.cur = static_cast<int>(i);
        // Answers with the found index or -1; a failed search leaves the selection as it was.
        return Changed(h, i);
      }
      case LB_GETTOPINDEX: return top_;
      case LB_SETTOPINDEX:
        if (!list_.Valid(w)) return LB_ERR;
        top_ = static_cast<int>(w);
        return Changed(h, 0);
      case LB_GETITEMDATA: return list_.Valid(w) ? static_cast<LRESULT>(list_.items[w].data) : LB_ERR;
      case LB_SETITEMDATA:
        if (!list_.Valid(w)) return LB_ERR;
        list_.items[w].data = static_cast<DWORD_PTR>(l);
        return TRUE;
      case WM_LBUTTONDOWN:
        if (Disabled(h)) return 0;
        ::SetFocus(h);
        // With top_ = 3 a press in the third row gives item 5. A press below the last item gives
        // an index that UserSelect turns down.
        UserSelect(h, top_ + GET_Y_LPARAM(l) / kDialogBaseUnitY);
        return 0;
      case WM_KEYDOWN:
        if (w == VK_DOWN) UserSelect(h, list_.cur + 1);
        if (w == VK_UP) UserSelect(h, std::max(0, list_.cur - 1));
        return 0;
      case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
      case WM_SETFOCUS:
      case WM_KILLFOCUS: InvalidateTree(h); return 0;
      case WM_PAINT: {
        CPaintDC dc(CWnd::FromHandle(h));
        PaintItems(h, &dc, list_, top_, WM_CTLCOLORLISTBOX, nullptr);
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  // Hands the result through, so that a message which changes the list can repaint and answer in
  // one statement.
  LRESULT Changed(HWND h, LRESULT r) {
    InvalidateTree(h);
    return r;
  }
  void UserSelect(HWND h, int index) {
    if (index < 0 || index >= list_.Count() || index == list_.cur) return;
    list_.cur = index;
    InvalidateTree(h);
    // Without LBS_NOTIFY the selection still changes, but the parent is not told, as on the
    // platform.
    if (Find(h)->style & LBS_NOTIFY) NotifyParent(h, LBN_SELCHANGE);
  }
  ItemList list_;
  int top_ = 0;
};

// ----------------------------------------------------------------------------------------------

class StaticProc final : public ClassProc {
 public:
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    switch (m) {
      case STM_SETIMAGE: {
        HBITMAP old = bitmap_;
        bitmap_ = reinterpret_cast<HBITMAP>(l);
        Changed(h);
        // The control does not delete the old bitmap: it goes back to the caller, who still has to
        // free it when it is no longer needed.
        return reinterpret_cast<LRESULT>(old);
      }
      case STM_GETIMAGE: return reinterpret_cast<LRESULT>(bitmap_);
      case WM_GETDLGCODE: return DLGC_STATIC;
      // A static has no background of its own to erase: it paints what its parent's colours ask.
      case WM_ERASEBKGND: return 0;
      case WM_SETTEXT:
      case WM_SETFONT: {
        // The default handling stores the text or font first, so the repaint asked for afterwards
        // shows the new one. For a font it happens when lParam asks for it.
        const LRESULT r = PlainWindowProc(h, m, w, l);
        if (m == WM_SETTEXT || l) Changed(h);
        return r;
      }
      case WM_PAINT: {
        ControlPaint paint(h, WM_CTLCOLORSTATIC);
        // Noted at each paint, because only the parent's answer tells whether it gave a
        // background. Changed uses it to choose which window has to be painted again.
        see_through_ = IsHollowBrush(paint.brush);
        CDC& dc = paint.dc;
        const CRect& client = paint.client;
        if ((win->style & 0x1F) == SS_BITMAP && bitmap_) {
          CDC memory;
          memory.CreateCompatibleDC(&dc);
          CBitmap* picture = CBitmap::FromHandle(bitmap_);
          CBitmap* old = memory.SelectObject(picture);
          BITMAP bm{};
          picture->GetBitmap(&bm);
          int x = 0, y = 0;
          if (win->style & SS_CENTERIMAGE)
            x = (client.Width() - bm.bmWidth) / 2, y = (client.Height() - bm.bmHeight) / 2;
          dc.BitBlt(x, y, bm.bmWidth, bm.bmHeight, &memory, 0, 0, SRCCOPY);
          // The bitmap has to leave the memory context before that is destroyed, as a bitmap can
          // be selected in one context at a time and belongs to the caller.
          memory.SelectObject(old);
          return 0;
        }
        if (Disabled(h)) dc.SetTextColor(GetSysColor(COLOR_GRAYTEXT));
        const DWORD align = win->style & 0x3;
        // SS_CENTERIMAGE puts a text on one line in the middle of the height; otherwise it wraps
        // at words from the top.
        const UINT format = (align == SS_CENTER  ? DT_CENTER
                             : align == SS_RIGHT ? DT_RIGHT
                                                 : DT_LEFT) |
                            ((win->style & SS_CENTERIMAGE) ? (DT_VCENTER | DT_SINGLELINE) : DT_WORDBREAK);
        CRect r = client;
        dc.DrawText(win->text.c_str(), &r, format);
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  // A static its parent paints no background for shows the parent through it: what it showed
  // before goes only when the parent paints that part again.
  void Changed(HWND h) {
    Window* win = Find(h);
    InvalidateTree(see_through_ && win && win->parent ? win->parent : h);
  }
  // Borrowed from the caller of STM_SETIMAGE and not freed here.
  HBITMAP bitmap_ = nullptr;
  bool see_through_ = false;
};

// ----------------------------------------------------------------------------------------------

class SpinProc final : public ClassProc {
 public:
  // The position is held in pos_, but a buddy's text comes first when it is asked for, as the user
  // may have typed there. Setting the position writes it to the buddy; a press goes through Step,
  // which asks the parent before and tells it after.
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    switch (m) {
      case WM_CREATE:
        if ((win->style & UDS_AUTOBUDDY) && win->parent) {
          // The buddy is the control made just before the spin.
          Window* parent = Find(win->parent);
          auto it = std::find(parent->children.begin(), parent->children.end(), h);
          if (it != parent->children.begin()) SetBuddy(h, *(it - 1));
        }
        return 0;
      case UDM_SETRANGE:
        // The packed form has the upper end in the low word and the lower end in the high word,
        // both as signed 16-bit numbers, so negative ends work.
        lower_ = static_cast<SHORT>(HIWORD(static_cast<UINT_PTR>(l)));
        upper_ = static_cast<SHORT>(LOWORD(static_cast<UINT_PTR>(l)));
        pos_ = Clamp(pos_);
        return 0;
      case UDM_SETRANGE32:
        lower_ = static_cast<int>(w);
        upper_ = static_cast<int>(l);
        pos_ = Clamp(pos_);
        return 0;
      case UDM_GETRANGE: return MAKELPARAM(upper_, lower_);
      case UDM_GETRANGE32:
        if (w) *reinterpret_cast<int*>(w) = lower_;
        if (l) *reinterpret_cast<int*>(l) = upper_;
        return 0;
      case UDM_SETPOS:
      case UDM_SETPOS32: {
        const int old = pos_;
        // The old message has a signed 16-bit position in the low word, the newer one all 32 bits;
        // both are cut to the range.
        pos_ = Clamp(m == UDM_SETPOS ? static_cast<SHORT>(LOWORD(static_cast<UINT_PTR>(l))) : static_cast<int>(l));
        ShowInBuddy(h);
        return old;
      }
      case UDM_GETPOS: {
        bool error = false;
        const int p = ReadBuddy(h, &error);
        // The low word is the position, and a high word other than 0 says that the buddy's text
        // was not a number, in which case the position is the last good one.
        return MAKELPARAM(p, error ? 1 : 0);
      }
      case UDM_GETPOS32: {
        bool error = false;
        const int p = ReadBuddy(h, &error);
        if (l) *reinterpret_cast<BOOL*>(l) = error ? TRUE : FALSE;
        return p;
      }
      case UDM_SETBUDDY: {
        HWND old = buddy_;
        SetBuddy(h, reinterpret_cast<HWND>(w));
        return reinterpret_cast<LRESULT>(old);
      }
      case UDM_GETBUDDY: return reinterpret_cast<LRESULT>(buddy_);
      case WM_LBUTTONDOWN: {
        if (Disabled(h)) return 0;
        const CRect client = ClientOf(h);
        const bool horizontal = (win->style & UDS_HORZ) != 0;
        // The upper half steps up, or the right half when the control lies on its side.
        const bool up = horizontal ? GET_X_LPARAM(l) >= client.Width() / 2 : GET_Y_LPARAM(l) < client.Height() / 2;
        Step(h, up);
        return 0;
      }
      case WM_PAINT: {
        ControlPaint paint(h, WM_CTLCOLORBTN);
        CDC& dc = paint.dc;
        const CRect& client = paint.client;
        CRect top(0, 0, client.right, client.bottom / 2), bottom(0, client.bottom / 2, client.right, client.bottom);
        dc.Draw3dRect(&top, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
        dc.Draw3dRect(&bottom, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  // The lower end may be the larger number, so the ends are put in order first; std::clamp needs
  // its low bound not above its high one.
  int Clamp(int p) const { return std::clamp(p, std::min(lower_, upper_), std::max(lower_, upper_)); }

  void SetBuddy(HWND h, HWND buddy) {
    buddy_ = Find(buddy) ? buddy : nullptr;
    Window* win = Find(h);
    Window* b = Find(buddy_);
    // Without an alignment style the two windows are linked and stay where they are.
    if (!b || !(win->style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT))) return;
    // Sits against the buddy's edge, the buddy's height, taking its width from the buddy.
    const int width = win->rect.Width();
    if (win->style & UDS_ALIGNRIGHT) {
      // A buddy from x = 100 to 200 and a spin 16 wide share the old space: the buddy ends at 184
      // and the spin takes 184 to 200.
      b->rect.right -= width;
      win->rect = CRect(b->rect.right, b->rect.top, b->rect.right + width, b->rect.bottom);
    } else {
      b->rect.left += width;
      win->rect = CRect(b->rect.left - width, b->rect.top, b->rect.left, b->rect.bottom);
    }
    InvalidateTree(win->parent);
  }

  // The position as the buddy shows it (the user may have typed there).
  int ReadBuddy(HWND, bool* error) {
    Window* b = Find(buddy_);
    if (!b) return pos_;
    // Thousands separators and blanks are left out before the conversion, so "1,200" reads as
    // 1200.
    std::wstring digits;
    for (wchar_t c : b->text)
      if (c != L',' && c != L' ') digits += c;
    wchar_t* end = nullptr;
    const long v = std::wcstol(digits.c_str(), &end, 10);
    // An empty text or one with anything left after the number is an error, and the last good
    // position stays in force.
    if (digits.empty() || *end != L'\0') {
      *error = true;
      return pos_;
    }
    // A typed number becomes the position, cut to the range, so the next step starts from it.
    pos_ = Clamp(static_cast<int>(v));
    return pos_;
  }

  void ShowInBuddy(HWND h) {
    Window* win = Find(h);
    // Writes to the buddy if UDS_SETBUDDYINT asks for it. An edit answers the new text with
    // EN_CHANGE, so the parent may hear of the change from the buddy first.
    if (!(win->style & UDS_SETBUDDYINT) || !Find(buddy_)) return;
    wchar_t text[16];
    std::swprintf(text, 16, L"%d", pos_);
    ::SendMessage(buddy_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  }

  // One step by the user: the parent may change or refuse it in UDN_DELTAPOS.
  void Step(HWND h, bool up) {
    bool error = false;
    // The error is not looked at: with an unreadable text the step starts from the last good
    // position.
    ReadBuddy(h, &error);
    NMUPDOWN nm{};
    nm.iPos = pos_;
    // Up moves towards upper_, whichever way the range runs: from 0 to 100 it adds 1, and in the
    // default range from 100 down to 0 it takes 1 away.
    nm.iDelta = (up == (upper_ >= lower_)) ? 1 : -1;
    LRESULT refused = 0;
    SendNotify(h, &nm.hdr, UDN_DELTAPOS, &refused);
    Window* win = Find(h);
    if (!win || refused) return;
    // Reads the step from the structure again, because the parent may have written another iDelta
    // there, such as 10 for a larger step.
    int next = pos_ + nm.iDelta;
    const int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    if (next < lo || next > hi) {
      if (!(win->style & UDS_WRAP))
        next = std::clamp(next, lo, hi);
      else
        next = next < lo ? hi : lo;
    }
    if (next != pos_) {
      pos_ = next;
      ShowInBuddy(h);
    }
    // The parent gets the scroll messages even when the position stood at its end and did not
    // change. The position in the high word has 16 bits, so larger ones are better asked for with
    // UDM_GETPOS32.
    const UINT scroll = (win->style & UDS_HORZ) ? WM_HSCROLL : WM_VSCROLL;
    if (Find(win->parent)) {
      Dispatch(win->parent, scroll, MAKEWPARAM(SB_THUMBPOSITION, static_cast<UINT>(pos_)), reinterpret_cast<LPARAM>(h));
      Dispatch(win->parent, scroll, MAKEWPARAM(SB_ENDSCROLL, static_cast<UINT>(pos_)), reinterpret_cast<LPARAM>(h));
    }
  }

  int lower_ = 100, upper_ = 0, pos_ = 0;  // the platform's default range runs backwards
  HWND buddy_ = nullptr;
};

// ----------------------------------------------------------------------------------------------

class SliderProc final : public ClassProc {
 public:
  // Keyboard and mouse go through Move, which cuts the position to the range, repaints and tells
  // the parent by scroll messages. The TBM_ messages from the program change the same fields
  // silently.
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    switch (m) {
      case TBM_GETPOS: return pos_;
      case TBM_GETRANGEMIN: return min_;
      case TBM_GETRANGEMAX: return max_;
      case TBM_SETPOS:
        // A program sets the two ends one after the other, so the minimum can be above the maximum
        // for a while; std::max keeps the bounds in the order std::clamp requires. With 200 and
        // 100 the position becomes 200.
        pos_ = std::clamp(static_cast<int>(l), min_, std::max(min_, max_));
        // A wParam of 0 asks for no repaint, and the thumb is then drawn in its new place at the
        // next paint.
        if (w) InvalidateTree(h);
        return 0;
      case TBM_SETRANGE:
        // The packed form has the minimum in the low word and the maximum in the high word, as
        // signed 16-bit numbers; larger ranges need the two separate messages.
        min_ = static_cast<SHORT>(LOWORD(static_cast<UINT_PTR>(l)));
        max_ = static_cast<SHORT>(HIWORD(static_cast<UINT_PTR>(l)));
        pos_ = std::clamp(pos_, min_, std::max(min_, max_));
        return 0;
      case TBM_SETRANGEMIN:
        min_ = static_cast<int>(l);
        pos_ = std::clamp(pos_, min_, std::max(min_, max_));
        return 0;
      case TBM_SETRANGEMAX:
        max_ = static_cast<int>(l);
        pos_ = std::clamp(pos_, min_, std::max(min_, max_));
        return 0;
      case TBM_SETPAGESIZE: {
        const int old = page_;
        page_ = static_cast<int>(l);
        return old;
      }
      case TBM_GETPAGESIZE: return page_;
      case TBM_SETLINESIZE: {
        const int old = line_;
        line_ = static_cast<int>(l);
        return old;
      }
      case TBM_GETLINESIZE: return line_;
      case WM_KEYDOWN: {
        const bool down_is_left = (win->style & TBS_DOWNISLEFT) != 0;
        switch (w) {
          case VK_RIGHT:
          case VK_DOWN: {
            // Down counts as forward, like Right, unless TBS_DOWNISLEFT turns the two vertical
            // keys round. The scroll code follows the direction of the movement and not the key.
            const bool back = w == VK_DOWN && down_is_left;
            Move(h, pos_ + (back ? -line_ : line_), back ? SB_LINEUP : SB_LINEDOWN);
            break;
          }
          case VK_LEFT:
          case VK_UP: {
            const bool forward = w == VK_UP && down_is_left;
            Move(h, pos_ + (forward ? line_ : -line_), forward ? SB_LINEDOWN : SB_LINEUP);
            break;
          }
          case VK_NEXT: Move(h, pos_ + page_, SB_PAGEDOWN); break;
          case VK_PRIOR: Move(h, pos_ - page_, SB_PAGEUP); break;
          case VK_HOME: Move(h, min_, SB_TOP); break;
          case VK_END: Move(h, max_, SB_BOTTOM); break;
          default: return 0;
        }
        return 0;
      }
      case WM_LBUTTONDOWN: {
        if (Disabled(h)) return 0;
        ::SetFocus(h);
        const CRect client = ClientOf(h);
        const bool vertical = (win->style & TBS_VERT) != 0;
        const int extent = std::max(1, (vertical ? client.Height() : client.Width()) - 1);
        const int at = vertical ? GET_Y_LPARAM(l) : GET_X_LPARAM(l);
        // The first pixel stands for the minimum and the last for the maximum. In a slider 101
        // pixels wide with a range of 0 to 255, a press at 50 gives 127.5, which MulDiv rounds to
        // 128.
        const int target = min_ + MulDiv(std::clamp(at, 0, extent), max_ - min_, extent);
        Move(h, target, SB_THUMBTRACK);
        // A press jumps to its place in one go, so the parent gets SB_THUMBTRACK and SB_ENDSCROLL
        // from Move and then the final SB_THUMBPOSITION.
        Scroll(h, SB_THUMBPOSITION);
        return 0;
      }
      case WM_GETDLGCODE: return DLGC_WANTARROWS;
      case WM_SETFOCUS:
      case WM_KILLFOCUS: InvalidateTree(h); return 0;
      case WM_PAINT: {
        ControlPaint paint(h, WM_CTLCOLORSTATIC);
        CDC& dc = paint.dc;
        const CRect& client = paint.client;
        const bool vertical = (win->style & TBS_VERT) != 0;
        const int extent = (vertical ? client.Height() : client.Width()) - 8;
        // The thumb's middle keeps 4 pixels from both ends, half its width: 108 pixels leave 100
        // of way, and position 25 of 0 to 100 puts it at 29. An empty range would divide by 0 and
        // draws it at the start.
        const int at = 4 + (max_ > min_ ? MulDiv(pos_ - min_, extent, max_ - min_) : 0);
        CRect channel = vertical ? CRect(client.Width() / 2 - 2, 4, client.Width() / 2 + 2, client.bottom - 4)
                                 : CRect(4, client.Height() / 2 - 2, client.right - 4, client.Height() / 2 + 2);
        dc.Draw3dRect(&channel, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
        CRect thumb = vertical ? CRect(2, at - 4, client.right - 2, at + 4)
                               : CRect(at - 4, 2, at + 4, client.bottom - 2);
        dc.FillSolidRect(&thumb, GetSysColor(COLOR_BTNFACE));
        dc.Draw3dRect(&thumb, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  void Scroll(HWND h, UINT code) {
    Window* win = Find(h);
    // Looked up for each message, as the parent may have destroyed the slider while it handled the
    // one before.
    if (!win || !Find(win->parent)) return;
    Dispatch(win->parent, (win->style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, static_cast<UINT>(pos_)),
             reinterpret_cast<LPARAM>(h));
  }
  void Move(HWND h, int to, UINT code) {
    pos_ = std::clamp(to, min_, std::max(min_, max_));
    InvalidateTree(h);
    Scroll(h, code);
    // Sent after the first message has been handled and with the position of that moment, so a
    // parent that set the slider back sees its own value here.
    Scroll(h, SB_ENDSCROLL);
  }
  int min_ = 0, max_ = 100, pos_ = 0, page_ = 20, line_ = 1;
};

// ----------------------------------------------------------------------------------------------

class TabProc final : public ClassProc {
 public:
  // The tabs and the current index are kept here; the pages belong to the parent, which shows and
  // hides them when it hears TCN_SELCHANGE.
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    Window* win = Find(h);
    switch (m) {
      case TCM_INSERTITEMW: {
        const TCITEMW* item = reinterpret_cast<const TCITEMW*>(l);
        if (!item) return -1;
        Item it{(item->mask & TCIF_TEXT) && item->pszText ? item->pszText : L"",
                (item->mask & TCIF_PARAM) ? item->lParam : 0};
        // An index past the end appends, and the answer says where the tab really went.
        const size_t index = std::min(static_cast<size_t>(w), items_.size());
        items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), it);
        // The first tab becomes the current one without a notification, so the parent has to show
        // its first page itself. Later inserts move the index so that the same tab stays current.
        if (cur_ < 0)
          cur_ = 0;
        else if (static_cast<size_t>(cur_) >= index && items_.size() > 1)
          ++cur_;
        InvalidateTree(h);
        return static_cast<LRESULT>(index);
      }
      case TCM_GETITEMW: {
        TCITEMW* item = reinterpret_cast<TCITEMW*>(l);
        if (!item || w >= items_.size()) return FALSE;
        if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
          // cchTextMax counts the terminating null, so at most one character less is copied and a
          // longer text is cut.
          const size_t n = std::min(items_[w].text.size(), static_cast<size_t>(item->cchTextMax) - 1);
          std::wmemcpy(item->pszText, items_[w].text.data(), n);
          item->pszText[n] = L'\0';
        }
        if (item->mask & TCIF_PARAM) item->lParam = items_[w].param;
        return TRUE;
      }
      case TCM_GETITEMCOUNT: return static_cast<LRESULT>(items_.size());
      case TCM_DELETEALLITEMS:
        items_.clear();
        cur_ = -1;
        InvalidateTree(h);
        return TRUE;
      case TCM_GETCURSEL: return cur_;
      case TCM_SETCURSEL: {
        const int old = cur_;
        // An index that is not valid leaves the current tab as it is.
        if (w >= items_.size()) return -1;
        cur_ = static_cast<int>(w);
        InvalidateTree(h);
        return old;
      }
      case TCM_GETITEMRECT:
        if (w >= items_.size() || !l) return FALSE;
        *reinterpret_cast<RECT*>(l) = ItemRect(h, static_cast<int>(w));
        return TRUE;
      case WM_LBUTTONDOWN: {
        if (Disabled(h)) return 0;
        const CPoint p(GET_X_LPARAM(l), GET_Y_LPARAM(l));
        for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
          if (!ItemRect(h, i).PtInRect(p)) continue;
          if (win->style & TCS_FOCUSONBUTTONDOWN) ::SetFocus(h);
          UserSelect(h, i);
          break;
        }
        return 0;
      }
      case WM_KEYDOWN:
        if (w == VK_RIGHT) UserSelect(h, cur_ + 1);
        if (w == VK_LEFT) UserSelect(h, cur_ - 1);
        return 0;
      case WM_GETDLGCODE: return DLGC_WANTARROWS;
      case WM_PAINT: {
        // A tab control has the look of the dialog behind it, so it asks its parent with the
        // message for a dialog's background.
        ControlPaint paint(h, WM_CTLCOLORDLG, win->parent);
        CDC& dc = paint.dc;
        for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
          const CRect r = ItemRect(h, i);
          if (win->style & TCS_OWNERDRAWFIXED) {
            // The tab's lParam goes along as the item data, which lets the owner draw without
            // asking for the tab.
            OwnerDraw(h, &dc, ODT_TAB, static_cast<UINT>(i), DrawState(h, i == cur_), r,
                      static_cast<ULONG_PTR>(items_[static_cast<size_t>(i)].param));
            continue;
          }
          if (i == cur_) dc.FillSolidRect(&r, GetSysColor(COLOR_WINDOW));
          dc.Draw3dRect(&r, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
          CRect t = r;
          dc.SetBkMode(TRANSPARENT);
          dc.DrawText(items_[static_cast<size_t>(i)].text.c_str(), &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        }
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }

 private:
  struct Item {
    std::wstring text;
    LPARAM param;
  };
  // Each tab is as wide as its text in the control's font and a padding of 6 pixels on either
  // side, the tabs side by side from the left: the rest of the strip stays free.
  CRect ItemRect(HWND h, int i) const {
    CDC dc;
    dc.SelectObject(CFont::FromHandle(FontOf(h)));
    int left = 0, width = 0;
    // Adds up the widths of the tabs before this one: with texts of 30 and 50 pixels the first tab
    // takes 0 to 42 and the second 42 to 104.
    for (int k = 0; k <= i && k < static_cast<int>(items_.size()); ++k) {
      left += width;
      width = dc.GetTextExtent(CString(items_[static_cast<size_t>(k)].text.c_str())).cx + 2 * kTabMargin;
    }
    return CRect(left, 0, left + width, std::min<int>(ClientOf(h).Height(), 20));
  }
  static constexpr int kTabMargin = 6;
  // The user's choice: the parent may refuse it (a non-zero answer to TCN_SELCHANGING).
  void UserSelect(HWND h, int i) {
    // The arrow keys may arrive with an index before the first or after the last tab; these and
    // the current tab cause no notification.
    if (i < 0 || i >= static_cast<int>(items_.size()) || i == cur_) return;
    NMHDR hdr{};
    LRESULT refused = 0;
    SendNotify(h, &hdr, TCN_SELCHANGING, &refused);
    // The parent may refuse while its page still holds changes, or may have destroyed the control
    // in its handler; both leave the rest undone.
    if (refused || !Find(h)) return;
    // Set before TCN_SELCHANGE, because the parent reads the new tab with TCM_GETCURSEL in that
    // handler. During TCN_SELCHANGING the old one is still current.
    cur_ = i;
    InvalidateTree(h);
    SendNotify(h, &hdr, TCN_SELCHANGE, &refused);
  }
  // In the order they stand on the screen; cur_ is an index into it, or -1 while there are no
  // tabs.
  std::vector<Item> items_;
  int cur_ = -1;
};

// ----------------------------------------------------------------------------------------------

class DialogProc final : public ClassProc {
 public:
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    switch (m) {
      // The close box becomes the Cancel command, so closing and pressing Cancel run the same
      // handler, and the dialog decides there whether it goes. Nothing is destroyed here.
      case WM_CLOSE: Dispatch(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); return 0;
      // TRUE leaves it to the dialog's creation to put the focus on the first control.
      case WM_INITDIALOG: return TRUE;
      default: return PlainWindowProc(h, m, w, l);
    }
  }
};

// A tip shown by the pointer: its text in the info colours inside a one-pixel frame.
class ToolTipProc final : public ClassProc {
 public:
  LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) override {
    switch (m) {
      // Says that the background is done, since the paint below fills the whole client area
      // itself; erasing it first would only flicker.
      case WM_ERASEBKGND: return 1;
      case WM_PAINT: {
        CPaintDC dc(CWnd::FromHandle(h));
        const CRect client = ClientOf(h);
        dc.FillSolidRect(&client, GetSysColor(COLOR_INFOBK));
        CBrush frame(GetSysColor(COLOR_INFOTEXT));
        dc.FrameRect(&client, &frame);
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(GetSysColor(COLOR_INFOTEXT));
        CRect text = client;
        text.DeflateRect(4, 3);
        Window* win = Find(h);
        // DT_NOPREFIX shows an ampersand as it is instead of underlining the character after it.
        dc.DrawText(win ? win->text.c_str() : L"", &text, DT_NOPREFIX);
        return 0;
      }
      default: return PlainWindowProc(h, m, w, l);
    }
  }
};

}  // namespace

namespace {

// Gives a class name two factories, one for the behaviour and one for the window object. A new
// behaviour object is made per window, because check marks, items and positions are kept in it and
// cannot be shared.
template <class Proc, class Object>
constexpr WindowClass Class(const wchar_t* name) {
  return {name, [] { return std::unique_ptr<ClassProc>(std::make_unique<Proc>()); },
          [] { return std::unique_ptr<CWnd>(std::make_unique<Object>()); }};
}

// Each window class: its behaviour, and the object that stands for a window of it.
const WindowClass kClasses[] = {
    Class<ButtonProc, CButton>(L"Button"),
    Class<EditProc, CEdit>(L"Edit"),
    Class<ComboProc, CComboBox>(L"ComboBox"),
    Class<ComboListProc, CListBox>(L"ComboLBox"),
    Class<ListBoxProc, CListBox>(L"ListBox"),
    Class<StaticProc, CStatic>(L"Static"),
    Class<SpinProc, CSpinButtonCtrl>(L"msctls_updown32"),
    Class<SliderProc, CSliderCtrl>(L"msctls_trackbar32"),
    Class<TabProc, CTabCtrl>(L"SysTabControl32"),
    Class<ToolTipProc, CToolTipCtrl>(L"tooltips_class32"),
    Class<DialogProc, CDialog>(L"#32770"),
};

}  // namespace

// Class names are compared without regard to case, as on the platform. The answer points into the
// constant table, so nobody frees it; an unknown name gives null.
const WindowClass* FindWindowClass(const std::wstring& name) {
  for (const WindowClass& c : kClasses)
    if (EqualNoCase(name, c.name)) return &c;
  return nullptr;
}

// Null for a name that is not in the table; otherwise the caller owns the new object.
std::unique_ptr<ClassProc> MakeClassProc(const std::wstring& name) {
  const WindowClass* c = FindWindowClass(name);
  return c ? c->make_proc() : nullptr;
}

}  // namespace vtl::afx
