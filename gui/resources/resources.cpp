// The windowed program's resource library: dialog templates, pictures, the icon and strings
// by number. Everything is built here in code: the layouts in dialog units, the pictures drawn
// into pixel buffers in the program's dark palette.
#include <cmath>
#include <map>

#include "afx/afxmenu.h"
#include "gui/resource_library.h"
#include "look_resources.h"
#include "pictures.h"

// The settings page and its dialogs, with their tool tips (settings_templates.cpp).
void AddSettingsTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);
// The main window's pages and panels (main_templates.cpp).
void AddMainTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings);
void AddMainMenu(std::map<UINT, MenuTemplate>& menus);
// The empty page a device's property page is shown in (property_page_template.cpp).
void AddPropertyPageTemplate(std::map<UINT, DialogTemplate>& dialogs);

namespace {

using vtl::afx::Surface;

// The palette of the look.
constexpr uint32_t kBackground = 0x2D2D2D;
constexpr uint32_t kPanel = 0x3A3A3A;
constexpr uint32_t kEdge = 0x555555;
constexpr uint32_t kText = 0xCCCCCC;
constexpr uint32_t kGreen = 0x3FA34D;
constexpr uint32_t kRed = 0xC8453A;
constexpr uint32_t kAmber = 0xD49A2A;
constexpr uint32_t kBlue = 0x3C7DC4;

// ---- pictures ----

using vtl::gui::resources::Blank;
using vtl::gui::resources::Put;

// A rounded plate with a one-pixel edge.
void Plate(Surface& s, uint32_t face, uint32_t edge, int radius) {
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int dx = std::max({radius - x, x - (s.width - 1 - radius), 0});
      const int dy = std::max({radius - y, y - (s.height - 1 - radius), 0});
      const double d = std::sqrt(double(dx * dx + dy * dy));
      if (d > radius) continue;
      const bool border = d > radius - 1 || x == 0 || y == 0 || x == s.width - 1 || y == s.height - 1;
      Put(s, x, y, border ? edge : face);
    }
}
// A glyph on the plate, centred at cx (-1: the middle): a triangle pointing right (start) or a
// square (stop).
void Triangle(Surface& s, uint32_t c, int size, int cx = -1) {
  const int x0 = (cx < 0 ? s.width / 2 : cx) - size / 2, y0 = s.height / 2 - size / 2;
  for (int x = 0; x < size; ++x)
    for (int y = x / 2; y < size - x / 2; ++y) Put(s, x0 + x, y0 + y, c);
}
void Square(Surface& s, uint32_t c, int size, int cx = -1) {
  const int x0 = (cx < 0 ? s.width / 2 : cx) - size / 2, y0 = s.height / 2 - size / 2;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) Put(s, x0 + x, y0 + y, c);
}
void Disc(Surface& s, uint32_t c, int radius) {
  const int cx = s.width / 2, cy = s.height / 2;
  for (int y = -radius; y <= radius; ++y)
    for (int x = -radius; x <= radius; ++x)
      if (x * x + y * y <= radius * radius) Put(s, cx + x, cy + y, c);
}

// A button's four faces: normal, pressed, focused, disabled; the glyph at the left, the
// button's caption beside it.
constexpr int kStartStopGlyphX = 22;
Surface ButtonFace(int state, bool start) {
  static const uint32_t kFaces[] = {kPanel, 0x262626, kPanel, kBackground};
  static const uint32_t kEdges[] = {kEdge, kEdge, kText, 0x404040};
  Surface s = Blank(136, 28, kBackground);
  Plate(s, kFaces[state], kEdges[state], 5);
  const uint32_t glyph = state == 3 ? 0x606060 : (start ? kGreen : kRed);
  if (start)
    Triangle(s, glyph, 12, kStartStopGlyphX);
  else
    Square(s, glyph, 10, kStartStopGlyphX);
  return s;
}

Surface StatusPicture(uint32_t colour) {
  Surface s = Blank(36, 28, kBackground);
  Disc(s, kEdge, 9);
  Disc(s, colour, 7);
  return s;
}

// The preview panel's mute box, 16 x 16: a speaker, with sound waves while the sound is on and
// a red cross once it is muted.
Surface MutePicture(bool muted) {
  Surface s = Blank(16, 16, kBackground);
  for (int y = 6; y < 10; ++y)
    for (int x = 2; x < 5; ++x) Put(s, x, y, kText);  // the box
  for (int x = 5; x < 9; ++x)
    for (int y = 7 - (x - 4); y < 9 + (x - 4); ++y) Put(s, x, y, kText);  // the cone
  if (muted) {
    for (int i = 0; i < 5; ++i) {
      Put(s, 10 + i, 6 + i, kRed);
      Put(s, 14 - i, 6 + i, kRed);
    }
  } else {
    for (int y = -6; y <= 6; ++y)
      for (int x = 0; x <= 6; ++x) {
        const int r2 = x * x + y * y;
        if ((r2 >= 9 && r2 <= 12) || (r2 >= 30 && r2 <= 36)) Put(s, 8 + x, 8 + y, kText);
      }
  }
  return s;
}

// The program's icon: a dark tile with a green "play" glyph.
Surface Icon() {
  Surface s = Blank(32, 32, kBackground);
  Plate(s, kPanel, kEdge, 6);
  Triangle(s, kGreen, 16);
  return s;
}

class Resources final : public vtl::afx::ResourceModule {
 public:
  Resources() {
    vtl::gui::resources::AddLookResources(dialogs_, strings_, bitmaps_);
    AddSettingsTemplates(dialogs_, strings_);
    AddMainTemplates(dialogs_, strings_);
    AddMainMenu(menus_);
    AddPropertyPageTemplate(dialogs_);
    for (int state = 0; state < 4; ++state) {
      bitmaps_[222 + state] = ButtonFace(state, true);
      bitmaps_[226 + state] = ButtonFace(state, false);
    }
    bitmaps_[240] = StatusPicture(0x606060);  // idle
    bitmaps_[241] = StatusPicture(kBlue);     // streaming and writing
    bitmaps_[242] = StatusPicture(kAmber);    // writing
    bitmaps_[243] = StatusPicture(kGreen);    // streaming
    bitmaps_[247] = StatusPicture(kRed);      // connected or reconnecting
    bitmaps_[238] = MutePicture(false);
    bitmaps_[250] = MutePicture(true);
    bitmaps_[128] = Icon();
    // Tool tips: the string of a control's id (the pages' and panels' own come with their
    // templates).
    strings_[1101] = L"Session state";
    strings_[2000] = L"Disconnect from the servers";
  }
  const DialogTemplate* FindDialog(UINT id) const override {
    auto it = dialogs_.find(id);
    return it == dialogs_.end() ? nullptr : &it->second;
  }
  bool FindString(UINT id, std::wstring* text) const override {
    auto it = strings_.find(id);
    if (it == strings_.end()) return false;
    if (text) *text = it->second;
    return true;
  }
  const Surface* FindBitmap(UINT id) const override {
    auto it = bitmaps_.find(id);
    return it == bitmaps_.end() ? nullptr : &it->second;
  }
  const MenuTemplate* FindMenu(UINT id) const override {
    auto it = menus_.find(id);
    return it == menus_.end() ? nullptr : &it->second;
  }

 private:
  std::map<UINT, DialogTemplate> dialogs_;
  std::map<UINT, std::wstring> strings_;
  std::map<UINT, Surface> bitmaps_;
  std::map<UINT, MenuTemplate> menus_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vtl::afx::ResourceModule* VantrelResourceModule() {
  static const Resources resources;
  return &resources;
}
