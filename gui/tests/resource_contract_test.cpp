// The resource library against what the windowed front end's code relies on: the templates,
// the controls' ids, classes and styles, the pictures, the icon and the strings by number.
#include <gtest/gtest.h>

#include <set>

#include "afx/afxwin.h"
#include "gui/resource_library.h"

namespace {

class ResourceContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = new vtl::gui::ResourceLibrary;
    library_->Load({std::wstring(VTL_RESOURCE_LIBRARY_W)});
  }
  static void TearDownTestSuite() { delete library_; }
  const vtl::afx::ResourceModule& module() const { return library_->module(); }
  static vtl::gui::ResourceLibrary* library_;
};
vtl::gui::ResourceLibrary* ResourceContract::library_ = nullptr;

TEST_F(ResourceContract, LoadsAsTheResourceLibrary) {
  EXPECT_EQ(library_->path(), std::wstring(VTL_RESOURCE_LIBRARY_W));
}

// A control the code binds by id: its class, the style bits it must have, and those it must not.
struct Control {
  UINT dialog, id;
  const wchar_t* class_name;
  DWORD style, not_style;
};
constexpr Control kControls[] = {
    // The main window.
    {130, 1105, L"Static", 0, 0},
    {130, 1039, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1040, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1041, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1118, L"SysTabControl32", WS_TABSTOP, 0},
    {130, 1101, L"Button", BS_OWNERDRAW, 0},
    {130, 1102, L"Static", 0, 0},
    {130, 1042, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1043, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    // The message box: picture, title, text; NO starts hidden.
    {133, 1148, L"Static", SS_BITMAP, 0},
    {133, 1136, L"Static", 0, 0},
    {133, 1135, L"Static", 0, 0},
    {133, IDOK, L"Button", WS_TABSTOP, 0},
    {133, IDCANCEL, L"Button", WS_TABSTOP, WS_VISIBLE},
    // The input string dialog.
    {140, 1143, L"Static", 0, 0},
    {140, 1138, L"Static", 0, 0},
    {140, 1110, L"Edit", WS_TABSTOP, 0},
    {140, IDOK, L"Button", WS_TABSTOP, 0},
    {140, IDCANCEL, L"Button", WS_TABSTOP, 0},
};

// A dialog of the look: its style bits, and the client size in pixels that code placing
// controls at fixed pixel positions needs.
struct Dialog {
  UINT id;
  DWORD style;
  int min_width, min_height;
};
constexpr Dialog kDialogs[] = {
    {130, WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0},
    // The buttons go to y = 250, x = 150 and 230.
    {133, WS_POPUP, 300, 280},
    {140, WS_POPUP, 0, 0},
};

TEST_F(ResourceContract, EveryTemplateHasItsControlsWithTheirClassesAndStyles) {
  for (const Control& c : kControls) {
    SCOPED_TRACE(testing::Message() << "template " << c.dialog << ", control " << c.id);
    const DialogTemplate* t = module().FindDialog(c.dialog);
    ASSERT_NE(t, nullptr);
    const DialogItemTemplate* found = nullptr;
    for (const DialogItemTemplate& item : t->items)
      if (item.id == c.id) found = &item;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->class_name, c.class_name);
    const DWORD shown = WS_CHILD | (c.not_style & WS_VISIBLE ? 0 : WS_VISIBLE);
    EXPECT_EQ(found->style & (WS_CHILD | WS_VISIBLE), shown);
    // Button kinds are a number in the low bits, not flags; a kind of 0 in the table leaves
    // the kind free (the control's class sets it when it attaches).
    if (found->class_name == L"Button" && (c.style & BS_TYPEMASK) != 0) {
      EXPECT_EQ(found->style & BS_TYPEMASK, c.style & BS_TYPEMASK);
    }
    EXPECT_EQ(found->style & c.style & ~BS_TYPEMASK, c.style & ~BS_TYPEMASK);
    EXPECT_EQ(found->style & c.not_style, 0u);
  }
}

TEST_F(ResourceContract, TemplatesAreWellFormed) {
  for (const Dialog& d : kDialogs) {
    SCOPED_TRACE(testing::Message() << "template " << d.id);
    const DialogTemplate* t = module().FindDialog(d.id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->style & d.style, d.style);
    EXPECT_FALSE(t->caption.empty());
    RECT px = t->rect;
    CDialog().MapDialogRect(&px);
    EXPECT_GE(px.right - px.left, d.min_width);
    EXPECT_GE(px.bottom - px.top, d.min_height);
    std::set<UINT> ids;
    for (const DialogItemTemplate& item : t->items) {
      SCOPED_TRACE(testing::Message() << "control " << item.id);
      // Static labels share the "no id" number; every other id names one control.
      if (item.id != 0xFFFF) {
        EXPECT_TRUE(ids.insert(item.id).second) << "the id is used twice";
      }
      EXPECT_LT(item.rect.left, item.rect.right);
      EXPECT_LT(item.rect.top, item.rect.bottom);
      EXPECT_GE(item.rect.left, 0);
      EXPECT_GE(item.rect.top, 0);
      EXPECT_LE(item.rect.right, t->rect.right - t->rect.left) << "outside the dialog";
      EXPECT_LE(item.rect.bottom, t->rect.bottom - t->rect.top) << "outside the dialog";
    }
  }
}

TEST_F(ResourceContract, PicturesIconAndStringsByNumber) {
  // Start and Stop faces, the message box's pictures, the status pictures, the icon.
  for (UINT id : {222u, 223u, 224u, 225u, 226u, 227u, 228u, 229u, 235u, 237u, 240u, 241u, 242u, 243u, 247u, 128u}) {
    SCOPED_TRACE(testing::Message() << "bitmap " << id);
    const vtl::afx::Surface* s = module().FindBitmap(id);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->width, 0);
    EXPECT_GT(s->height, 0);
    EXPECT_EQ(s->pixels.size(), static_cast<size_t>(s->width) * static_cast<size_t>(s->height));
  }
  // The four faces of a button are drawn apart (a pressed button must look pressed), and
  // every status picture differs from the others.
  for (UINT first : {222u, 226u})
    for (UINT a = first; a < first + 4; ++a)
      for (UINT b = a + 1; b < first + 4; ++b) {
        EXPECT_NE(module().FindBitmap(a)->pixels, module().FindBitmap(b)->pixels) << a << " " << b;
      }
  for (const std::vector<UINT>& set : {std::vector<UINT>{240, 241, 242, 243, 247}, std::vector<UINT>{235, 237}})
    for (UINT a : set)
      for (UINT b : set)
        if (a < b) {
          EXPECT_NE(module().FindBitmap(a)->pixels, module().FindBitmap(b)->pixels) << a << " " << b;
        }

  // Tool tips are the strings of the controls' ids; 2000 is the Disconnect button's.
  for (UINT id : {1039u, 1040u, 1041u, 1042u, 1043u, 2000u}) {
    std::wstring text;
    EXPECT_TRUE(module().FindString(id, &text)) << id;
    EXPECT_FALSE(text.empty()) << id;
  }
  EXPECT_EQ(module().FindDialog(1), nullptr);
  EXPECT_FALSE(module().FindString(1, nullptr));
}

}  // namespace
