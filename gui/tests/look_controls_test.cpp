// The owner-drawn controls without an X server: keyboard and mouse, the notifications they
// send and in what order, their states' pictures by pixel, and their ranges and rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "look_fixture.h"

namespace {

using look_showcase::Showcase;
using look_test::LookTest;
using namespace look_showcase;
namespace look = vtl::gui::look;
namespace skin = vtl::gui::skin;

class Controls : public LookTest {
 protected:
  void SetUp() override {
    LookTest::SetUp();
    Open(dialog);
    dialog.log.clear();
  }
  void TearDown() override {
    dialog.DestroyWindow();
    LookTest::TearDown();
  }
  void Key(UINT vk, bool shift = false) {
    vtl::afx::InputKey(vk, shift);
    vtl::afx::PumpMessages();
  }
  void Click(CWnd& w, POINT p) {
    vtl::afx::InputMouse(w.GetSafeHwnd(), WM_LBUTTONDOWN, p);
    vtl::afx::InputMouse(w.GetSafeHwnd(), WM_LBUTTONUP, p);
    vtl::afx::PumpMessages();
  }
  int Focused() const { return CWnd::GetFocus() ? CWnd::GetFocus()->GetDlgCtrlID() : 0; }
  Showcase dialog;
};

TEST_F(Controls, TabAndShiftTabMoveTheFocusThroughTheOwnerDrawnControls) {
  dialog.button.SetFocus();
  // The push buttons hand Tab to the dialog as WM_FOCUS_NEXT / WM_FOCUS_PREV; the check boxes
  // and the other controls leave it to the dialog's keyboard. The disabled button is skipped.
  const std::vector<int> forward = {kBitmapButton, kCheck,  kCheckLeft, kBorderless, kRounded, kEdit,
                                    kSpinBuddy,    kSlider, IDOK,       IDCANCEL,    kButton};
  for (int expected : forward) {
    Key(VK_TAB);
    EXPECT_EQ(Focused(), expected);
  }
  Key(VK_TAB, true);
  EXPECT_EQ(Focused(), IDCANCEL);
  Key(VK_TAB, true);
  EXPECT_EQ(Focused(), IDOK);
  // Only the push buttons' moves come through the focus messages.
  const std::vector<std::string> moves = [&] {
    std::vector<std::string> m;
    for (const auto& l : dialog.log)
      if (l.rfind("focus", 0) == 0) m.push_back(l);
    return m;
  }();
  EXPECT_EQ(moves,
            (std::vector<std::string>{"focus 1003", "focus 1004", "focus 2", "focus 1001", "focus 2", "focus 1"}));
}

TEST_F(Controls, PageButtonsPostTheirFocusMovesToTheWindowAroundThePage) {
  // A page (child dialog) inside the showcase holding a button of id 1034: its Tab goes to the
  // page's parent, which moves the focus.
  DialogTemplate page;
  page.style = WS_CHILD | WS_VISIBLE | DS_CONTROL;
  page.rect = RECT{0, 160, 100, 190};
  page.items = {DialogItem(L"Button", 1034, WS_TABSTOP, {4, 4, 60, 18}, L"Page")};
  CDialog inner;
  ASSERT_TRUE(inner.CreateIndirect(page, &dialog));
  vtl::gui::Button on_page;
  ASSERT_TRUE(on_page.SubclassDlgItem(1034, &inner));
  on_page.SetFocus();
  dialog.log.clear();
  Key(VK_TAB);
  // The page's controls come last in the window's tab order: the next one is the first.
  EXPECT_EQ(dialog.log, (std::vector<std::string>{"focus 1001"}));
  inner.DestroyWindow();
}

TEST_F(Controls, EachWayOfPressingAButtonClicksItOnce) {
  struct Case {
    const char* name;
    std::function<void()> press;
  };
  const Case cases[] = {
      {"Enter", [&] { Key(VK_RETURN); }},
      {"Space", [&] { Key(VK_SPACE); }},
      {"mouse",
       [&] {
         Click(dialog.button, {20, 10});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialog.button.SetFocus();
    dialog.log.clear();
    c.press();
    EXPECT_EQ(std::count(dialog.log.begin(), dialog.log.end(), "command 1001 0"), 1);
    EXPECT_FALSE(dialog.button.pressed());
  }
  // A press outside the button, released outside, clicks nothing.
  dialog.log.clear();
  vtl::afx::InputMouse(dialog.button.GetSafeHwnd(), WM_LBUTTONDOWN, {20, 10});
  vtl::afx::InputMouse(dialog.button.GetSafeHwnd(), WM_LBUTTONUP, {500, 10});
  vtl::afx::PumpMessages();
  EXPECT_TRUE(dialog.log.empty());
  // The disabled button takes no click.
  Click(dialog.button_disabled, {20, 10});
  EXPECT_TRUE(dialog.log.empty());
}

TEST_F(Controls, EscapeOnAFocusedButtonStillCancelsTheDialog) {
  dialog.button.SetFocus();
  Key(VK_ESCAPE);
  EXPECT_EQ(dialog.log, (std::vector<std::string>{"command 2 0"}));
}

TEST_F(Controls, ButtonFacesFollowTheState) {
  // The face's pixel at (12, 1): the middle column, tiled from the skin.
  const auto face = [&](UINT id) { return Bitmap(id).At(12, 1); };
  const auto shown = [&](CWnd& w) { return Pixel(w, 30, 1); };
  EXPECT_EQ(shown(dialog.button), face(skin::kButtonNormal));
  EXPECT_EQ(shown(dialog.button_disabled), face(skin::kButtonDisabled));
  dialog.button.SetFocus();
  vtl::afx::PumpMessages();
  EXPECT_EQ(shown(dialog.button), face(skin::kButtonFocused));
  vtl::afx::InputMouse(dialog.button.GetSafeHwnd(), WM_LBUTTONDOWN, {20, 10});
  vtl::afx::PumpMessages();
  EXPECT_EQ(shown(dialog.button), face(skin::kButtonPressed));
  vtl::afx::InputMouse(dialog.button.GetSafeHwnd(), WM_LBUTTONUP, {20, 10});
  vtl::afx::PumpMessages();
  EXPECT_EQ(shown(dialog.button), face(skin::kButtonFocused));
  // The caps are masked: the corner shows the dialog's body, not the skin's fill.
  EXPECT_EQ(Pixel(dialog.button, 0, 0), Rgb(look::kPanel));
  // The four faces differ where the test looks.
  EXPECT_NE(face(skin::kButtonNormal), face(skin::kButtonPressed));
  EXPECT_NE(Bitmap(skin::kButtonNormal).At(12, 0), Bitmap(skin::kButtonFocused).At(12, 0));
  EXPECT_NE(face(skin::kButtonNormal), face(skin::kButtonDisabled));
}

TEST_F(Controls, ANarrowButtonDrawsOnlyItsCaps) {
  dialog.button.SetWindowPos(nullptr, 0, 0, 16, 22, SWP_NOMOVE | SWP_NOZORDER);
  vtl::afx::PumpMessages();
  // Its edges are the face's first and last columns (the dialog focused it, its first stop).
  ASSERT_EQ(CWnd::GetFocus(), &dialog.button);
  const vtl::afx::Surface& face = Bitmap(skin::kButtonFocused);
  EXPECT_EQ(Pixel(dialog.button, 0, 11), face.At(0, 11));
  EXPECT_EQ(Pixel(dialog.button, 15, 11), face.At(face.width - 1, 11));
}

TEST_F(Controls, BitmapButtonPicksItsPictureByState) {
  vtl::gui::BitmapButton b;
  b.SetBitmaps(1, 2, 3, 4);
  EXPECT_EQ(b.PictureFor(0), 1u);
  EXPECT_EQ(b.PictureFor(ODS_FOCUS), 3u);
  EXPECT_EQ(b.PictureFor(ODS_DISABLED | ODS_FOCUS), 4u);
  // Never set: only the caption is drawn, on the dialog's body.
  vtl::gui::BitmapButton bare;
  ASSERT_TRUE(bare.Create(L"", WS_CHILD | WS_VISIBLE, CRect(300, 160, 340, 180), &dialog, 1099));
  ASSERT_TRUE(bare.SubclassWindow(bare.Detach()));
  vtl::afx::PumpMessages();
  EXPECT_EQ(Pixel(bare, 1, 1), Rgb(look::kPanel));
  bare.DestroyWindow();
  // The showcase's button: its picture at the top-left corner.
  EXPECT_EQ(Pixel(dialog.bitmap_button, 3, 12), Bitmap(skin::kCreditsButton).At(3, 12));
}

TEST_F(Controls, CheckBoxTogglesBeforeTheParentHearsOfTheClick) {
  std::vector<int> seen;
  dialog.on_log = [&](const std::string& line) {
    if (line == "command 1004 0") seen.push_back(dialog.check.GetCheck());
  };
  Click(dialog.check, {5, 8});
  EXPECT_EQ(seen, (std::vector<int>{1}));
  // Space while focused toggles back.
  Key(VK_SPACE);
  EXPECT_EQ(seen, (std::vector<int>{1, 0}));
  // Pressed inside, released outside: unchanged and no click.
  vtl::afx::InputMouse(dialog.check.GetSafeHwnd(), WM_LBUTTONDOWN, {5, 8});
  vtl::afx::InputMouse(dialog.check.GetSafeHwnd(), WM_LBUTTONUP, {500, 8});
  vtl::afx::PumpMessages();
  EXPECT_EQ(dialog.check.GetCheck(), 0);
  EXPECT_EQ(seen.size(), 2u);
  // A double click acts as two clicks.
  vtl::afx::InputMouse(dialog.check.GetSafeHwnd(), WM_LBUTTONDOWN, {5, 8});
  vtl::afx::InputMouse(dialog.check.GetSafeHwnd(), WM_LBUTTONUP, {5, 8});
  vtl::afx::InputMouse(dialog.check.GetSafeHwnd(), WM_LBUTTONDBLCLK, {5, 8});
  vtl::afx::InputMouse(dialog.check.GetSafeHwnd(), WM_LBUTTONUP, {5, 8});
  vtl::afx::PumpMessages();
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, 0}));
  dialog.on_log = nullptr;
}

TEST_F(Controls, SettingACheckBoxShowsTheNewStateAtOnce) {
  // The box sits at the left, centred for a height of 11; its tick is drawn from the skin.
  CRect client;
  dialog.check.GetClientRect(&client);
  const int top = (client.Height() - 11) / 2;
  const vtl::afx::Surface& on = Bitmap(skin::kCheckOn);
  const vtl::afx::Surface& off = Bitmap(skin::kCheckOff);
  ASSERT_NE(on.At(4, 7), off.At(4, 7));
  EXPECT_EQ(Pixel(dialog.check, 4, top + 7), off.At(4, 7));
  dialog.check.SetCheck(BST_CHECKED);
  vtl::afx::PumpMessages();
  EXPECT_EQ(Pixel(dialog.check, 4, top + 7), on.At(4, 7));
  EXPECT_TRUE(dialog.log.empty()) << "a program's change notifies nobody";
  // The indeterminate state is unchecked.
  dialog.check.SetCheck(BST_INDETERMINATE);
  EXPECT_EQ(dialog.check.GetCheck(), BST_UNCHECKED);
  // The caller's own pictures replace the standard box while enabled, not when disabled.
  vtl::gui::CheckBox own;
  own.SetImages(300, 301);
  EXPECT_EQ(own.PictureFor(0), 301u);
  EXPECT_EQ(own.PictureFor(ODS_DISABLED), static_cast<UINT>(skin::kCheckOffDisabled));
  own.SetCheck(BST_CHECKED);
  EXPECT_EQ(own.PictureFor(0), 300u);
  EXPECT_EQ(own.PictureFor(ODS_DISABLED), static_cast<UINT>(skin::kCheckOnDisabled));
  // Disabled pictures, and the left-text box at the right edge.
  const vtl::afx::Surface& disabled_on = Bitmap(skin::kCheckOnDisabled);
  EXPECT_EQ(Pixel(dialog.check_disabled, 4, top + 7), disabled_on.At(4, 7));
  dialog.check_left.GetClientRect(&client);
  EXPECT_EQ(Pixel(dialog.check_left, client.right - 13, top + 5), off.At(0, 5));
  EXPECT_NE(Pixel(dialog.check_left, 0, top + 5), off.At(0, 5));
}

TEST_F(Controls, ComboBoxesSelectByExactTextIgnoringCase) {
  struct Case {
    int start;
    const wchar_t* text;
    int answer, selection;
  };
  const Case cases[] = {
      {-1, L"1280X720", 2, 2},  // letter case ignored
      {-1, L"1280", -1, 2},     // a prefix is not the text: the selection stays
      {2, L"320x240", 0, 0},    // the search goes round after the start
      {-1, L"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << static_cast<const void*>(c.text));
    EXPECT_EQ(dialog.rounded.SelectExactString(c.start, c.text), c.answer);
    EXPECT_EQ(dialog.rounded.GetCurSel(), c.selection);
    EXPECT_EQ(dialog.borderless.SelectExactString(c.start, c.text), c.answer);
    EXPECT_EQ(dialog.borderless.GetCurSel(), c.selection);
  }
  EXPECT_TRUE(dialog.log.empty()) << "selecting by text notifies nobody";
}

TEST_F(Controls, ComboBoxesDrawTheirArrowsAndItemsInThePalette) {
  vtl::afx::PumpMessages();
  CRect c;
  dialog.rounded.GetClientRect(&c);
  EXPECT_EQ(Pixel(dialog.rounded, c.right - 10, c.top + 9), Rgb(look::kArrow));
  EXPECT_EQ(Pixel(dialog.rounded_disabled, c.right - 10, c.top + 9), Rgb(look::kDisabled));
  // The line left of the arrow runs from the top edge to the bottom one.
  for (int y : {c.top, c.top + 8, c.bottom - 1})
    EXPECT_EQ(Pixel(dialog.rounded, c.right - 19, y), Rgb(look::kSeparator));
  EXPECT_EQ(Pixel(dialog.rounded, c.right - 16, c.top + 8), Rgb(look::kBorder));
  dialog.borderless.GetClientRect(&c);
  EXPECT_EQ(Pixel(dialog.borderless, c.right - 10, c.top + 10), Rgb(look::kArrow));
  EXPECT_EQ(Pixel(dialog.borderless, c.right - 3, c.top + 3), Rgb(look::kSurface));

  // An item drawn disabled shows its text in the disabled grey, never in white.
  CDC memory;
  memory.CreateCompatibleDC(nullptr);
  CBitmap canvas;
  canvas.CreateBitmap(120, 20, 1, 32, nullptr);
  memory.SelectObject(&canvas);
  const auto colours = [&](UINT state) {
    memory.FillSolidRect(0, 0, 120, 20, look::kItem);
    DRAWITEMSTRUCT item{
        ODT_COMBOBOX,         kRounded, 2, ODA_DRAWENTIRE, state, dialog.rounded.GetSafeHwnd(), memory.GetSafeHdc(),
        CRect(0, 0, 120, 20), 0};
    dialog.rounded.DrawItem(&item);
    std::vector<uint32_t> seen(canvas.surface()->pixels);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    return seen;
  };
  const auto has = [](const std::vector<uint32_t>& v, COLORREF c) {
    return std::binary_search(v.begin(), v.end(), vtl::afx::PixelOf(c));
  };
  const auto disabled = colours(ODS_DISABLED);
  EXPECT_TRUE(has(disabled, look::kDisabled));
  EXPECT_FALSE(has(disabled, look::kListText));
  EXPECT_TRUE(has(colours(0), look::kListText));
  // The borderless list's empty selection field: only the background.
  memory.FillSolidRect(0, 0, 120, 20, 0);
  DRAWITEMSTRUCT empty{ODT_COMBOBOX,        kBorderless,          static_cast<UINT>(-1),
                       ODA_DRAWENTIRE,      ODS_COMBOBOXEDIT,     dialog.borderless.GetSafeHwnd(),
                       memory.GetSafeHdc(), CRect(0, 0, 120, 20), 0};
  dialog.borderless.DrawItem(&empty);
  for (uint32_t p : canvas.surface()->pixels) ASSERT_EQ(p, Rgb(look::kSurface));
  // Focused and selected: the highlight.
  DRAWITEMSTRUCT lit{ODT_COMBOBOX,
                     kBorderless,
                     0,
                     ODA_DRAWENTIRE,
                     ODS_FOCUS | ODS_SELECTED,
                     dialog.borderless.GetSafeHwnd(),
                     memory.GetSafeHdc(),
                     CRect(0, 0, 120, 20),
                     0};
  dialog.borderless.DrawItem(&lit);
  EXPECT_EQ(canvas.surface()->At(110, 1), Rgb(look::kHighlight));
}

// A typed value (the settings page's bit-rate list takes any number) shows whole: every pixel
// of its text inside the rounded frame, none under it or under the arrow.
TEST_F(Controls, AnEditableRoundedListShowsItsTypedTextInsideTheFrame) {
  vtl::gui::CComboBoxRounded typed(true);
  ASSERT_TRUE(typed.Create(WS_CHILD | WS_VISIBLE | CBS_DROPDOWN | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS,
                           CRect(10, 160, 94, 183), &dialog, 1099));
  typed.SetWindowText(L"888");
  vtl::afx::PumpMessages();
  CRect c;
  typed.GetClientRect(&c);
  // The columns holding pixels of the colour; left > right when there are none.
  const auto columns = [&](COLORREF colour) {
    int left = c.right, right = -1;
    for (int y = c.top; y < c.bottom; ++y)
      for (int x = c.left; x < c.right; ++x)
        if (Pixel(typed, x, y) == Rgb(colour)) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    return std::pair{left, right};
  };
  const auto [left, right] = columns(look::kListText);
  ASSERT_GE(right, 0) << "no text drawn";
  EXPECT_GE(left, c.left + 5) << "the text starts under the frame";
  EXPECT_LT(right, c.right - 19) << "the text runs under the arrow";
  for (int y : {c.top, c.top + 8, c.bottom - 1}) EXPECT_EQ(Pixel(typed, c.right - 19, y), Rgb(look::kSeparator));
  // Disabled: the same place, in the disabled grey.
  typed.EnableWindow(FALSE);
  vtl::afx::PumpMessages();
  EXPECT_LT(columns(look::kListText).second, 0);
  EXPECT_EQ(columns(look::kDisabled).first, left);
  typed.DestroyWindow();
}

TEST_F(Controls, UserSelectionInAComboNotifiesTheParent) {
  dialog.rounded.SetFocus();
  dialog.log.clear();
  Key(VK_DOWN);
  EXPECT_EQ(dialog.rounded.GetCurSel(), 2);
  EXPECT_EQ(dialog.log, (std::vector<std::string>{"command 1011 1"}));
  dialog.log.clear();
  Key(VK_DOWN);  // already the last item
  EXPECT_EQ(dialog.rounded.GetCurSel(), 2);
  EXPECT_TRUE(dialog.log.empty());
}

TEST_F(Controls, RoundedEditSelectsAllWithControlAAndLeavesRoomForScrollBars) {
  dialog.edit.SetFocus();
  vtl::afx::InputText(std::wstring(1, wchar_t(0x01)));
  vtl::afx::PumpMessages();
  int start = -1, end = -1;
  dialog.edit.GetSel(start, end);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 12);
  CString text;
  dialog.edit.GetWindowText(text);
  EXPECT_EQ(text, L"rounded edit");
  // A plain "a" types the letter (over the selection).
  vtl::afx::InputText(L"a");
  vtl::afx::PumpMessages();
  dialog.edit.GetWindowText(text);
  EXPECT_EQ(text, L"a");
  // The black rounded edge along the top, away from the corners.
  EXPECT_EQ(Pixel(dialog.edit, 30, 0), Rgb(look::kBlack));
  EXPECT_EQ(Pixel(dialog.edit, 30, 3), Rgb(look::kBorder));

  // Scroll bars: room on the side the style puts them.
  struct Case {
    DWORD style, ex_style;
    int left, right, bottom;
  };
  const Case cases[] = {
      {WS_VSCROLL, 0, 0, 17, 0}, {WS_VSCROLL, WS_EX_LEFTSCROLLBAR, 17, 0, 0}, {WS_HSCROLL, 0, 0, 0, 17}};
  for (const Case& c : cases) {
    vtl::gui::CEditRounded e;
    CEdit plain;
    ASSERT_TRUE(plain.CreateEx(c.ex_style, L"Edit", L"", WS_CHILD | c.style, CRect(0, 0, 100, 40), &dialog, 1098));
    HWND h = plain.Detach();
    ASSERT_TRUE(e.SubclassWindow(h));
    EXPECT_EQ(e.room().left_vscroll, c.left);
    EXPECT_EQ(e.room().right_vscroll, c.right);
    EXPECT_EQ(e.room().hscroll_height, c.bottom);
    EXPECT_EQ(e.FrameRect(), CRect(c.left, 0, 100 - c.right, 40 - c.bottom));
    e.DestroyWindow();
  }
}

TEST_F(Controls, SpinStepsStopAtTheRangeEndsAndNotifyInOrder) {
  CRect c;
  dialog.spin.GetClientRect(&c);
  const POINT up{c.Width() / 2, 2}, down{c.Width() / 2, c.Height() - 2};
  Click(dialog.spin, up);
  EXPECT_EQ(dialog.spin.GetPos32(), 1);
  EXPECT_EQ(dialog.log, (std::vector<std::string>{"notify 1022 -722", "command 1021 1024", "command 1021 768",
                                                  "vscroll 1022 4 1", "vscroll 1022 8 1"}));
  dialog.spin.SetPos32(10);
  dialog.log.clear();
  Click(dialog.spin, up);
  EXPECT_EQ(dialog.spin.GetPos32(), 10);
  CString shown;
  dialog.GetDlgItemText(kSpinBuddy, shown);
  EXPECT_EQ(shown, L"10");
  dialog.spin.SetPos32(0);
  Click(dialog.spin, down);
  EXPECT_EQ(dialog.spin.GetPos32(), 0);
  // The pill: its middle line and the triangles' colour.
  vtl::afx::PumpMessages();
  const int my = c.Height() / 2, mx = c.Width() / 2;
  EXPECT_EQ(Pixel(dialog.spin, mx - 3, my), Rgb(look::kSpinLine));
  EXPECT_EQ(Pixel(dialog.spin, mx, my - 4), Rgb(look::kArrow));
  EXPECT_EQ(Pixel(dialog.spin, mx, my + 4), Rgb(look::kArrow));
}

TEST_F(Controls, StyledLinesKeepTheirPiecesByIndex) {
  vtl::gui::CStaticLines lines;
  using vtl::gui::StyledText;
  EXPECT_FALSE(lines.SetAt(1, StyledText(L"a", 0)));
  EXPECT_TRUE(lines.SetAt(0, StyledText(L"a", 0)));  // index == count appends
  EXPECT_FALSE(lines.SetAt(2, StyledText(L"b", 0)));
  EXPECT_FALSE(lines.SetAt(-1, StyledText(L"b", 0)));
  EXPECT_FALSE(lines.SetAt(0, StyledText(L"", 0)));
  EXPECT_TRUE(lines.Add(L"b", StyledText::kBold | 0x123456));
  EXPECT_TRUE(lines.SetAt(0, StyledText(L"c", 0)));
  EXPECT_EQ(lines.GetText(), L"cb");
  EXPECT_EQ(lines.GetAt(1).colour(), 0x123456u);
  EXPECT_TRUE(lines.GetAt(1).bold());
  EXPECT_EQ(lines.GetAt(5).text(), L"");
  EXPECT_EQ(lines.GetAt(5).style(), 0u);
  EXPECT_FALSE(lines.RemoveAt(2));
  EXPECT_TRUE(lines.RemoveAt(0));
  EXPECT_EQ(lines.GetText(), L"b");
  lines.SetText(L"one piece");
  EXPECT_EQ(lines.GetCount(), 1);
  EXPECT_EQ(lines.GetAt(0).style(), 0u);
  StyledText t(L"x", 0x00FFFFFF | StyledText::kItalic);
  t.set_colour(0x0000FF);
  EXPECT_EQ(t.style(), 0x0000FFu | StyledText::kItalic);
  t.set_underline(true);
  EXPECT_TRUE(t.underline());
  EXPECT_EQ(vtl::gui::CStaticLines::FontFor(StyledText(L"x", StyledText::kBold)).lfWeight, 900);
  EXPECT_EQ(vtl::gui::CStaticLines::FontFor(StyledText(L"x", 0)).lfWeight, FW_NORMAL);
}

TEST_F(Controls, StyledLinesFlowLineByLineAndClearWhatTheyDrewBefore) {
  vtl::gui::CStaticLines& lines = dialog.lines;
  lines.RemoveAll();
  lines.Add(L"first\n", look::kText);
  lines.Add(L"second\n", look::kText);
  lines.Add(L"third", look::kText);
  CClientDC dc(&lines);
  const std::vector<CRect> places = lines.Layout(&dc);
  ASSERT_EQ(places.size(), 3u);
  const int line = places[1].top - places[0].top;
  EXPECT_GT(line, 0);
  EXPECT_EQ(places[2].top - places[1].top, line) << "each piece one text line high";
  EXPECT_EQ(places[1].left, 0);
  vtl::afx::PumpMessages();
  CRect area;
  lines.GetClientRect(&area);
  const auto lit = [&] {
    int n = 0;
    for (int y = 0; y < area.Height(); ++y)
      for (int x = 0; x < area.Width(); ++x) n += Pixel(lines, x, y) != Rgb(look::kPanel);
    return n;
  };
  EXPECT_GT(lit(), 20);
  // Emptied, the control shows its background only.
  lines.RemoveAll();
  vtl::afx::PumpMessages();
  EXPECT_EQ(lit(), 0);
  // No width: nothing laid out, nothing drawn, no fault.
  lines.Add(L"text", look::kText);
  lines.SetWindowPos(nullptr, 0, 0, 0, area.Height(), SWP_NOMOVE | SWP_NOZORDER);
  vtl::afx::PumpMessages();
  EXPECT_TRUE(lines.Layout(&dc).empty());
}

TEST_F(Controls, SliderDragsToItsEndsAndNotifiesItsOwner) {
  vtl::gui::VolumeSlider& s = dialog.slider;
  CRect c;
  s.GetClientRect(&c);
  const int thumb = s.thumb().Width();
  ASSERT_GT(thumb, 0);
  const int span = c.Width() - thumb;
  const auto drag_to = [&](int left_edge) {
    vtl::afx::PumpMessages();
    const int grab_x = s.ThumbLeft() + thumb / 2;
    vtl::afx::InputMouse(s.GetSafeHwnd(), WM_LBUTTONDOWN, {grab_x, 5});
    vtl::afx::InputMouse(s.GetSafeHwnd(), WM_MOUSEMOVE, {left_edge + thumb / 2, 5});
    vtl::afx::InputMouse(s.GetSafeHwnd(), WM_LBUTTONUP, {left_edge + thumb / 2, 5});
    vtl::afx::PumpMessages();
    return s.GetPos();
  };
  EXPECT_EQ(drag_to(span), 100);
  EXPECT_EQ(drag_to(span + 50), 100);
  EXPECT_EQ(drag_to(0), 0);
  EXPECT_EQ(drag_to(-50), 0);
  dialog.log.clear();
  EXPECT_EQ(drag_to(span / 4), (span / 4 * 100 + span / 2) / span);
  EXPECT_EQ(dialog.log, (std::vector<std::string>{"hscroll 1030 5 " + std::to_string(s.GetPos()),
                                                  "hscroll 1030 4 " + std::to_string(s.GetPos()),
                                                  "hscroll 1030 8 " + std::to_string(s.GetPos())}));
  // The thumb is drawn where the position puts it.
  vtl::afx::PumpMessages();
  EXPECT_EQ(Pixel(s, s.ThumbLeft() + 2, 7), Bitmap(skin::kSliderThumb).At(2, 6));
  EXPECT_EQ(Pixel(s, s.ThumbLeft() - 3, 6), Rgb(look::kShadow));
  EXPECT_EQ(Pixel(s, s.ThumbLeft() - 3, 8), Rgb(look::kBorder));

  // A press beside the thumb starts no drag: a page towards the point.
  s.SetPos(50);
  vtl::afx::PumpMessages();
  dialog.log.clear();
  vtl::afx::InputMouse(s.GetSafeHwnd(), WM_LBUTTONDOWN, {c.right - 2, 5});
  vtl::afx::InputMouse(s.GetSafeHwnd(), WM_MOUSEMOVE, {0, 5});
  vtl::afx::InputMouse(s.GetSafeHwnd(), WM_LBUTTONUP, {0, 5});
  vtl::afx::PumpMessages();
  EXPECT_EQ(s.GetPos(), 70);
  EXPECT_FALSE(s.dragging());
  EXPECT_EQ(dialog.log, (std::vector<std::string>{"hscroll 1030 3 70", "hscroll 1030 8 70"}));
  // Keys step by one and stop at the ends.
  s.SetPos(100);
  Key(VK_RIGHT);
  EXPECT_EQ(s.GetPos(), 100);
  Key(VK_LEFT);
  EXPECT_EQ(s.GetPos(), 99);
  Key(VK_HOME);
  Key(VK_LEFT);
  EXPECT_EQ(s.GetPos(), 0);
}

}  // namespace
