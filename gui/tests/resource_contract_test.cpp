// The resource library against what the windowed front end's code relies on: every template
// with its kind and room, every control the code binds with its id, class and styles, the
// pictures by number with the sizes their places need, the icon and the strings by number.
// The settings page's rows come from its model's own control numbers, so a renumbered
// control fails here rather than in a window that silently binds nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "afx/afxwin.h"
#include "gui/resource_library.h"
#include "gui/settings/dialog_models.h"
#include "gui/settings/settings_model.h"
#include "look_resources.h"

// The sources of the resource library's templates and their strings, built in here to be
// compared with what the library serves.
void AddSettingsTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);
void AddMainTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);

namespace {

using namespace vtl::gui::settings;

class ResourceContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = new vtl::gui::ResourceLibrary;
    library_->Load({std::wstring(VTL_RESOURCE_LIBRARY_W)});
  }
  static void TearDownTestSuite() { delete library_; }
  const vtl::afx::ResourceModule& module() const { return library_->module(); }
  const DialogTemplate* Find(UINT id) const { return module().FindDialog(id); }
  static const DialogItemTemplate* Item(const DialogTemplate& t, UINT id) {
    for (const DialogItemTemplate& item : t.items)
      if (item.id == id) return &item;
    return nullptr;
  }
  // A control's place in pixels.
  static CRect Place(const DialogItemTemplate& item) {
    RECT r = item.rect;
    CDialog().MapDialogRect(&r);
    return CRect(r);
  }
  static vtl::gui::ResourceLibrary* library_;
};
vtl::gui::ResourceLibrary* ResourceContract::library_ = nullptr;

TEST_F(ResourceContract, LoadsAsTheResourceLibrary) {
  EXPECT_EQ(library_->path(), std::wstring(VTL_RESOURCE_LIBRARY_W));
}

// ---- templates ----

// A template: its style bits, whether it carries a caption, and the client size in pixels
// that code placing controls at fixed pixel positions needs.
struct Dialog {
  UINT id;
  DWORD style;
  bool caption;
  int min_width, min_height;
};
constexpr Dialog kDialogs[] = {
    {130, WS_POPUP | WS_CAPTION | WS_SYSMENU, true, 0, 0},  // main window
    {131, WS_POPUP, true, 0, 0},                            // about box
    {246, WS_POPUP, true, 0, 0},                            // splash
    {252, WS_POPUP, true, 0, 0},                            // credits
    {132, WS_POPUP, true, 0, 0},                            // advanced VP6
    {255, WS_POPUP, true, 0, 0},                            // advanced H.264
    {258, WS_POPUP, true, 0, 0},                            // auto-adjust
    {251, WS_POPUP, true, 0, 0},                            // timecode
    {133, WS_POPUP, true, 300, 280},                        // message box: buttons go to y = 250, x = 150 and 230
    {134, WS_CHILD | DS_CONTROL, true, 0, 0},               // a device's property page: Tab goes into it
    {135, WS_CHILD | DS_CONTROL, true, 0, 0},               // settings page: the main window's Tab goes into it
    {136, WS_CHILD | DS_CONTROL, true, 0, 0},               // log page: the same
    {138, WS_CHILD | DS_CONTROL, true, 0, 0},               // metadata editor: Tab goes on into it
    {139, WS_CHILD | DS_CONTROL, true, 0, 0},               // its list: and into its rows
    {140, WS_POPUP, true, 0, 0},                            // input string
    {244, WS_CHILD, false, 0, 0},                           // preview panel
    {256, WS_CHILD, false, 0, 0},                           // encoding statistics
    {257, WS_CHILD, false, 0, 0},                           // server statistics
};

TEST_F(ResourceContract, EveryTemplateIsWellFormedAndTheWindowLayerCreatesIt) {
  AfxSetResourceHandle(module().handle());
  CDialog owner;
  DialogTemplate frame;
  frame.style = WS_POPUP;
  frame.rect = RECT{0, 0, 800, 400};
  ASSERT_TRUE(owner.CreateIndirect(frame));
  for (const Dialog& d : kDialogs) {
    SCOPED_TRACE(testing::Message() << "template " << d.id);
    const DialogTemplate* t = Find(d.id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->style & d.style, d.style);
    // A pop-up is never a child, nor a child a pop-up.
    EXPECT_NE((t->style & WS_CHILD) != 0, (t->style & WS_POPUP) != 0);
    if (d.caption) {
      EXPECT_FALSE(t->caption.empty());
    }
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
      EXPECT_TRUE(item.style & WS_CHILD);
      EXPECT_LT(item.rect.left, item.rect.right);
      EXPECT_LT(item.rect.top, item.rect.bottom);
      EXPECT_GE(item.rect.left, 0);
      EXPECT_GE(item.rect.top, 0);
      EXPECT_LE(item.rect.right, t->rect.right - t->rect.left) << "outside the dialog";
      EXPECT_LE(item.rect.bottom, t->rect.bottom - t->rect.top) << "outside the dialog";
    }
    CDialog dialog;
    const bool child = (t->style & WS_CHILD) != 0;
    ASSERT_TRUE(dialog.Create(d.id, child ? &owner : nullptr));
    for (UINT control : ids) EXPECT_NE(dialog.GetDlgItem(static_cast<int>(control)), nullptr) << control;
    dialog.DestroyWindow();
  }
  owner.DestroyWindow();
  AfxSetResourceHandle(nullptr);
}

// ---- controls ----

// A control the code binds by id: its class, the style bits it must have, and those it must
// not. A class's kind (a button's or a static's type, a combo box's drop-down kind) is a number
// in the low bits, compared whole when the row gives one; a kind of 0 leaves it free.
struct Control {
  UINT dialog, id;
  const wchar_t* class_name;
  DWORD style, not_style;
};

constexpr DWORD kOwnerList = CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP;

constexpr Control kControls[] = {
    // The main window: the indicator, the preview check boxes, the tab, the status icon and
    // text, Start and Stop.
    {130, 1105, L"Static", 0, 0},
    {130, 1039, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1040, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1041, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1118, L"SysTabControl32", WS_TABSTOP, 0},
    {130, 1101, L"Button", BS_OWNERDRAW, 0},
    {130, 1102, L"Static", 0, 0},
    {130, 1042, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {130, 1043, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    // The about box: version line, legal notice, the credits picture button; the splash's two
    // texts; the credits' text.
    {131, 1155, L"Static", 0, 0},
    {131, 1157, L"Static", 0, 0},
    {131, 1158, L"Button", BS_OWNERDRAW, 0},
    {246, 1155, L"Static", 0, 0},
    {246, 1157, L"Static", 0, 0},
    {252, 1171, L"Edit", ES_MULTILINE, 0},
    // The message box: picture, title, text; NO starts hidden.
    {133, 1148, L"Static", SS_BITMAP, 0},
    {133, 1136, L"Static", 0, 0},
    {133, 1135, L"Static", 0, 0},
    {133, IDOK, L"Button", WS_TABSTOP, 0},
    {133, IDCANCEL, L"Button", WS_TABSTOP, WS_VISIBLE},
    // The log page: the status tab, the save-log box, the folder button, the log, the folder.
    {136, 1177, L"SysTabControl32", 0, 0},
    {136, 1146, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {136, 1147, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {136, 1060, L"Edit", ES_MULTILINE, 0},
    {136, 1152, L"Static", 0, 0},
    // The metadata editor's Add and Remove picture buttons.
    {138, 1144, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    {138, 1145, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0},
    // The input string dialog.
    {140, 1143, L"Static", 0, 0},
    {140, 1138, L"Static", 0, 0},
    {140, 1110, L"Edit", WS_TABSTOP, 0},
    {140, IDOK, L"Button", WS_TABSTOP, 0},
    {140, IDCANCEL, L"Button", WS_TABSTOP, 0},
    // The preview panel: panes, captions and zoom lists (owner-drawn lists of strings), the
    // meters' panes and the mute box; the layout shows them, so none starts visible.
    {244, 1054, L"Static", 0, WS_VISIBLE},
    {244, 1107, L"Static", 0, WS_VISIBLE},
    {244, 1119, L"ComboBox", kOwnerList, WS_VISIBLE},
    {244, 1056, L"Static", 0, WS_VISIBLE},
    {244, 1109, L"Static", 0, WS_VISIBLE},
    {244, 1121, L"ComboBox", kOwnerList, WS_VISIBLE},
    {244, 1133, L"Static", 0, WS_VISIBLE},
    {244, 1134, L"Static", 0, WS_VISIBLE},
    {244, 1149, L"Button", BS_OWNERDRAW | WS_TABSTOP, WS_VISIBLE},
    // The server statistics: bandwidth, buffer and drops of each connection.
    {257, 1214, L"Static", 0, 0},
    {257, 1215, L"Static", 0, 0},
    {257, 1219, L"Static", 0, 0},
    {257, 1216, L"Static", 0, 0},
    {257, 1217, L"Static", 0, 0},
    {257, 1220, L"Static", 0, 0},
};

// The rows of the templates whose controls come from tables elsewhere: the settings page's
// from its model, the encoding statistics' two runs of ten.
std::vector<Control> AllControls() {
  std::vector<Control> all(std::begin(kControls), std::end(kControls));
  for (UINT id : {kPresetList, kVideoDeviceList, kAudioDeviceList, kVideoSizeList, kFrameRateList, kAudioFormatList,
                  kSampleRateList, kChannelsList, kAudioBitRateList, kOutputViewList, kVideoCodecList})
    all.push_back({135, id, L"ComboBox", CBS_DROPDOWNLIST | WS_TABSTOP, 0});
  // Typed bit rates: an editable field over items drawn like every other list's.
  all.push_back(
      {135, kVideoBitRateList, L"ComboBox", CBS_DROPDOWN | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP, 0});
  for (UINT id : {kVideoCheck, kAudioCheck, kStreamCheck, kFileCheck, kDeinterlaceCheck, kAutoAdjustCheck, kCropCheck,
                  kResizeCheck, kTimecodeCheck, kBurnCheck, kKeepAspectCheck, kVideoDeviceSettingsButton,
                  kAudioDeviceSettingsButton, kVideoAdvancedButton, kTimecodeSettingsButton, kAutoAdjustSettingsButton})
    all.push_back({135, id, L"Button", BS_OWNERDRAW | WS_TABSTOP, 0});
  for (UINT id : {kConnectButton, kBrowseButton}) all.push_back({135, id, L"Button", WS_TABSTOP, 0});
  for (UINT id : {kCropLeftEdit, kCropTopEdit, kCropRightEdit, kCropBottomEdit, kResizeWidthEdit, kResizeHeightEdit,
                  kServerUrlEdit, kBackupUrlEdit, kStreamNameEdit, kOutputFileEdit})
    all.push_back({135, id, L"Edit", WS_TABSTOP, 0});
  for (UINT id : {kCropLeftSpin, kCropTopSpin, kCropRightSpin, kCropBottomSpin, kResizeWidthSpin, kResizeHeightSpin})
    all.push_back({135, id, L"msctls_updown32", 0, 0});
  all.push_back({135, kVolumeSlider, L"msctls_trackbar32", WS_TABSTOP, 0});
  for (UINT id : {kServerUrlLabel, kBackupUrlLabel, kStreamNameLabel, kTotalBitRateText})
    all.push_back({135, id, L"Static", 0, 0});
  for (UINT id = 1187; id <= 1196; ++id) all.push_back({256, id, L"Static", 0, 0});
  for (UINT id = 1200; id <= 1209; ++id) all.push_back({256, id, L"Static", 0, 0});
  return all;
}

DWORD KindMask(const std::wstring& class_name) {
  if (class_name == L"Button") return BS_TYPEMASK;
  if (class_name == L"ComboBox") return 0x3;
  if (class_name == L"Static") return 0x1F;
  return 0;
}

TEST_F(ResourceContract, EveryTemplateHasItsControlsWithTheirClassesAndStyles) {
  for (const Control& c : AllControls()) {
    SCOPED_TRACE(testing::Message() << "template " << c.dialog << ", control " << c.id);
    const DialogTemplate* t = Find(c.dialog);
    ASSERT_NE(t, nullptr);
    const DialogItemTemplate* found = Item(*t, c.id);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->class_name, c.class_name);
    const DWORD shown = WS_CHILD | (c.not_style & WS_VISIBLE ? 0 : WS_VISIBLE);
    EXPECT_EQ(found->style & (WS_CHILD | WS_VISIBLE), shown);
    const DWORD kind = KindMask(c.class_name);
    if ((c.style & kind) != 0) {
      EXPECT_EQ(found->style & kind, c.style & kind);
    }
    EXPECT_EQ(found->style & c.style & ~kind, c.style & ~kind);
    EXPECT_EQ(found->style & c.not_style, 0u);
  }
}

TEST_F(ResourceContract, EachListDialogHasItsCaptionListsAndButtons) {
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
}

// ---- pictures, icon, strings ----

const vtl::afx::Surface* Picture(const vtl::afx::ResourceModule& m, UINT id) { return m.FindBitmap(id); }

TEST_F(ResourceContract, EveryPictureAndTheIconByNumber) {
  std::vector<UINT> numbers;
  for (UINT id = 201; id <= 229; ++id) numbers.push_back(id);
  for (UINT id : {234u, 235u, 237u, 238u, 250u, 240u, 241u, 242u, 243u, 247u, 245u, 254u, 128u}) numbers.push_back(id);
  for (UINT id : numbers) {
    SCOPED_TRACE(testing::Message() << "bitmap " << id);
    const vtl::afx::Surface* s = Picture(module(), id);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->width, 0);
    EXPECT_GT(s->height, 0);
    EXPECT_EQ(s->pixels.size(), static_cast<size_t>(s->width) * static_cast<size_t>(s->height));
  }
}

TEST_F(ResourceContract, PicturesOfOneControlDifferByStateAndFitTheirPlace) {
  // A button's four faces (normal, pressed, focused, disabled) are drawn apart: a pressed
  // button must look pressed. So are a check box's four boxes, the status icon's five
  // pictures, the message box's two and the mute box's two.
  const std::vector<std::vector<UINT>> sets = {
      {202, 203, 204, 205}, {206, 207, 208, 209}, {210, 211, 212, 213},      {214, 215, 216, 217}, {218, 219, 220, 221},
      {222, 223, 224, 225}, {226, 227, 228, 229}, {240, 241, 242, 243, 247}, {235, 237},           {238, 250}};
  for (const std::vector<UINT>& set : sets)
    for (UINT a : set)
      for (UINT b : set)
        if (a < b) {
          ASSERT_NE(Picture(module(), a), nullptr) << a;
          ASSERT_NE(Picture(module(), b), nullptr) << b;
          EXPECT_NE(Picture(module(), a)->pixels, Picture(module(), b)->pixels) << a << " " << b;
        }
  // The pictures of one control share a size (a picture button takes its picture's size);
  // the push button's mask is the size of its faces.
  for (const std::vector<UINT>& set : sets)
    for (UINT id : set) {
      const vtl::afx::Surface* first = Picture(module(), set.front());
      const vtl::afx::Surface* s = Picture(module(), id);
      EXPECT_EQ(s->width, first->width) << id;
      EXPECT_EQ(s->height, first->height) << id;
    }
  EXPECT_EQ(Picture(module(), 201)->width, Picture(module(), 202)->width);
  EXPECT_EQ(Picture(module(), 201)->height, Picture(module(), 202)->height);
  // A picture button's picture fits the place its template gives it, so it covers no
  // neighbour. (The main window places and sizes Start and Stop by its own layout.)
  struct PicturePlace {
    UINT dialog, control, picture;
  };
  const PicturePlace places[] = {{135, kVideoDeviceSettingsButton, 206},
                                 {135, kAudioDeviceSettingsButton, 206},
                                 {135, kVideoAdvancedButton, 206},
                                 {135, kTimecodeSettingsButton, 206},
                                 {135, kAutoAdjustSettingsButton, 206},
                                 {138, 1144, 210},
                                 {138, 1145, 214},
                                 {244, 1149, 238},
                                 {244, 1149, 250}};
  for (const PicturePlace& p : places) {
    SCOPED_TRACE(testing::Message() << "template " << p.dialog << ", control " << p.control);
    const DialogItemTemplate* item = Item(*Find(p.dialog), p.control);
    ASSERT_NE(item, nullptr);
    const CRect place = Place(*item);
    const vtl::afx::Surface* s = Picture(module(), p.picture);
    EXPECT_LE(s->width, place.Width());
    EXPECT_LE(s->height, place.Height());
  }
}

TEST_F(ResourceContract, ToolTipsAreTheStringsOfTheControlsIds) {
  // The main window's, and the Disconnect button's (2000).
  for (UINT id : {1039u, 1040u, 1041u, 1042u, 1043u, 2000u}) {
    std::wstring text;
    EXPECT_TRUE(module().FindString(id, &text)) << id;
    EXPECT_FALSE(text.empty()) << id;
  }
  // Every control a user reaches with Tab on the pages, panels and forms (OK and Cancel say
  // what they do), and every figure of the statistics panels.
  for (UINT id : {135u, 136u, 138u, 244u, 132u, 255u, 258u, 251u, 256u, 257u}) {
    for (const DialogItemTemplate& item : Find(id)->items) {
      const bool figure = (id == 256 || id == 257) && item.id != 0xFFFF;
      if (!(item.style & WS_TABSTOP) && !figure) continue;
      if (item.id == IDOK || item.id == IDCANCEL) continue;
      std::wstring text;
      EXPECT_TRUE(module().FindString(item.id, &text)) << id << " " << item.id;
      EXPECT_FALSE(text.empty()) << id << " " << item.id;
    }
  }
  EXPECT_EQ(module().FindDialog(1), nullptr);
  EXPECT_FALSE(module().FindString(1, nullptr));
  EXPECT_EQ(module().FindBitmap(1), nullptr);
}

// Each string is defined in one place: no two of the sources that add templates with their
// strings define the same number, and the library serves each source's text as it stands
// (nothing overwrites it later).
TEST_F(ResourceContract, EachStringHasOneDefinitionAndTheLibraryServesIt) {
  std::map<UINT, DialogTemplate> dialogs;
  std::map<UINT, vtl::afx::Surface> bitmaps;
  std::map<UINT, std::wstring> look, settings_page, main_window;
  vtl::gui::resources::AddLookResources(dialogs, look, bitmaps);
  AddSettingsTemplates(dialogs, settings_page);
  AddMainTemplates(dialogs, main_window);
  const std::pair<const char*, const std::map<UINT, std::wstring>*> sources[] = {
      {"look", &look}, {"settings", &settings_page}, {"main", &main_window}};
  std::map<UINT, const char*> defined_in;
  for (const auto& [name, strings] : sources) {
    for (const auto& [id, text] : *strings) {
      const auto [it, first] = defined_in.emplace(id, name);
      EXPECT_TRUE(first) << id << " is defined in " << it->second << " and in " << name;
      std::wstring served;
      EXPECT_TRUE(module().FindString(id, &served)) << id;
      EXPECT_EQ(served, text) << name << " " << id;
    }
  }
}

}  // namespace
