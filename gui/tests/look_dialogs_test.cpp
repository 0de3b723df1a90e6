// The message box, the about box, splash and credits, the input string dialog and the folder
// chooser without an X server: the scripted backend plays the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gui/dialogs/about.h"
#include "gui/dialogs/dialog_look.h"
#include "gui/dialogs/input_string.h"
#include "gui/dialogs/message_box.h"
#include "look_fixture.h"

namespace {

using look_test::LookTest;
using vtl::gui::CVMSG;
using vtl::gui::DialogCredits;
using vtl::gui::DialogSplash;
namespace look = vtl::gui::look;
namespace skin = vtl::gui::skin;

// Tests the modal dialogs by queuing steps on a scripted backend before each call that blocks.
// ShowMessageBox or DoModal then runs its own loop, the queued steps run from inside that loop in
// order, and a step inspects the open window and usually sends the input that ends it.
// Expectations inside a step therefore run before those written after the blocking call, and a
// dialog opened from another dialog needs a step of its own. The backend and the resources come
// from the fixture, and a test that installs another backend puts the earlier one back before it
// ends.
class Dialogs : public LookTest {
 protected:
  // Both rectangles are in screen coordinates, so subtracting the dialog's window origin gives a
  // place that does not depend on where the dialog stands. The origin is that of the whole window,
  // not of its client area, which is also how WindowPixel is addressed in these tests. The id must
  // belong to an existing control.
  static CRect PlaceIn(CWnd* dialog, int id) {
    CRect d, c;
    dialog->GetWindowRect(&d);
    dialog->GetDlgItem(id)->GetWindowRect(&c);
    c.OffsetRect(-d.left, -d.top);
    return c;
  }
};

TEST_F(Dialogs, MessageBoxButtonSetsPicturesAndAnswers) {
  struct Case {
    UINT flags;
    bool two;
    UINT picture;
    const char* action;
    int answer;
  };
  // The low digit chooses the buttons and the next one the picture: 0x31 is OK and Cancel with the
  // warning, 0x40 is OK alone with the information picture. Flags of 0 name no picture and still
  // get the warning. Escape answers IDCANCEL even where only one button is shown.
  const Case cases[] = {
      {0, false, skin::kWarning, "enter", IDOK},           {0x30, false, skin::kWarning, "escape", IDCANCEL},
      {0x31, true, skin::kWarning, "enter", IDOK},         {0x31, true, skin::kWarning, "no", IDCANCEL},
      {0x41, true, skin::kInformation, "close", IDCANCEL}, {0x40, false, skin::kInformation, "click ok", IDOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.action);
    // An ASSERT inside the step leaves only the lambda, so this flag, read after the call, tells
    // whether the step got as far as finding a message box.
    bool checked = false;
    backend.script.push_back([&] {
      CWnd* box = Newest();
      ASSERT_NE(box, nullptr);
      ASSERT_TRUE(box->IsKindOf(RUNTIME_CLASS(CVMSG)));
      checked = true;
      CString title, text;
      box->GetDlgItemText(1136, title);
      box->GetDlgItemText(1135, text);
      EXPECT_EQ(title, L"Title");
      EXPECT_EQ(text, L"Text");
      // The second button exists in both forms of the box and is only hidden in the one-button
      // form, so its visibility is tested, not its presence.
      EXPECT_EQ(box->GetDlgItem(IDCANCEL)->IsWindowVisible() != FALSE, c.two);
      CRect wr;
      box->GetWindowRect(&wr);
      if (c.two) {
        EXPECT_EQ(PlaceIn(box, IDOK).TopLeft(), CPoint(150, 250));
        EXPECT_EQ(PlaceIn(box, IDCANCEL).TopLeft(), CPoint(230, 250));
        CString yes, no;
        box->GetDlgItemText(IDOK, yes);
        box->GetDlgItemText(IDCANCEL, no);
        EXPECT_EQ(yes, L"YES");
        EXPECT_EQ(no, L"NO");
      } else {
        EXPECT_EQ(PlaceIn(box, IDOK).TopLeft(), CPoint(wr.Width() / 2 - 30, 250));
      }
      EXPECT_EQ(CWnd::GetFocus(), box->GetDlgItem(IDOK));
      // Painting happens when the messages are handled, so they are pumped before a pixel is read.
      vtl::afx::PumpMessages();
      EXPECT_EQ(vtl::afx::WindowPixel(box->GetDlgItem(1148)->GetSafeHwnd(), 20, 20), Bitmap(c.picture).At(20, 20));
      // The body and its rules.
      EXPECT_EQ(vtl::afx::WindowPixel(box->GetSafeHwnd(), wr.Width() / 2, 200), Rgb(look::kMessageBody));
      EXPECT_EQ(vtl::afx::WindowPixel(box->GetSafeHwnd(), 40, 25), Rgb(RGB(0x4A, 0x4A, 0x4A)));
      EXPECT_EQ(vtl::afx::WindowPixel(box->GetSafeHwnd(), 40, 26), Rgb(RGB(0x6C, 0x6C, 0x6C)));
      const std::string a = c.action;
      if (a == "enter") vtl::afx::InputKey(VK_RETURN);
      if (a == "escape") vtl::afx::InputKey(VK_ESCAPE);
      if (a == "no") vtl::afx::InputClick(box->GetDlgItem(IDCANCEL)->GetSafeHwnd());
      if (a == "click ok") vtl::afx::InputClick(box->GetDlgItem(IDOK)->GetSafeHwnd());
      // Posted, not sent: the box's own loop handles the close after this step has returned.
      if (a == "close") box->PostMessage(WM_CLOSE);
    });
    EXPECT_EQ(vtl::gui::ShowMessageBox(L"Title", L"Text", c.flags), c.answer);
    EXPECT_TRUE(checked);
    // A window left behind could be what Newest finds in the next case.
    EXPECT_TRUE(vtl::afx::TopLevelWindows().empty());
  }
}

TEST_F(Dialogs, ALongMessageWrapsInsideTheBox) {
  std::wstring text;
  // Ten words of five letters and thirty of six, each with a space: 270 characters, too long for
  // one line of the box.
  for (int i = 0; i < 40; ++i) text += L"word" + std::to_wstring(i) + L" ";
  backend.script.push_back([&] {
    CWnd* box = Newest();
    vtl::afx::PumpMessages();
    CRect place = PlaceIn(box, 1135);
    CRect wr;
    box->GetWindowRect(&wr);
    int lines = 0;
    bool in_line = false;
    for (int y = place.top; y < place.bottom; ++y) {
      bool white = false;
      // Only pure white counts as text; blended edge pixels of the letters are ignored.
      for (int x = place.left; x < place.right; ++x)
        white |= vtl::afx::WindowPixel(box->GetSafeHwnd(), x, y) == 0xFFFFFF;
      // A line is counted where a row with white follows one without. Rows blank, white, white,
      // blank, white give 2.
      if (white && !in_line) ++lines;
      in_line = white;
    }
    EXPECT_GE(lines, 3);
    // Text that did not wrap would run on to the right of its control, so that strip must hold no
    // white down the control's full height.
    for (int y = place.top; y < place.bottom; ++y)
      for (int x = place.right; x < wr.Width(); ++x)
        ASSERT_NE(vtl::afx::WindowPixel(box->GetSafeHwnd(), x, y), 0xFFFFFFu) << x << "," << y;
    vtl::afx::InputKey(VK_RETURN);
  });
  EXPECT_EQ(vtl::gui::ShowMessageBox(L"Long", text, 0), IDOK);
}

TEST_F(Dialogs, WithoutModalLoopsTheBoxAnswersItCouldNotBeShown) {
  vtl::afx::SetBackend(nullptr);
  // The answer -1 differs from IDOK (1) and IDCANCEL (2), so a caller can tell a box that was
  // never shown from one that was refused.
  EXPECT_EQ(vtl::gui::ShowMessageBox(L"Title", L"Text", MB_OKCANCEL), -1);
  vtl::afx::SetBackend(&backend);
}

// Runs the script only once a message box is up; until then the loop waits for what other
// threads send.
class WaitForBox : public afx_test::ScriptBackend {
 public:
  bool WaitForEvents(int timeout_ms) override {
    // The host's own window is in this list too, as the window counts in the layout test show, so
    // the class is checked and not merely whether there is a window.
    for (HWND h : vtl::afx::TopLevelWindows())
      if (CWnd::FromHandle(h)->IsKindOf(RUNTIME_CLASS(CVMSG))) return ScriptBackend::WaitForEvents(timeout_ms);
    // Returning without calling the base class leaves the step queued for a later wait.
    return false;
  }
};

TEST_F(Dialogs, ABoxRaisedOnAnotherThreadShowsOnTheWindowThread) {
  WaitForBox waiting;
  vtl::afx::SetBackend(&waiting);
  // Created on the test's thread before the worker starts; that is the thread on which the box
  // must appear.
  vtl::gui::MessageBoxHost host;
  const std::thread::id window_thread = std::this_thread::get_id();
  std::thread::id shown_on;
  waiting.script.push_back([&] {
    shown_on = std::this_thread::get_id();
    CString title;
    Newest()->GetDlgItemText(1136, title);
    EXPECT_EQ(title, L"From a worker");
    vtl::afx::InputKey(VK_RETURN);
  });
  // Zero is none of the answers ShowMessageBox gives here, so it can mean "still waiting" in the
  // loop below.
  std::atomic<int> answer{0};
  std::thread worker([&] {
    // The worker stays in this call until the box is closed on the other thread. The answer is
    // stored before the wake-up message is posted, so the loop finds it set when it wakes.
    answer = vtl::gui::ShowMessageBox(L"From a worker", L"Text", MB_OKCANCEL);
    ::PostMessage(host.window(), WM_NULL, 0, 0);  // wakes the window thread's loop below
  });
  // The box opens from inside one of the calls in this loop and runs its own loop there. Without
  // these calls the worker would wait for good.
  while (answer.load() == 0) {
    MSG msg;
    if (::GetMessage(&msg, nullptr, 0, 0)) ::DispatchMessage(&msg);
  }
  // The worker uses the host's window, so it must have ended before the host is destroyed.
  worker.join();
  EXPECT_EQ(answer.load(), IDOK);
  EXPECT_EQ(shown_on, window_thread);
  // The local backend is about to go out of scope, so the fixture's one is put back first.
  vtl::afx::SetBackend(&backend);
}

// A dialog that raises a message box while it lays itself out.
class Laying : public CDialog {
 public:
  // The test registers a template under 901 before it runs the dialog.
  Laying() : CDialog(901) {}
  BOOL OnInitDialog() override {
    // Lives until OnInitDialog returns, so the message box below is asked for while the layout is
    // still going on.
    vtl::gui::DialogLayoutScope layout;
    CDialog::OnInitDialog();
    answer = vtl::gui::ShowMessageBox(L"During layout", L"Text", 0);
    // Counted while the scope is still open: a box shown at once would make the number one higher.
    windows_during = vtl::afx::TopLevelWindows().size();
    return TRUE;
  }
  int answer = 0;
  size_t windows_during = 0;
};

TEST_F(Dialogs, ABoxRaisedDuringALayoutWaitsUntilTheLayoutHasEnded) {
  resources.dialogs[901] = afx_test::Template({afx_test::Item(L"Button", IDOK, WS_TABSTOP, 10, 10, 40, 14, L"OK")});
  for (bool with_host : {true, false}) {
    SCOPED_TRACE(with_host ? "through the host" : "without a host");
    std::unique_ptr<vtl::gui::MessageBoxHost> host;
    if (with_host) host = std::make_unique<vtl::gui::MessageBoxHost>();
    Laying dialog;
    bool box_seen = false;
    // This step belongs to the message box and the one queued after it to the dialog. Enter here
    // closes only the box.
    backend.script.push_back([&] {
      CWnd* box = Newest();
      ASSERT_TRUE(box->IsKindOf(RUNTIME_CLASS(CVMSG)));
      CString title;
      box->GetDlgItemText(1136, title);
      EXPECT_EQ(title, L"During layout");
      // Through the host the box comes from the dialog's loop, once the dialog is shown.
      if (with_host) {
        EXPECT_TRUE(dialog.IsWindowVisible());
      }
      box_seen = true;
      vtl::afx::InputKey(VK_RETURN);
    });
    // Reached once the box is gone. Escape ends the dialog itself, hence the IDCANCEL from
    // DoModal.
    backend.script.push_back([&] { vtl::afx::InputKey(VK_ESCAPE); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(box_seen);
    // The call returned before anyone saw the box, so the Enter that later confirms it cannot
    // reach the caller, who has been told IDCANCEL.
    EXPECT_EQ(dialog.answer, IDCANCEL) << "a deferred box confirms nothing";
    // The dialog is one window, and the host, when there is one, adds its own.
    EXPECT_EQ(dialog.windows_during, with_host ? 2u : 1u) << "no box during the layout";
  }
}

TEST_F(Dialogs, ColourRulesAnswerByClassAndRequest) {
  using Rule = vtl::gui::DialogColours::Rule;
  // A control of each class to ask for.
  CDialog host;
  DialogTemplate t = afx_test::Template({afx_test::Item(L"ComboBox", 1, CBS_DROPDOWNLIST, 0, 0, 40, 14),
                                         afx_test::Item(L"Edit", 2, 0, 0, 20, 40, 14),
                                         afx_test::Item(L"Static", 3, 0, 0, 40, 40, 14)});
  // Created without a modal loop: the controls only have to exist to be asked about.
  ASSERT_TRUE(host.CreateIndirect(t));
  // The combo box's opened list is a pop-up window of its own, owned by the dialog.
  CWnd* opened = nullptr;
  // The opened list is not a child of the dialog, so GetDlgItem cannot find it. It is picked out
  // by its class and its owner.
  for (HWND top : vtl::afx::TopLevelWindows())
    if (CWnd* w = CWnd::FromHandle(top); w && w->GetClassNameText() == L"ComboLBox" && w->GetParent() == &host)
      opened = w;
  ASSERT_NE(opened, nullptr);
  struct Case {
    Rule rule;
    COLORREF panel;
    int control;  // 1 combo, 2 edit, 3 static, 0 the opened list
    UINT type;
    COLORREF brush, text;
    int mode;
  };
  // The same request can get different answers by the control's class: under kList,
  // CTLCOLOR_LISTBOX gives kBorder for the combo box but kItem for its opened list. Static text
  // under kList and kField takes the panel colour passed in, while kPreview answers kSurface
  // although it was given kPanel.
  const Case cases[] = {
      {Rule::kList, look::kPanel, 1, CTLCOLOR_LISTBOX, look::kBorder, look::kListText, TRANSPARENT},
      {Rule::kList, look::kPanel, 0, CTLCOLOR_LISTBOX, look::kItem, look::kText, TRANSPARENT},
      {Rule::kList, look::kPanel, 2, CTLCOLOR_EDIT, look::kBorder, look::kText, TRANSPARENT},
      {Rule::kList, look::kSurface, 3, CTLCOLOR_STATIC, look::kSurface, look::kText, TRANSPARENT},
      {Rule::kList, look::kPanel, 3, CTLCOLOR_BTN, look::kPanel, look::kText, TRANSPARENT},
      {Rule::kField, look::kPanel, 2, CTLCOLOR_EDIT, look::kBorder, look::kListText, TRANSPARENT},
      {Rule::kField, look::kSurface, 3, CTLCOLOR_STATIC, look::kSurface, look::kText, TRANSPARENT},
      {Rule::kPreview, look::kPanel, 3, CTLCOLOR_STATIC, look::kSurface, look::kText, TRANSPARENT},
      {Rule::kLogPage, look::kPanel, 2, CTLCOLOR_STATIC, look::kSurface, look::kText, OPAQUE},  // read-only edit
      {Rule::kLogPage, look::kPanel, 3, CTLCOLOR_STATIC, look::kPanel, look::kText, OPAQUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.rule) << " " << c.control << " " << c.type);
    vtl::gui::DialogColours colours(c.rule, c.panel);
    // A new device context for each case, so a text colour or background mode set by one case
    // cannot pass for the answer of the next.
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    CBitmap canvas;
    canvas.CreateBitmap(2, 2, 1, 32, nullptr);
    dc.SelectObject(&canvas);
    CWnd* control = c.control ? host.GetDlgItem(c.control) : opened;
    ASSERT_NE(control, nullptr);
    HBRUSH brush = colours.Answer(&dc, control, c.type);
    ASSERT_NE(brush, nullptr);
    CRect all(0, 0, 2, 2);
    // A brush handle does not show its colour, so it is painted on the small canvas and read back
    // as a pixel.
    dc.FillRect(&all, CBrush::FromHandle(brush));
    EXPECT_EQ(canvas.surface()->At(0, 0), Rgb(c.brush));
    EXPECT_EQ(dc.GetTextColor(), c.text);
    EXPECT_EQ(dc.GetBkMode(), c.mode);
  }
  host.DestroyWindow();
}

TEST_F(Dialogs, ToolTipsAreTheStringsOfTheControlsIds) {
  resources.strings[look_showcase::kButton] = L"Start the session";
  look_showcase::Showcase dialog;
  Open(dialog);
  EXPECT_EQ(vtl::afx::InputHover(dialog.button.GetSafeHwnd()), L"Start the session");
  EXPECT_EQ(vtl::afx::InputHover(dialog.check.GetSafeHwnd()), L"") << "no string, no tip";
  dialog.DestroyWindow();
}

TEST(ComposePicture, BlendsByAlphaAtThirtyTwoBitsOnly) {
  vtl::afx::Surface picture, white;
  picture.Resize(4, 1);
  // The top byte is the alpha: opaque, fully transparent, then two at 0x80, about half.
  picture.pixels = {0xFF102030u, 0x00102030u, 0x80102030u, 0x80FFFFFFu};
  white.Resize(4, 1, 0xFFFFFF);
  const vtl::afx::Surface out = vtl::gui::ComposePicture(picture, white, 32);
  // Each product is divided and cut to a whole number before the sum. For 0x10 that is 16 * 128 /
  // 255 = 8 plus 127, giving 135; for 0xFF it is 128 + 127 = 255, so white on white stays white.
  const auto blend = [](uint32_t c) { return c * 128 / 255 + 255 * 127 / 255; };
  EXPECT_EQ(out.pixels[0], 0x102030u);
  EXPECT_EQ(out.pixels[1], 0xFFFFFFu);
  EXPECT_EQ(out.pixels[2], (blend(0x10) << 16) | (blend(0x20) << 8) | blend(0x30));
  EXPECT_EQ(out.pixels[3], (blend(0xFF) << 16) | (blend(0xFF) << 8) | blend(0xFF));
  // At 16 bits the alpha is ignored: the second pixel, transparent above, now shows its own colour
  // 0x102030 instead of the white behind it.
  const vtl::afx::Surface flat = vtl::gui::ComposePicture(picture, white, 16);
  for (uint32_t p : flat.pixels) EXPECT_EQ(p & 0xFFFFFF, p);
  EXPECT_EQ(flat.pixels[1], 0x102030u);
}

TEST_F(Dialogs, SplashShowsTheVersionAndClosesByItsTimer) {
  backend.strict = false;
  bool seen = false;
  // The step only looks and sends no input, so the IDOK below comes from the splash closing
  // itself.
  backend.script.push_back([&] {
    CWnd* splash = Newest();
    ASSERT_TRUE(splash->IsKindOf(RUNTIME_CLASS(DialogSplash)));
    CString version;
    splash->GetDlgItemText(1155, version);
    EXPECT_EQ(version.str(), vtl::gui::GetVersionString(L"ProductVersion"));
    EXPECT_FALSE(version.IsEmpty());
    CRect wr;
    splash->GetWindowRect(&wr);
    EXPECT_EQ(wr.Size(), CSize(Bitmap(skin::kAboutPicture).width, Bitmap(skin::kAboutPicture).height));
    seen = true;
  });
  vtl::gui::DialogSplash splash;
  EXPECT_EQ(splash.DoModal(), IDOK);
  EXPECT_TRUE(seen);
}

TEST_F(Dialogs, AboutBoxClosesByAClickEnterOrEscapeAndOpensTheCredits) {
  struct Case {
    const char* action;
    int answer;
  };
  // The credits case answers IDCANCEL because the about box, still open after the credits close,
  // is then ended with Escape.
  for (const Case& c : {Case{"click", IDOK}, Case{"click on the text", IDOK}, Case{"enter", IDOK},
                        Case{"escape", IDCANCEL}, Case{"credits", IDCANCEL}}) {
    SCOPED_TRACE(c.action);
    vtl::gui::DialogAbout about;
    backend.script.push_back([&] {
      EXPECT_EQ(about.version_line().GetAt(0).text(), vtl::gui::GetVersionString(L"ProductVersion"));
      EXPECT_EQ(about.legal_notice().GetAt(0).text(), vtl::gui::GetVersionString(L"LegalCopyright"));
      EXPECT_EQ(PlaceIn(&about, 1155), CRect(27, 106, 167, 119));
      EXPECT_EQ(PlaceIn(&about, 1157), CRect(64, 218, 464, 263));
      vtl::afx::PumpMessages();
      // The picture is painted whole; its transparent margin shows the desktop's black.
      EXPECT_EQ(vtl::afx::WindowPixel(about.GetSafeHwnd(), 2, 2), 0u);
      EXPECT_EQ(vtl::afx::WindowPixel(about.GetSafeHwnd(), 300, 150),
                Bitmap(skin::kAboutPicture).At(300, 150) & 0xFFFFFF);
      const std::string a = c.action;
      // The button going down is enough to close the box; no release is sent.
      if (a == "click") vtl::afx::InputMouse(about.GetSafeHwnd(), WM_LBUTTONDOWN, {300, 150});
      if (a == "click on the text") vtl::afx::InputMouse(about.GetDlgItem(1157)->GetSafeHwnd(), WM_LBUTTONDOWN, {5, 5});
      if (a == "enter") vtl::afx::InputKey(VK_RETURN);
      if (a == "escape") vtl::afx::InputKey(VK_ESCAPE);
      if (a == "credits") vtl::afx::InputClick(about.GetDlgItem(1158)->GetSafeHwnd());
    });
    if (std::string(c.action) == "credits") {
      // The credits run a loop inside the about box's loop, so they take the next step, and the
      // one after it goes to the about box again.
      backend.script.push_back([&] {
        CWnd* credits = Newest();
        ASSERT_TRUE(credits->IsKindOf(RUNTIME_CLASS(DialogCredits)));
        CString text;
        credits->GetDlgItemText(1171, text);
        EXPECT_EQ(text.str(), vtl::gui::CreditsText());
        EXPECT_FALSE(text.IsEmpty());
        vtl::afx::InputKey(VK_ESCAPE);
      });
      backend.script.push_back([&] { vtl::afx::InputKey(VK_ESCAPE); });
    }
    EXPECT_EQ(about.DoModal(), c.answer);
    // Every queued step has been used, so none is left to run against the next case's dialog.
    EXPECT_TRUE(backend.script.empty());
  }
}

TEST_F(Dialogs, InputStringAnswersTheFieldOnOkOnly) {
  struct Case {
    const wchar_t* initial;
    const wchar_t* typed;
    UINT key;
    int answer;
    const wchar_t* text;
  };
  // A null typed text leaves the field as it was, so "start" comes back on Enter. After Escape the
  // answer is empty, neither the typed text nor the initial one.
  const Case cases[] = {
      {L"", L"new item", VK_RETURN, IDOK, L"new item"},
      {L"start", nullptr, VK_RETURN, IDOK, L"start"},
      {L"start", L"replaced", VK_ESCAPE, IDCANCEL, L""},
      {L"", nullptr, VK_RETURN, IDOK, L""},  // empty is the caller's to judge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer);
    vtl::gui::DialogInputString dialog(L"New item", L"Name of the item:", c.initial);
    backend.script.push_back([&] {
      CString caption, prompt, field;
      dialog.GetDlgItemText(1143, caption);
      dialog.GetDlgItemText(1138, prompt);
      dialog.GetDlgItemText(1110, field);
      EXPECT_EQ(caption, L"New item");
      EXPECT_EQ(prompt, L"Name of the item:");
      EXPECT_EQ(field.str(), std::wstring(c.initial));
      // The typed text goes to the focused window, so the field must have the focus without a
      // click.
      EXPECT_EQ(CWnd::GetFocus(), dialog.GetDlgItem(1110));
      if (c.typed) vtl::afx::InputText(c.typed);
      vtl::afx::InputKey(c.key);
    });
    EXPECT_EQ(dialog.DoModal(), c.answer);
    EXPECT_EQ(dialog.GetText(), c.text);
  }
}

// Stands in for the desktop's folder chooser: it records the start folder it was given and returns
// the answer set by the test, leaving the output untouched when nothing is chosen.
class Folders : public afx_test::ScriptBackend {
 public:
  std::wstring asked_start, answer;
  bool chooses = false;
  bool ChooseFolder(HWND, const std::wstring&, const std::wstring& start, std::wstring* folder) override {
    asked_start = start;
    if (chooses) *folder = answer;
    return chooses;
  }
};

TEST(FolderBrowser, AnswersAChosenFolderAndKeepsTheStartOtherwise) {
  Folders folders;
  vtl::afx::Backend* previous = vtl::afx::SetBackend(&folders);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vtl_folders_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "chosen");
  const std::wstring here = std::filesystem::current_path().wstring();
  const std::wstring chosen = (dir / "chosen").wstring();
  struct Case {
    std::wstring start;
    bool chooses;
    std::wstring answer;
    std::wstring asked;
    int result;
    std::wstring path;
  };
  // A start folder that does not exist is handed to the chooser as an empty string. In the last
  // case the chooser reports success but names a missing folder, so the browser answers IDCANCEL
  // and keeps its start.
  const Case cases[] = {
      {dir.wstring(), true, chosen, dir.wstring(), IDOK, chosen},
      {L"", false, L"", here, IDCANCEL, here},                         // empty start: the current folder
      {(dir / "missing").wstring(), true, chosen, L"", IDOK, chosen},  // no such folder: no selection
      {dir.wstring(), true, (dir / "missing").wstring(), dir.wstring(), IDCANCEL, dir.wstring()},  // no folder
  };
  for (const Case& c : cases) {
    folders.chooses = c.chooses;
    folders.answer = c.answer;
    vtl::gui::FolderBrowser browser(nullptr, L"Log folder", c.start);
    EXPECT_EQ(browser.Browse(), c.result);
    EXPECT_EQ(folders.asked_start, c.asked);
    EXPECT_EQ(browser.GetPath(), c.path);
  }
  std::filesystem::remove_all(dir);
  // This test has no fixture to restore the backend. The null backend stands for none being set,
  // so it is put back as a null pointer.
  vtl::afx::SetBackend(previous == &vtl::afx::NullBackend() ? nullptr : previous);
}

}  // namespace
