// The standard controls' notification rules, the dialog keyboard, data exchange and window
// handles, on dialogs made from templates without a toolkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx_testing/afx_fixture.h"
#include "tips_dialog.h"

using afx_test::Item;
using afx_test::Template;
using vtl::afx::InputClick;
using vtl::afx::InputKey;
using vtl::afx::PumpMessages;

namespace {

// Builds dialogs from in-memory templates, drives their controls as both program and user, and
// checks the control state, the notifications sent to the dialog and the painted pixels. Open
// creates the modeless dialog; input is queued by the Input calls and takes effect when
// PumpMessages runs, so a test pumps before it looks at results. Probe gathers what reaches the
// dialog in lists that grow from creation on, so a test that wants the effect of one action clears
// them first. OpenedLists adds a long combo box whose pop-up list is found among the top-level
// windows. TearDown destroys the dialog before the base fixture counts surviving windows.
constexpr UINT kEdit = 1001, kCheck = 1002, kCombo = 1003, kSpin = 1004, kBuddy = 1005, kSlider = 1006, kTab = 1007,
               kStatic = 1008, kList = 1009, kReadOnly = 1010, kDisabledEdit = 1011, kPush = 1012;

// A dialog that records every command and notification its controls send.
class Probe : public CDialog {
 public:
  // Commands and WM_NOTIFY notifications share this form, so one list holds both kinds in order of
  // arrival. The defaulted equality lets tests compare whole lists of notes.
  struct Note {
    UINT id;
    UINT code;
    friend bool operator==(const Note&, const Note&) = default;
  };
  std::vector<Note> notes;
  // OnVScroll and OnHScroll both append here, so an entry does not tell which direction it came
  // from; the spin and slider tests each use one control and need no such mark.
  std::vector<std::pair<UINT, int>> scrolls;  // (code, position)
  // Multiplier the spin handler applies to the proposed step: 1 leaves it alone, 2 turns a step of
  // -1 into -2.
  int delta_factor = 1;
  bool refuse_delta = false;
  bool refuse_tab = false;
  struct Colour {
    std::wstring cls;
    UINT type;
  };
  std::vector<Colour> colours;
  // The dialog owns these brushes and OnCtlColor hands out their bare handles, so they must live
  // as long as the controls can paint. TearDown destroys the windows while this object still
  // exists.
  CBrush field{RGB(0x60, 0x60, 0x60)}, panel{RGB(0x2D, 0x2D, 0x2D)};
  CString text;
  int number = 0;
  int check = 0;
  // Off by default, so the range 0 to 100 binds only the test that turns it on.
  bool validate_range = false;
  int oks = 0, cancels = 0;

  // Keeps the order of arrival, so a test can check a sequence for one control while other
  // controls also send notes.
  std::vector<UINT> CodesOf(UINT id) const {
    std::vector<UINT> codes;
    for (const Note& n : notes)
      if (n.id == id) codes.push_back(n.code);
    return codes;
  }

 protected:
  BOOL OnCommand(WPARAM w, LPARAM l) override {
    // Recorded before the base class acts on the command, so the note precedes whatever OnOK or
    // OnCancel then does.
    notes.push_back({LOWORD(w), HIWORD(w)});
    return CDialog::OnCommand(w, l);
  }
  BOOL OnNotify(WPARAM w, LPARAM l, LRESULT* result) override {
    const NMHDR* hdr = reinterpret_cast<const NMHDR*>(l);
    // Recorded before the message map runs its handler, so a step or tab change that the handler
    // refuses still leaves its note.
    notes.push_back({static_cast<UINT>(hdr->idFrom), hdr->code});
    return CDialog::OnNotify(w, l, result);
  }
  void OnOK() override {
    ++oks;
    CDialog::OnOK();
  }
  void OnCancel() override {
    ++cancels;
    CDialog::OnCancel();
  }
  void DoDataExchange(CDataExchange* dx) override {
    // Templates differ from test to test, so each exchange runs only if its control exists;
    // GetDlgItem gives null for an id the template lacks.
    if (GetDlgItem(kEdit)) {
      DDX_Text(dx, kEdit, number);
      // Must directly follow the DDX_Text of the same control, as a failed range check puts the
      // focus on the control exchanged last. The parsed value is already in number by then: typing
      // 101 leaves number at 101 although the exchange fails.
      if (validate_range) DDV_MinMaxInt(dx, number, 0, 100);
    }
    if (GetDlgItem(kReadOnly)) DDX_Text(dx, kReadOnly, text);
    if (GetDlgItem(kCheck)) DDX_Check(dx, kCheck, check);
  }
  void OnDeltaposSpin(NMHDR* hdr, LRESULT* result) {
    // The header is the first member of NMUPDOWN, which makes the cast valid. The step is changed
    // in place because the control reads iDelta back after the handler returns; a nonzero result
    // cancels the step.
    reinterpret_cast<NMUPDOWN*>(hdr)->iDelta *= delta_factor;
    *result = refuse_delta ? 1 : 0;
  }
  void OnTabChanging(NMHDR*, LRESULT* result) { *result = refuse_tab ? 1 : 0; }
  void OnVScroll(UINT code, UINT pos, CScrollBar*) { scrolls.push_back({code, static_cast<int>(pos)}); }
  void OnHScroll(UINT code, UINT pos, CScrollBar*) { scrolls.push_back({code, static_cast<int>(pos)}); }
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT type) {
    colours.push_back({wnd->GetClassNameText().str(), type});
    dc->SetTextColor(RGB(0xCC, 0xCC, 0xCC));
    // The class is tested as well as the type because a closed combo box asks with
    // CTLCOLOR_LISTBOX, not CTLCOLOR_EDIT. A read-only edit asks as a static and the opened list
    // has the class ComboLBox, so both get the panel brush.
    return type == CTLCOLOR_EDIT || wnd->GetClassNameText() == L"ComboBox" ? static_cast<HBRUSH>(field.GetSafeHandle())
                                                                           : static_cast<HBRUSH>(panel.GetSafeHandle());
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Probe, CDialog)
ON_NOTIFY(UDN_DELTAPOS, kSpin, &Probe::OnDeltaposSpin)
ON_NOTIFY(TCN_SELCHANGING, kTab, &Probe::OnTabChanging)
ON_WM_VSCROLL()
ON_WM_HSCROLL()
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

class Controls : public afx_test::AfxTest {
 protected:
  // A modeless dialog from the template, shown; the input then goes through PumpMessages.
  void Open(std::vector<DialogItemTemplate> items) {
    // A failed assertion here returns from Open only, not from the calling test, which would go on
    // with a dialog that was not made.
    ASSERT_TRUE(dialog.CreateIndirect(Template(std::move(items))));
    PumpMessages();
  }
  void TearDown() override {
    // Has to come before the base TearDown, which expects a window count of zero. It also runs
    // after tests that have already destroyed the dialog themselves.
    dialog.DestroyWindow();
    afx_test::AfxTest::TearDown();
  }
  CWnd* Get(UINT id) { return dialog.GetDlgItem(static_cast<int>(id)); }
  void Focus(UINT id) {
    // Get's result is used unchecked, so the id must be in the template. Pumping here lets
    // messages caused by the focus change arrive before a caller clears its notes.
    Get(id)->SetFocus();
    PumpMessages();
  }
  Probe dialog;
};

}  // namespace

namespace {

// The opened list of a combo box: the visible pop-up of class "ComboLBox", or null.
HWND OpenedList() {
  for (HWND top : vtl::afx::TopLevelWindows()) {
    // Visibility matters as well as the class, since a closed list keeps its window and is merely
    // hidden: the same handle comes back when the list is opened again.
    wchar_t cls[32] = {};
    if (::IsWindowVisible(top) && ::GetClassName(top, cls, 32) && std::wstring(cls) == L"ComboLBox") return top;
  }
  return nullptr;
}

// The rows of the opened list painted as the current one (a bar of the window text colour).
std::vector<int> HighlightedRows(HWND list) {
  std::vector<int> rows;
  CRect r;
  CWnd::FromHandle(list)->GetClientRect(&r);
  // Rows are kDialogBaseUnitY pixels high and only those that fit whole are tested. The sample
  // lies 4 pixels in and 1 below the row's top, so with 13-pixel rows the second row is read at y
  // = 14.
  for (int row = 0; (row + 1) * kDialogBaseUnitY <= r.Height(); ++row)
    if (vtl::afx::WindowPixel(list, 4, row * kDialogBaseUnitY + 1) == GetSysColor(COLOR_WINDOWTEXT))
      rows.push_back(row);
  return rows;
}

}  // namespace

TEST_F(Controls, EditSendsChangeForEveryWayItsTextChangesProgramIncluded) {
  Open({Item(L"Edit", kEdit, WS_TABSTOP, 10, 10, 60, 12)});
  CEdit* edit = static_cast<CEdit*>(Get(kEdit));
  // The cases build on each other and must keep their order: the delete removes the 7 typed by the
  // case before it, through the focus that case set.
  struct Case {
    const char* how;
    std::function<void()> act;
    const wchar_t* text;
  } cases[] = {
      {"program sets the text", [&] { edit->SetWindowText(L"480"); }, L"480"},
      {"program sets the same text again", [&] { edit->SetWindowText(L"480"); }, L"480"},
      {"user types over the selection",
       [&] {
         Focus(kEdit);
         edit->SetSel(0, -1);
         vtl::afx::InputText(L"7");
       },
       L"7"},
      {"user deletes", [&] { InputKey(VK_BACK); }, L""},
      {"program replaces the selection",
       [&] {
         edit->SetSel(0, -1);
         edit->ReplaceSel(L"12");
       },
       L"12"},
      {"SetDlgItemInt", [&] { dialog.SetDlgItemInt(kEdit, 640); }, L"640"},
  };
  for (const Case& c : cases) {
    dialog.notes.clear();
    c.act();
    PumpMessages();
    CString now;
    edit->GetWindowText(now);
    EXPECT_EQ(now, c.text) << c.how;
    // Compares the whole list, so each action must give exactly one update followed by one change.
    // Typing over a selection counts as a single change, not as a deletion and an insertion, and
    // setting the same text again still notifies.
    EXPECT_EQ(dialog.CodesOf(kEdit), (std::vector<UINT>{EN_UPDATE, EN_CHANGE})) << c.how;
  }
}

TEST_F(Controls, EditKeepsItsLimitAndReadOnlyAndNumberStyles) {
  Open({Item(L"Edit", kEdit, WS_TABSTOP | ES_NUMBER, 10, 10, 60, 12),
        Item(L"Edit", kReadOnly, WS_TABSTOP | ES_READONLY, 10, 30, 60, 12)});
  CEdit* edit = static_cast<CEdit*>(Get(kEdit));
  edit->SetLimitText(3);
  Focus(kEdit);
  vtl::afx::InputText(L"1a2345");
  PumpMessages();
  CString text;
  edit->GetWindowText(text);
  EXPECT_EQ(text, L"123");  // letters refused, the fourth digit over the limit
  // Of the six characters, 1, 2 and 3 fill the limit, and 4 and 5 are each refused with
  // EN_MAXTEXT. The letter is refused for its kind and adds nothing to this count.
  EXPECT_EQ(std::count(dialog.notes.begin(), dialog.notes.end(), Probe::Note{kEdit, EN_MAXTEXT}), 2);

  Focus(kReadOnly);
  // Cleared after the focus change, so that what follows can only come from the typed character.
  dialog.notes.clear();
  vtl::afx::InputText(L"x");
  PumpMessages();
  dialog.GetDlgItemText(kReadOnly, text);
  EXPECT_EQ(text, L"");
  EXPECT_TRUE(dialog.CodesOf(kReadOnly).empty());
}

TEST_F(Controls, ProgramChangesOfSelectionAndCheckAreSilentUserOnesNotify) {
  Open({Item(L"Button", kCheck, BS_AUTOCHECKBOX | WS_TABSTOP, 10, 10, 60, 12, L"Check"),
        Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 10, 30, 60, 60),
        Item(L"ListBox", kList, LBS_NOTIFY | WS_TABSTOP, 80, 10, 60, 60)});
  CButton* check = static_cast<CButton*>(Get(kCheck));
  CComboBox* combo = static_cast<CComboBox*>(Get(kCombo));
  CListBox* list = static_cast<CListBox*>(Get(kList));
  for (const wchar_t* s : {L"320x240", L"640x480", L"1280x720"}) combo->AddString(s), list->AddString(s);

  check->SetCheck(BST_CHECKED);
  EXPECT_EQ(combo->SetCurSel(1), 1);
  EXPECT_EQ(list->SetCurSel(2), 2);
  PumpMessages();
  // Nothing has been cleared since the dialog was made, so this also covers creating the controls
  // and filling the lists, not just the three selection calls.
  EXPECT_TRUE(dialog.notes.empty()) << "a program's change notified its parent";
  EXPECT_EQ(check->GetCheck(), BST_CHECKED);
  CString shown;
  combo->GetWindowText(shown);
  EXPECT_EQ(shown, L"640x480");

  InputClick(check->m_hWnd);
  PumpMessages();
  Focus(kCombo);
  InputKey(VK_DOWN);
  InputKey(VK_DOWN);  // already at the last item: nothing changes, nothing is said
  // The point lies in the first row, so the choice moves from item 2 to item 0. No release is
  // queued: the press alone selects.
  vtl::afx::InputMouse(list->m_hWnd, WM_LBUTTONDOWN, POINT{5, 2});
  PumpMessages();
  EXPECT_EQ(check->GetCheck(), BST_UNCHECKED);
  EXPECT_EQ(combo->GetCurSel(), 2);
  EXPECT_EQ(list->GetCurSel(), 0);
  EXPECT_EQ(dialog.CodesOf(kCheck), (std::vector<UINT>{BN_CLICKED}));
  EXPECT_EQ(dialog.CodesOf(kList), (std::vector<UINT>{LBN_SELCHANGE}));
  std::vector<UINT> combo_codes = dialog.CodesOf(kCombo);
  // Counts one code instead of comparing the list, so other codes from the combo box are allowed.
  // The first Down moves from item 1 to 2 and accounts for the single change.
  EXPECT_EQ(std::count(combo_codes.begin(), combo_codes.end(), CBN_SELCHANGE), 1);

  // Out of range: no selection and an error, silently.
  dialog.notes.clear();
  // The box has three items and item 2 is chosen at this point; the failing call also drops that
  // choice.
  EXPECT_EQ(combo->SetCurSel(7), CB_ERR);
  EXPECT_EQ(combo->GetCurSel(), -1);
  EXPECT_TRUE(dialog.notes.empty());
}

TEST_F(Controls, ComboFindStringExactIgnoresCaseAndSearchesRoundFromTheStart) {
  Open({Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST, 10, 10, 60, 60)});
  CComboBox* combo = static_cast<CComboBox*>(Get(kCombo));
  for (const wchar_t* s : {L"Main", L"Baseline", L"main", L"High"}) combo->AddString(s);
  // The search begins at the item after start and wraps round. From 2, it looks at High (3), then
  // at Main (0), which matches; from 0, it passes Baseline and finds main at 2. An exact search
  // matches neither a prefix such as Hig nor an empty text.
  struct Case {
    int start;
    const wchar_t* text;
    int found;
  } cases[] = {
      {-1, L"HIGH", 3},     {-1, L"baseline", 1}, {-1, L"main", 0},  // the first of two that differ in case
      {0, L"MAIN", 2},      {2, L"main", 0},                         // after the start, round to it
      {-1, L"Hig", CB_ERR}, {-1, L"", CB_ERR},    {99, L"high", 3},  // a start out of range searches all
  };
  for (const Case& c : cases) EXPECT_EQ(combo->FindStringExact(c.start, c.text), c.found) << c.start;
  EXPECT_EQ(combo->FindString(-1, L"hi"), 3);  // the prefix search ignores case too
}

TEST_F(Controls, SpinStepGoesThroughDeltaPosWhichMayChangeOrRefuseIt) {
  // UDS_AUTOBUDDY takes the control created just before the spin button as its buddy, so the edit
  // must come first in the template.
  Open({Item(L"Edit", kBuddy, WS_TABSTOP, 10, 10, 40, 12),
        Item(L"msctls_updown32", kSpin, UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ALIGNRIGHT, 0, 0, 10, 12)});
  CSpinButtonCtrl* spin = static_cast<CSpinButtonCtrl*>(Get(kSpin));
  spin->SetRange32(0, 100);
  spin->SetPos32(10);
  PumpMessages();
  CString text;
  dialog.GetDlgItemText(kBuddy, text);
  EXPECT_EQ(text, L"10");
  EXPECT_EQ(spin->GetBuddy()->m_hWnd, Get(kBuddy)->m_hWnd);

  // Each case starts where the one before it ended: 10 steps to 11, a doubled step gives 13, a
  // doubled step down gives 11, the refusal leaves 11, and a step of 500 stops at 100.
  struct Case {
    const char* what;
    int factor;
    bool refuse;
    bool up;
    int expected;
  } cases[] = {
      {"plain step up", 1, false, true, 11},
      {"handler doubles the step", 2, false, true, 13},
      {"handler doubles a step down", 2, false, false, 11},
      {"handler refuses", 2, true, true, 11},
      {"a big step stops at the range's end", 500, false, true, 100},
  };
  CRect r;
  spin->GetClientRect(&r);
  for (const Case& c : cases) {
    dialog.delta_factor = c.factor;
    dialog.refuse_delta = c.refuse;
    dialog.notes.clear();
    dialog.scrolls.clear();
    // The upper half of the control steps up and the lower half steps down, so the press is placed
    // one row of pixels inside the top or bottom edge.
    vtl::afx::InputMouse(spin->m_hWnd, WM_LBUTTONDOWN, POINT{r.Width() / 2, c.up ? 1 : r.Height() - 2});
    PumpMessages();
    EXPECT_EQ(spin->GetPos32(), c.expected) << c.what;
    dialog.GetDlgItemText(kBuddy, text);
    EXPECT_EQ(text, CString(std::to_wstring(c.expected))) << c.what;
    ASSERT_FALSE(dialog.notes.empty()) << c.what;
    // The request must come first: the handler has to answer before the position, the buddy's text
    // or the scroll message can change.
    EXPECT_EQ(dialog.notes.front(), (Probe::Note{kSpin, UDN_DELTAPOS})) << c.what;
    if (c.refuse) {
      EXPECT_TRUE(dialog.scrolls.empty()) << c.what;
    } else {
      ASSERT_FALSE(dialog.scrolls.empty()) << c.what;
      // The scroll message carries the position after the step, with the handler's factor and the
      // range applied. A refused step sends none.
      EXPECT_EQ(dialog.scrolls.front(), (std::pair<UINT, int>{SB_THUMBPOSITION, c.expected})) << c.what;
    }
  }
  // The position follows what the user typed in the buddy before the step.
  dialog.delta_factor = 1;
  dialog.SetDlgItemText(kBuddy, L"40");
  // The spin button stood at 100, the end of its range. A step from there could not move, so 41
  // shows that the step began from the 40 in the buddy.
  vtl::afx::InputMouse(spin->m_hWnd, WM_LBUTTONDOWN, POINT{r.Width() / 2, 1});
  PumpMessages();
  EXPECT_EQ(spin->GetPos32(), 41);
}

TEST_F(Controls, ColourRequestsCarryTheControlsClassAndTheirAnswerIsPainted) {
  Open({Item(L"Edit", kEdit, 0, 10, 10, 60, 12), Item(L"Edit", kReadOnly, ES_READONLY, 10, 30, 60, 12),
        Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST, 80, 10, 60, 60),
        Item(L"Static", kStatic, 0, 80, 40, 60, 12, L"Label"),
        Item(L"Button", kCheck, BS_AUTOCHECKBOX, 80, 60, 60, 12, L"Check")});
  struct Expect {
    const wchar_t* cls;
    UINT type;
  } expected[] = {{L"Edit", CTLCOLOR_EDIT},
                  {L"Edit", CTLCOLOR_STATIC},  // a read-only edit asks as a static
                  {L"ComboBox", CTLCOLOR_LISTBOX},
                  {L"Static", CTLCOLOR_STATIC},
                  {L"Button", CTLCOLOR_STATIC}};
  // Looks for at least one matching request per control, as a control may ask again whenever it
  // repaints.
  for (const Expect& e : expected)
    EXPECT_TRUE(std::any_of(dialog.colours.begin(), dialog.colours.end(), [&](const Probe::Colour& c) {
      return c.cls == e.cls && c.type == e.type;
    })) << e.type;

  // The opened list asks as a list box of its own class.
  static_cast<CComboBox*>(Get(kCombo))->AddString(L"one");
  // The list is a window of its own that paints only while open, so its colour request can appear
  // only after this call and the pump below.
  static_cast<CComboBox*>(Get(kCombo))->ShowDropDown(TRUE);
  PumpMessages();
  EXPECT_TRUE(std::any_of(dialog.colours.begin(), dialog.colours.end(),
                          [](const Probe::Colour& c) { return c.cls == L"ComboLBox" && c.type == CTLCOLOR_LISTBOX; }));

  // The brush answered fills the control: the edit shows the field grey, the static the panel's.
  EXPECT_EQ(vtl::afx::WindowPixel(Get(kEdit)->m_hWnd, 1, 1), 0x606060u);
  CRect label;
  Get(kStatic)->GetClientRect(&label);
  // Sampled at the right end because the label's text starts at the left; there the pixel shows
  // the brush and not a letter.
  EXPECT_EQ(vtl::afx::WindowPixel(Get(kStatic)->m_hWnd, label.right - 1, 1), 0x2D2D2Du);
}

// A multi-line edit that scrolls by itself keeps its caret's line in view: a log appended to with
// the caret after its text shows its newest lines; with the caret at the start, or text that fits,
// it shows what an edit that does not scroll shows.
TEST_F(Controls, AnAutoScrollingEditShowsTheLinesAtItsCaret) {
  constexpr UINT kLog = 1020, kPlain = 1021;
  // The two edits have the same size and text and differ only in ES_AUTOVSCROLL, so the plain one
  // serves as the picture of an unscrolled edit. Both are read-only, which gives them the same
  // background brush.
  Open({Item(L"Edit", kLog, ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 10, 10, 80, 30),
        Item(L"Edit", kPlain, ES_MULTILINE | ES_READONLY, 100, 10, 80, 30)});
  auto pixels = [&](UINT id) {
    CRect r;
    Get(id)->GetClientRect(&r);
    std::vector<uint32_t> all;
    for (int y = 0; y < r.Height(); ++y)
      for (int x = 0; x < r.Width(); ++x) all.push_back(vtl::afx::WindowPixel(Get(id)->m_hWnd, x, y));
    return all;
  };
  auto show = [&](const std::wstring& text, bool caret_at_end) {
    // Setting the text leaves the caret at the start, and the second call of show depends on that.
    // The selection is therefore set after the text, and only in the scrolling edit.
    for (UINT id : {kLog, kPlain}) Get(id)->SetWindowText(text.c_str());
    if (caret_at_end)
      static_cast<CEdit*>(Get(kLog))->SetSel(static_cast<int>(text.size()), static_cast<int>(text.size()));
    PumpMessages();
  };
  std::wstring many;
  for (int i = 1; i <= 30; ++i) many += L"line " + std::to_wstring(i) + L"\r\n";
  show(many, true);
  // Kept as a copy, because the next call of show repaints the control and this picture is
  // compared again afterwards.
  const std::vector<uint32_t> newest = pixels(kLog);
  EXPECT_NE(newest, pixels(kPlain));
  show(many, false);
  EXPECT_EQ(pixels(kLog), pixels(kPlain));
  EXPECT_NE(pixels(kLog), newest);
  show(L"one\r\ntwo", true);
  EXPECT_EQ(pixels(kLog), pixels(kPlain));
}

TEST_F(Controls, TabAndShiftTabVisitTheEnabledVisibleTabStopsInOrderAndWrap) {
  Open({Item(L"Edit", kEdit, WS_TABSTOP, 10, 10, 60, 12), Item(L"Static", kStatic, 0, 10, 25, 60, 12, L"no stop"),
        Item(L"Edit", kDisabledEdit, WS_TABSTOP | WS_DISABLED, 10, 40, 60, 12),
        Item(L"Button", kCheck, BS_AUTOCHECKBOX | WS_TABSTOP, 10, 55, 60, 12, L"Check"),
        Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 10, 70, 60, 60),
        Item(L"Button", kPush, WS_TABSTOP, 80, 70, 40, 14, L"Hidden")});
  // Hidden after creation although it has WS_TABSTOP, so the step forward from the combo box has
  // to pass it and wrap to the first edit.
  Get(kPush)->ShowWindow(SW_HIDE);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), Get(kEdit)->m_hWnd);  // OnInitDialog's TRUE focused the first stop
  struct Step {
    bool shift;
    UINT focus;
  } steps[] = {{false, kCheck}, {false, kCombo}, {false, kEdit}, {true, kCombo}, {true, kCheck}, {true, kEdit}};
  for (const Step& s : steps) {
    InputKey(VK_TAB, s.shift);
    PumpMessages();
    EXPECT_EQ(::GetDlgCtrlID(::GetFocus()), static_cast<int>(s.focus)) << (s.shift ? "shift+tab" : "tab");
  }
  EXPECT_TRUE(dialog.CodesOf(kCheck).empty()) << "tabbing clicked a button";
}

TEST_F(Controls, TheTabOrderRunsThroughAPageInsideTheDialogAndEnterReachesTheDialog) {
  Open({Item(L"Edit", kEdit, WS_TABSTOP, 10, 10, 60, 12),
        Item(L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 90, 40, 14, L"OK")});
  DialogTemplate page_template =
      Template({Item(L"Edit", kBuddy, WS_TABSTOP, 0, 0, 40, 12), Item(L"Edit", kReadOnly, WS_TABSTOP, 0, 20, 40, 12)},
               WS_CHILD | WS_VISIBLE | DS_CONTROL);
  // Places the page in the dialog's right part, in dialog units, instead of the size that Template
  // gives by default.
  page_template.rect = RECT{80, 10, 160, 60};
  CDialog page;
  ASSERT_TRUE(page.CreateIndirect(page_template, &dialog));
  Focus(kEdit);
  // In creation order: the page came after the dialog's own controls.
  const struct {
    bool shift;
    UINT focus;
  } steps[] = {{false, IDOK}, {false, kBuddy}, {false, kReadOnly}, {false, kEdit}, {true, kReadOnly}};
  for (const auto& step : steps) {
    InputKey(VK_TAB, step.shift);
    PumpMessages();
    EXPECT_EQ(::GetDlgCtrlID(::GetFocus()), static_cast<int>(step.focus));
  }
  // The last step left the focus on the page's second edit, and the page has no default button of
  // its own, so the key must get through to the outer dialog.
  InputKey(VK_RETURN);  // from the page's edit: the dialog's OK
  PumpMessages();
  EXPECT_EQ(dialog.oks, 1);
  // The page is a local object while its parent lasts until TearDown, so its window is taken down
  // before the object goes out of scope.
  page.DestroyWindow();
}

TEST_F(Controls, EnterIsOkEscapeIsCancelAndEnterOnAFocusedButtonClicksIt) {
  // Matches the text in the template, so an exchange in either direction leaves 5 in the edit and
  // the check at the end of each case stays valid.
  dialog.number = 5;
  Open({Item(L"Edit", kEdit, WS_TABSTOP, 10, 10, 60, 12, L"5"),
        Item(L"Button", kPush, WS_TABSTOP, 80, 10, 40, 14, L"Go"),
        Item(L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 90, 40, 14, L"OK")});
  struct Case {
    UINT focus;
    UINT key;
    int oks, cancels;
    std::vector<Probe::Note> notes;
  } cases[] = {
      {kEdit, VK_RETURN, 1, 0, {{IDOK, BN_CLICKED}}},
      {kEdit, VK_ESCAPE, 0, 1, {{IDCANCEL, BN_CLICKED}}},
      {kPush, VK_RETURN, 0, 0, {{kPush, BN_CLICKED}}},
  };
  for (const Case& c : cases) {
    dialog.oks = dialog.cancels = 0;
    Focus(c.focus);
    dialog.notes.clear();
    // OnOK and OnCancel end the dialog, which hides a modeless one without destroying it, so each
    // case shows it again before sending its key.
    dialog.ShowWindow(SW_SHOW);
    InputKey(c.key);
    PumpMessages();
    EXPECT_EQ(dialog.oks, c.oks);
    EXPECT_EQ(dialog.cancels, c.cancels);
    std::vector<Probe::Note> commands;
    for (const Probe::Note& n : dialog.notes)
      if (n.code == BN_CLICKED) commands.push_back(n);
    EXPECT_EQ(commands, c.notes);
    CString text;
    dialog.GetDlgItemText(kEdit, text);
    EXPECT_EQ(text, L"5") << "the key's character reached the edit";
  }
}

TEST_F(Controls, DataExchangeFailsOnBadNumbersAndRangesAndFocusesTheField) {
  Open({Item(L"Edit", kEdit, WS_TABSTOP, 10, 10, 60, 12),
        Item(L"Button", kCheck, BS_AUTOCHECKBOX | WS_TABSTOP, 10, 30, 60, 12)});
  dialog.number = 42;
  dialog.check = 1;
  ASSERT_TRUE(dialog.UpdateData(FALSE));
  CString text;
  dialog.GetDlgItemText(kEdit, text);
  EXPECT_EQ(text, L"42");
  EXPECT_EQ(dialog.IsDlgButtonChecked(kCheck), 1u);

  dialog.validate_range = true;
  // Number carries over from case to case. A text that does not parse leaves it as it was, so 77
  // survives abc, the empty text and 12x, and 101 survives the overflowing 99999999999. Text that
  // parses is stored before the range check, so -1 is kept although it is refused; 0 is inside the
  // range.
  struct Case {
    const wchar_t* typed;
    bool ok;
    int value;
  } cases[] = {{L" 77 ", true, 77},          {L"abc", false, 77},  {L"", false, 77},
               {L"12x", false, 77},          {L"101", false, 101},  // parsed, then refused by the range check
               {L"99999999999", false, 101}, {L"-1", false, -1},   {L"0", true, 0}};
  for (const Case& c : cases) {
    // Moves the focus off the edit first, so finding it there after a failure shows that the
    // exchange put it there.
    Focus(kCheck);
    backend.boxes.clear();
    dialog.SetDlgItemText(kEdit, c.typed);
    EXPECT_EQ(dialog.UpdateData(TRUE), c.ok ? TRUE : FALSE);
    EXPECT_EQ(dialog.number, c.value);
    EXPECT_EQ(backend.boxes.size(), c.ok ? 0u : 1u);
    if (!c.ok) {
      EXPECT_EQ(::GetFocus(), Get(kEdit)->m_hWnd);
    }
  }
}

TEST_F(Controls, SliderKeysNotifyAndSetPosIsSilent) {
  Open({Item(L"msctls_trackbar32", kSlider, WS_TABSTOP, 10, 10, 100, 20)});
  CSliderCtrl* slider = static_cast<CSliderCtrl*>(Get(kSlider));
  slider->SetRange(0, 100);
  slider->SetPos(50);
  slider->SetPos(500);
  PumpMessages();
  EXPECT_EQ(slider->GetPos(), 100);  // clamped
  EXPECT_TRUE(dialog.scrolls.empty());
  slider->SetPos(50);
  Focus(kSlider);
  InputKey(VK_LEFT);
  InputKey(VK_NEXT);
  PumpMessages();
  // From 50, Left takes one off to give 49 and Page Down adds a page of 20 to give 69. Every key
  // sends its own code and then SB_ENDSCROLL, both with the new position.
  EXPECT_EQ(slider->GetPos(), 69);
  EXPECT_EQ(dialog.scrolls, (std::vector<std::pair<UINT, int>>{
                                {SB_LINEUP, 49}, {SB_ENDSCROLL, 49}, {SB_PAGEDOWN, 69}, {SB_ENDSCROLL, 69}}));
}

TEST_F(Controls, TabControlAsksBeforeChangingAndSetCurSelIsSilent) {
  Open({Item(L"SysTabControl32", kTab, WS_TABSTOP, 0, 0, 200, 100)});
  CTabCtrl* tabs = static_cast<CTabCtrl*>(Get(kTab));
  tabs->InsertItem(0, L"Settings");
  tabs->InsertItem(1, L"Log");
  // The first tab inserted becomes the current one without a call to SetCurSel.
  EXPECT_EQ(tabs->GetCurSel(), 0);
  EXPECT_EQ(tabs->GetItemText(1), L"Log");
  tabs->SetCurSel(1);
  tabs->SetCurSel(0);
  PumpMessages();
  EXPECT_TRUE(dialog.notes.empty());
  CRect second;
  ASSERT_TRUE(tabs->GetItemRect(1, &second));
  const CPoint at = second.CenterPoint();
  dialog.refuse_tab = true;
  vtl::afx::InputMouse(tabs->m_hWnd, WM_LBUTTONDOWN, at);
  PumpMessages();
  EXPECT_EQ(tabs->GetCurSel(), 0);
  // A refused change stops after the question, with no TCN_SELCHANGE. The same click is repeated
  // below with the refusal off and then gives both.
  EXPECT_EQ(dialog.notes, (std::vector<Probe::Note>{{kTab, TCN_SELCHANGING}}));
  dialog.refuse_tab = false;
  dialog.notes.clear();
  vtl::afx::InputMouse(tabs->m_hWnd, WM_LBUTTONDOWN, at);
  PumpMessages();
  EXPECT_EQ(tabs->GetCurSel(), 1);
  EXPECT_EQ(dialog.notes, (std::vector<Probe::Note>{{kTab, TCN_SELCHANGING}, {kTab, TCN_SELCHANGE}}));
}

// ---------------------------------------------------------------------------------------------

TEST_F(Controls, ToolTipsAreTheStringsOfTheControlIds) {
  // The tip is looked up in the string table under the control's own id, so entering a string here
  // is all the button needs. The other two controls have no entry and give an empty tip.
  resources.strings[kPush] = L"Starts the session";
  TipsDialog tips;
  ASSERT_TRUE(tips.CreateIndirect(Template({Item(L"Button", kPush, WS_TABSTOP, 10, 10, 40, 14, L"Go"),
                                            Item(L"Static", 0, 0, 10, 30, 40, 12, L"no id"),
                                            Item(L"Button", kCheck, BS_AUTOCHECKBOX, 10, 50, 40, 12, L"no string")})));
  EXPECT_EQ(vtl::afx::InputHover(tips.GetDlgItem(kPush)->m_hWnd), L"Starts the session");
  EXPECT_EQ(vtl::afx::InputHover(tips.GetDlgItem(0)->m_hWnd), L"");
  EXPECT_EQ(vtl::afx::InputHover(tips.GetDlgItem(kCheck)->m_hWnd), L"");
  tips.DestroyWindow();
}

TEST_F(Controls, DialogUnitsUseFixedBaseUnitsWhateverTheFont) {
  struct Case {
    RECT units;
    RECT pixels;
  } cases[] = {
      {{0, 0, 4, 8}, {0, 0, kDialogBaseUnitX, kDialogBaseUnitY}},
      {{10, 20, 50, 34}, {15, 33, 75, 55}},  // 10*6/4 = 15, 20*13/8 = 32.5 rounds to 33, 34*13/8 = 55.25
      {{-4, -8, 1, 1}, {-6, -13, 2, 2}},     // 1.5 and 1.625 round away from zero
  };
  DialogTemplate big = Template({Item(L"Edit", kEdit, 0, 10, 20, 40, 14)});
  // A large font would alter the units if they followed the dialog's font; the expected values
  // hold only because the base units stay at 6 by 13.
  big.font_face = L"DejaVu Sans";
  big.font_points = 24;
  ASSERT_TRUE(dialog.CreateIndirect(big));
  for (const Case& c : cases) {
    CRect r(c.units);
    dialog.MapDialogRect(&r);
    EXPECT_EQ(r, CRect(c.pixels)) << c.units.left << "," << c.units.top;
  }
  // The template's controls are placed with the same conversion.
  CRect placed, expected(10, 20, 50, 34);
  Get(kEdit)->GetWindowRect(&placed);
  // GetWindowRect gives screen coordinates while MapDialogRect gives offsets within the dialog, so
  // the rectangle is brought into client coordinates before the two are compared.
  dialog.ScreenToClient(&placed);
  dialog.MapDialogRect(&expected);
  EXPECT_EQ(placed, expected);
}

TEST_F(Controls, AStaleHandleFailsCleanlyEvenWhenItsSlotIsReused) {
  Open({Item(L"Edit", kEdit, 0, 10, 10, 60, 12, L"old")});
  const HWND stale = Get(kEdit)->m_hWnd;
  ASSERT_TRUE(::DestroyWindow(stale));
  CEdit fresh;
  // Made right after the old edit is destroyed and with the same parent and id, so a lookup that
  // ignored the handle's age would find this window in its place.
  ASSERT_TRUE(fresh.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 50, 12), &dialog, kEdit));
  fresh.SetWindowText(L"new");
  EXPECT_NE(fresh.m_hWnd, stale);
  EXPECT_FALSE(::IsWindow(stale));
  EXPECT_EQ(CWnd::FromHandle(stale), nullptr);
  // Reading the text further down confirms that this message did not reach the new edit.
  EXPECT_EQ(::SendMessage(stale, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"hijack")), 0);
  EXPECT_FALSE(::PostMessage(stale, WM_SETTEXT, 0, 0));
  EXPECT_EQ(::GetDlgCtrlID(stale), 0);
  EXPECT_FALSE(::DestroyWindow(stale));
  EXPECT_EQ(::SetFocus(stale), nullptr);
  CString text;
  fresh.GetWindowText(text);
  EXPECT_EQ(text, L"new");
  EXPECT_EQ(dialog.GetDlgItem(kEdit), &fresh);
  // A handle never made fails the same way.
  EXPECT_FALSE(::IsWindow(reinterpret_cast<HWND>(uintptr_t{0x7777})));
  EXPECT_FALSE(::IsWindow(nullptr));
}

namespace {

// Keys typed after a click that is still queued go where the click puts the focus, not to the
// control that had it when they were typed (a busy program reading its input late).
TEST_F(Controls, KeysQueuedAfterAClickGoToTheControlTheClickFocuses) {
  constexpr UINT kOtherCombo = 1013;
  Open({Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 10, 10, 60, 14),
        Item(L"ComboBox", kOtherCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 80, 10, 60, 14)});
  auto* first = static_cast<CComboBox*>(Get(kCombo));
  auto* second = static_cast<CComboBox*>(Get(kOtherCombo));
  for (auto* combo : {first, second}) {
    for (const wchar_t* s : {L"one", L"two", L"three"}) combo->AddString(s);
    combo->SetCurSel(1);
  }
  Focus(kCombo);
  PumpMessages();
  // Nothing is pumped until all four inputs are queued. The keys' target must be settled when each
  // is taken from the queue; settled on queuing, it would be the first box, which still has the
  // focus.
  vtl::afx::InputMouse(second->m_hWnd, WM_LBUTTONDOWN, POINT{5, 5});
  vtl::afx::InputMouse(second->m_hWnd, WM_LBUTTONUP, POINT{5, 5});
  // The click has opened the second box's list by the time this key is handled, so Down moves its
  // choice from 1 to 2 and Return closes the list with that choice.
  InputKey(VK_DOWN);
  InputKey(VK_RETURN);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), second->m_hWnd);
  EXPECT_EQ(first->GetCurSel(), 1) << "the key went to the control focused before the click";
  EXPECT_EQ(second->GetCurSel(), 2);
  EXPECT_FALSE(second->GetDroppedState());
  // With no focus at all, typed text is dropped.
  ::SetFocus(nullptr);
  vtl::afx::InputText(L"t");
  PumpMessages();
  EXPECT_EQ(first->GetCurSel(), 1);
  EXPECT_EQ(second->GetCurSel(), 2);
}

// A click queued behind the Return that closes an opened list lands on the control under the
// pointer once the list is gone, not on the list's item that lay there when it was clicked.
TEST_F(Controls, AClickQueuedBehindTheKeyThatClosesAListReachesTheControlUnderIt) {
  Open({Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 10, 10, 60, 14),
        Item(L"Edit", kEdit, WS_TABSTOP, 10, 26, 60, 12)});
  auto* combo = static_cast<CComboBox*>(Get(kCombo));
  for (const wchar_t* s : {L"one", L"two", L"three"}) combo->AddString(s);
  combo->SetCurSel(0);
  InputClick(combo->m_hWnd);
  PumpMessages();
  ASSERT_TRUE(combo->GetDroppedState());
  CRect edit;
  Get(kEdit)->GetWindowRect(&edit);
  // InputWindowMouse takes points relative to the window it is given, here the dialog, so the
  // edit's screen rectangle is converted first.
  dialog.ScreenToClient(&edit);
  const POINT over{edit.left + 4, edit.top + 4};
  InputKey(VK_RETURN);
  // Addressed to the dialog and queued after Return, so the list has closed when the click is
  // handled and the edit under the point takes the focus.
  vtl::afx::InputWindowMouse(dialog.m_hWnd, WM_LBUTTONDOWN, over);
  vtl::afx::InputWindowMouse(dialog.m_hWnd, WM_LBUTTONUP, over);
  PumpMessages();
  EXPECT_FALSE(combo->GetDroppedState());
  EXPECT_EQ(combo->GetCurSel(), 0) << "the click chose an item of the closed list";
  EXPECT_EQ(::GetFocus(), Get(kEdit)->m_hWnd);
}

TEST_F(Controls, AnOpenedListLiesOverTheControlsMadeAfterItsComboBox) {
  Open({Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 10, 10, 60, 14),
        Item(L"Edit", kEdit, WS_TABSTOP, 10, 26, 60, 12)});
  auto* combo = static_cast<CComboBox*>(Get(kCombo));
  combo->AddString(L"one");
  combo->AddString(L"two");
  combo->ShowDropDown(TRUE);
  PumpMessages();
  // The list is a pop-up of its own over the edit: a press there goes to the list (it chooses
  // the item under it), not to the edit.
  const HWND list = OpenedList();
  ASSERT_NE(list, nullptr);
  CRect edit, on_list;
  Get(kEdit)->GetWindowRect(&edit);
  CWnd::FromHandle(list)->GetWindowRect(&on_list);
  ASSERT_TRUE(on_list.PtInRect(CPoint(edit.left + 4, edit.top + 4)));
  // The same spot on the screen as a point 4 pixels inside the edit, expressed relative to the
  // list because the press is sent to the list's window.
  const POINT over{edit.left + 4 - on_list.left, edit.top + 4 - on_list.top};
  vtl::afx::InputWindowMouse(list, WM_LBUTTONDOWN, over);
  vtl::afx::InputWindowMouse(list, WM_LBUTTONUP, over);
  PumpMessages();
  EXPECT_FALSE(combo->GetDroppedState());
  // Nothing has scrolled in this two-item list, so the row under the point is also the item's
  // index.
  EXPECT_EQ(combo->GetCurSel(), over.y / kDialogBaseUnitY);
  EXPECT_NE(::GetFocus(), Get(kEdit)->m_hWnd);
  // Tab order is the controls' creation order still.
  combo->SetFocus();
  InputKey(VK_TAB);
  PumpMessages();
  EXPECT_EQ(::GetFocus(), Get(kEdit)->m_hWnd);
}

}  // namespace

namespace {

// The members are public because the scrolling cases reach them through an OpenedLists reference,
// and C++ does not let a test class derived from it use protected members that way.
class OpenedLists : public Controls {
 public:
  // A combo box of 16 items near the dialog's bottom edge, its first item chosen, opened by a
  // click.
  void OpenLongList() {
    // At 100 of the dialog's 120 units, the box leaves too little room below it for eight rows, so
    // the list has to reach past the dialog's edge.
    Open({Item(L"ComboBox", kCombo, CBS_DROPDOWNLIST | WS_TABSTOP, 10, 100, 60, 14)});
    combo = static_cast<CComboBox*>(Get(kCombo));
    for (int i = 1; i <= 16; ++i) combo->AddString((L"item " + std::to_wstring(100 + i)).c_str());
    combo->SetCurSel(0);
    InputClick(combo->m_hWnd);
    PumpMessages();
    list = OpenedList();
    ASSERT_NE(list, nullptr);
  }
  // Mouse input to the opened list at a point of it, as the toolkit gives it.
  void Press(POINT p) {
    // The point is relative to the list and may lie outside it: a negative x is a press to its
    // left.
    vtl::afx::InputWindowMouse(list, WM_LBUTTONDOWN, p);
    vtl::afx::InputWindowMouse(list, WM_LBUTTONUP, p);
    PumpMessages();
  }
  CRect Client() const {
    CRect r;
    CWnd::FromHandle(list)->GetClientRect(&r);
    return r;
  }
  CComboBox* combo = nullptr;
  HWND list = nullptr;
};

}  // namespace

// The list is a pop-up of its own: eight rows of its sixteen show, reaching past the dialog's
// bottom edge; each way of scrolling it with the mouse brings the last item into reach, and a
// click there chooses it.
TEST_F(OpenedLists, SixteenItemsScrollToTheLastOneWithTheMouse) {
  // Eight of sixteen rows show, so every way of scrolling must move the list by eight rows to make
  // the last item the bottom one.
  struct Case {
    const char* how;
    std::function<void(OpenedLists&)> scroll;
  } cases[] = {
      {"wheel turned towards the user",
       [](OpenedLists& t) {
         vtl::afx::InputWindowWheel(t.list, POINT{10, 10}, -3 * WHEEL_DELTA);
         PumpMessages();
       }},
      {"lower arrow of the bar pressed eight times",
       [](OpenedLists& t) {
         const CRect c = t.Client();
         // Each press moves the list one row, so eight presses cover the eight hidden rows.
         for (int i = 0; i < 8; ++i) t.Press(POINT{c.right - 3, c.bottom - 3});
       }},
      {"track below the thumb pressed",
       [](OpenedLists& t) {
         const CRect c = t.Client();
         // Aims just above the lower arrow, whose height is taken to be the bar's width. With the
         // list at its top the thumb is at the other end, so the point falls on the track.
         t.Press(POINT{c.right - 3, c.bottom - GetSystemMetrics(SM_CXVSCROLL) - 3});
       }},
      {"thumb dragged to the bottom",
       [](OpenedLists& t) {
         const CRect c = t.Client();
         // The drag starts just below the upper arrow, where the thumb rests while the list is at
         // its top, and ends 40 pixels below the list. The list must keep following the pointer
         // outside its own window.
         const POINT grab{c.right - 3, GetSystemMetrics(SM_CXVSCROLL) + 3}, end{c.right - 3, c.bottom + 40};
         vtl::afx::InputWindowMouse(t.list, WM_LBUTTONDOWN, grab);
         vtl::afx::InputWindowMouse(t.list, WM_MOUSEMOVE, end);
         vtl::afx::InputWindowMouse(t.list, WM_LBUTTONUP, end);
         PumpMessages();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    OpenLongList();
    CRect on_screen, dialog_rect;
    CWnd::FromHandle(list)->GetWindowRect(&on_screen);
    dialog.GetWindowRect(&dialog_rect);
    EXPECT_EQ(on_screen.Height(), 8 * kDialogBaseUnitY + 4);
    EXPECT_GT(on_screen.bottom, dialog_rect.bottom) << "the list is cut to its dialog";
    EXPECT_EQ(::GetFocus(), combo->m_hWnd) << "the opened list took the keyboard";
    c.scroll(*this);
    ASSERT_TRUE(combo->GetDroppedState()) << "scrolling closed the list";
    // This point is in the eighth visible row. It holds item 7 before scrolling and item 15 only
    // if the list has moved by the full eight rows.
    Press(POINT{10, 7 * kDialogBaseUnitY + 5});
    EXPECT_FALSE(combo->GetDroppedState());
    EXPECT_EQ(combo->GetCurSel(), 15);
    // The next case needs a new list scrolled to the top, and Open creates the dialog again on the
    // same object.
    dialog.DestroyWindow();
  }
}

// Down in the opened list moves the choice and scrolls it into view: the current item is
// highlighted on every step to the last; a press off the list closes it.
TEST_F(OpenedLists, DownWalksToTheLastItemKeepingItInView) {
  OpenLongList();
  ASSERT_EQ(HighlightedRows(list), std::vector<int>{0});
  for (int i = 1; i < 16; ++i) {
    InputKey(VK_DOWN);
    PumpMessages();
    ASSERT_EQ(combo->GetCurSel(), i);
    // The highlight moves down to row 7 with the first seven steps and stays there while the list
    // scrolls beneath it: item 5 is on row 5, item 12 on row 7. The exact comparison also rules
    // out a second highlighted row.
    ASSERT_EQ(HighlightedRows(list), std::vector<int>{std::min(i, 7)}) << "item " << i;
  }
  // Opened again, the list shows the current item.
  InputKey(VK_RETURN);
  PumpMessages();
  EXPECT_FALSE(combo->GetDroppedState());
  InputClick(combo->m_hWnd);
  PumpMessages();
  // Opening again reuses the hidden window, so list stays valid for the checks that follow.
  ASSERT_EQ(OpenedList(), list);
  EXPECT_EQ(HighlightedRows(list), std::vector<int>{7});
  // A press beside the list only closes it.
  Press(POINT{-20, 5});
  EXPECT_FALSE(combo->GetDroppedState());
  EXPECT_EQ(combo->GetCurSel(), 15);
  EXPECT_EQ(OpenedList(), nullptr);
}
