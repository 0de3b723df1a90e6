// The settings page's and its dialogs' templates against what their models bind: every control
// the model names, of the class it needs, inside its dialog, and every template creatable by
// the window layer.
#include <gtest/gtest.h>

#include <set>

#include "afx/afxwin.h"
#include "gui/resource_library.h"
#include "gui/settings/dialog_models.h"
#include "gui/settings/settings_model.h"

namespace {

using namespace vtl::gui::settings;

// Checks the dialog templates in the built resource library against the control ids, window
// classes and style bits that the settings models rely on. The library is loaded once for the
// whole suite, and each test fetches a template by number through Find. Two tests then look up
// single controls through Item and two walk the template's items. The first three tests compare
// data without making a window, while the last points the window layer at the library and creates
// each listed dialog.
class SettingsResources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = new vtl::gui::ResourceLibrary;
    library_->Load({std::wstring(VTL_RESOURCE_LIBRARY_W)});
  }
  static void TearDownTestSuite() { delete library_; }
  const DialogTemplate* Find(UINT id) const { return library_->module().FindDialog(id); }
  // Returns the first item with that id, or null if there is none. The pointer refers into the
  // template's own item list, so it must not outlive the template.
  static const DialogItemTemplate* Item(const DialogTemplate& t, UINT id) {
    for (const DialogItemTemplate& item : t.items)
      if (item.id == id) return &item;
    return nullptr;
  }
  static vtl::gui::ResourceLibrary* library_;
};
vtl::gui::ResourceLibrary* SettingsResources::library_ = nullptr;

// One expected control. A style of 0 asks for no bits, so such an entry checks just that the
// control exists and has the right class.
struct Bound {
  UINT id;
  const wchar_t* class_name;
  DWORD style;  // bits that must be set (a combo box's kind compared whole)
};

TEST_F(SettingsResources, ThePageHoldsEveryControlTheModelBinds) {
  const DialogTemplate* t = Find(135);
  ASSERT_NE(t, nullptr);
  std::vector<Bound> bound;
  for (UINT id : {kPresetList, kVideoDeviceList, kAudioDeviceList, kVideoSizeList, kFrameRateList, kAudioFormatList,
                  kSampleRateList, kChannelsList, kAudioBitRateList, kOutputViewList, kVideoCodecList})
    bound.push_back({id, L"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP});
  bound.push_back({kVideoBitRateList, L"ComboBox", CBS_DROPDOWN | WS_TABSTOP});  // typed bit rates
  for (UINT id : {kVideoCheck, kAudioCheck, kStreamCheck, kFileCheck, kDeinterlaceCheck, kAutoAdjustCheck, kCropCheck,
                  kResizeCheck, kTimecodeCheck, kBurnCheck, kKeepAspectCheck, kVideoDeviceSettingsButton,
                  kAudioDeviceSettingsButton, kVideoAdvancedButton, kTimecodeSettingsButton, kAutoAdjustSettingsButton})
    bound.push_back({id, L"Button", BS_OWNERDRAW | WS_TABSTOP});
  for (UINT id : {kConnectButton, kBrowseButton}) bound.push_back({id, L"Button", WS_TABSTOP});
  for (UINT id : {kCropLeftEdit, kCropTopEdit, kCropRightEdit, kCropBottomEdit, kResizeWidthEdit, kResizeHeightEdit,
                  kServerUrlEdit, kBackupUrlEdit, kStreamNameEdit, kOutputFileEdit})
    bound.push_back({id, L"Edit", WS_TABSTOP});
  for (UINT id : {kCropLeftSpin, kCropTopSpin, kCropRightSpin, kCropBottomSpin, kResizeWidthSpin, kResizeHeightSpin})
    bound.push_back({id, L"msctls_updown32", 0});
  bound.push_back({kVolumeSlider, L"msctls_trackbar32", WS_TABSTOP});
  for (UINT id : {kServerUrlLabel, kBackupUrlLabel, kStreamNameLabel, kTotalBitRateText})
    bound.push_back({id, L"Static", 0});
  for (const Bound& b : bound) {
    SCOPED_TRACE(b.id);
    const DialogItemTemplate* item = Item(*t, b.id);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->class_name, b.class_name);
    if (item->class_name == L"ComboBox") {
      // The low two bits form a number, not separate flags: CBS_DROPDOWN is 2 and CBS_DROPDOWNLIST
      // is 3. A plain bit test for 2 would also accept 3, so the field is compared whole.
      EXPECT_EQ(item->style & 0x3, b.style & 0x3);
      EXPECT_EQ(item->style & WS_TABSTOP, b.style & WS_TABSTOP);
    } else {
      EXPECT_EQ(item->style & b.style, b.style);
    }
  }
}

// Every control a user reaches with Tab has its tool tip, the string of its id.
TEST_F(SettingsResources, EveryTabStopOfThePageHasItsToolTip) {
  for (UINT id : {135u, 138u}) {
    for (const DialogItemTemplate& item : Find(id)->items) {
      // Labels and other items outside the tab order may lack a string.
      if (!(item.style & WS_TABSTOP)) continue;
      std::wstring text;
      EXPECT_TRUE(library_->module().FindString(item.id, &text)) << item.id;
      EXPECT_FALSE(text.empty()) << item.id;
    }
  }
}

TEST_F(SettingsResources, EachDialogModelHasItsTemplateListsAndButtons) {
  // The braced list keeps the four temporary models alive until the loop ends, so the reference
  // stays valid.
  for (const ListDialogModel& model : {AdvancedVp6Model(), AdvancedH264Model(), AutoAdjustModel(), TimecodeModel()}) {
    SCOPED_TRACE(model.template_id());
    const DialogTemplate* t = Find(model.template_id());
    ASSERT_NE(t, nullptr);
    const DialogItemTemplate* caption = Item(*t, model.caption_id());
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text, model.caption());
    for (const ListDialogModel::List& l : model.lists()) {
      const DialogItemTemplate* item = Item(*t, l.id);
      ASSERT_NE(item, nullptr) << l.id;
      EXPECT_EQ(item->class_name, L"ComboBox");
      EXPECT_EQ(item->style & 0x3, CBS_DROPDOWNLIST);
      EXPECT_FALSE(l.items.empty());
    }
    for (UINT id : {UINT(IDOK), UINT(IDCANCEL)}) EXPECT_NE(Item(*t, id), nullptr) << id;
  }
  const DialogTemplate* editor = Find(138);
  ASSERT_NE(editor, nullptr);
  // The settings page's binding test moves the focus between these two ids with Shift+Tab.
  EXPECT_NE(Item(*editor, 1144), nullptr);
  EXPECT_NE(Item(*editor, 1145), nullptr);
  ASSERT_NE(Find(139), nullptr);
}

TEST_F(SettingsResources, TemplatesAreWellFormedAndTheWindowLayerCreatesThem) {
  // Create looks templates up by number in the current resource module, so this has to come before
  // the first Create.
  AfxSetResourceHandle(library_->module().handle());
  CDialog owner;
  DialogTemplate frame;
  frame.style = WS_POPUP;
  frame.rect = RECT{0, 0, 800, 300};
  ASSERT_TRUE(owner.CreateIndirect(frame));
  for (UINT id : {135u, 138u, 139u, 132u, 255u, 258u, 251u}) {
    SCOPED_TRACE(id);
    const DialogTemplate* t = Find(id);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->caption.empty());
    std::set<UINT> ids;
    for (const DialogItemTemplate& item : t->items) {
      SCOPED_TRACE(item.id);
      // 0xFFFF is the id shared by static items that nobody looks up. It may repeat, so it stays
      // out of the set and out of the GetDlgItem check below.
      if (item.id != 0xFFFF) {
        EXPECT_TRUE(ids.insert(item.id).second) << "the id is used twice";
      }
      EXPECT_LT(item.rect.left, item.rect.right);
      EXPECT_LT(item.rect.top, item.rect.bottom);
      EXPECT_GE(item.rect.left, 0);
      EXPECT_GE(item.rect.top, 0);
      // Item rectangles are relative to the dialog's corner, so the limit is its width, not its
      // right edge. In a dialog from 10 to 210, an item may end at 200 but not at 201.
      EXPECT_LE(item.rect.right, t->rect.right - t->rect.left);
      EXPECT_LE(item.rect.bottom, t->rect.bottom - t->rect.top);
    }
    CDialog dialog;
    // A WS_CHILD template cannot become a window without a parent, so it gets the frame; the
    // others are created without one.
    const bool child = (t->style & WS_CHILD) != 0;
    ASSERT_TRUE(dialog.Create(id, child ? &owner : nullptr));
    for (UINT control : ids) EXPECT_NE(dialog.GetDlgItem(static_cast<int>(control)), nullptr) << control;
    dialog.DestroyWindow();
  }
  owner.DestroyWindow();
  AfxSetResourceHandle(nullptr);
}

}  // namespace
