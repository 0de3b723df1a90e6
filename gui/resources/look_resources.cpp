// The templates of the look's dialogs and the pictures of the controls' skins, all made here
// in code: layouts in dialog units, pictures drawn into pixel buffers in the look's greys.
#include "look_resources.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "pictures.h"

namespace vtl::gui::resources {
namespace {

using vtl::afx::Surface;

constexpr uint32_t kSurface = 0x2D2D2D, kPanel = 0x363636, kBorder = 0x606060, kText = 0xCCCCCC, kBody = 0x575757;
constexpr uint32_t kBlue = 0x3C7DC4, kAmber = 0xD49A2A, kGreen = 0x3FA34D;

DialogItemTemplate Item(const wchar_t* cls, UINT id, DWORD style, RECT r, const wchar_t* text = L"") {
  return DialogItem(cls, id, style, r, text);
}

DialogTemplate Popup(RECT r, const wchar_t* caption) {
  DialogTemplate t;
  t.style = WS_POPUP;
  t.rect = r;
  t.caption = caption;
  return t;
}

// The message box: the buttons are placed by code at y = 250 pixels (x = 150 and 230, or
// centred), so the box leaves room below them; NO starts hidden. The title sits above the
// caption rules at 25 and 26 pixels.
DialogTemplate MessageBox() {
  DialogTemplate t = Popup({0, 0, 254, 180}, L"Vantrel");
  t.items = {
      Item(L"Static", 1136, SS_LEFT, {8, 4, 244, 15}),
      Item(L"Static", 1148, SS_BITMAP, {10, 28, 40, 56}),
      Item(L"Static", 1135, SS_LEFT, {50, 28, 244, 148}),
      Item(L"Button", IDOK, WS_TABSTOP, {100, 154, 140, 168}, L"OK"),
      Item(L"Button", IDCANCEL, WS_TABSTOP, {153, 154, 193, 168}, L"NO"),
  };
  t.items.back().style &= ~WS_VISIBLE;
  return t;
}

DialogTemplate InputString() {
  DialogTemplate t = Popup({0, 0, 220, 96}, L"Vantrel");
  t.items = {
      Item(L"Static", 1143, SS_LEFT, {8, 4, 212, 15}),
      Item(L"Static", 1138, SS_LEFT, {10, 22, 210, 34}),
      Item(L"Edit", 1110, WS_TABSTOP | ES_AUTOHSCROLL, {10, 38, 210, 54}),
      Item(L"Button", IDOK, WS_TABSTOP, {106, 72, 154, 86}, L"OK"),
      Item(L"Button", IDCANCEL, WS_TABSTOP, {160, 72, 208, 86}, L"Cancel"),
  };
  return t;
}

// The about box and the splash: the picture gives the size; code places the texts. The
// credits button takes no focus, so Enter closes the box.
DialogTemplate PictureDialog(bool about) {
  // The splash's title is not the main window's, which comes up as the splash goes.
  DialogTemplate t = Popup({0, 0, 389, 167}, about ? L"About Vantrel" : L"Vantrel Starting");
  t.items = {Item(L"Static", 1155, SS_LEFT, {18, 65, 111, 73}), Item(L"Static", 1157, SS_LEFT, {43, 134, 309, 162})};
  if (about) t.items.push_back(Item(L"Button", 1158, BS_OWNERDRAW, {318, 62, 371, 77}, L"Credits"));
  return t;
}

DialogTemplate Credits() {
  DialogTemplate t = Popup({0, 0, 260, 170}, L"Credits");
  t.items = {
      Item(L"Static", 1143, SS_LEFT, {8, 4, 250, 15}, L"Credits"),
      Item(L"Edit", 1171, ES_MULTILINE | ES_READONLY | WS_VSCROLL, {10, 24, 250, 144}),
      Item(L"Button", IDOK, WS_TABSTOP, {105, 150, 155, 164}, L"OK"),
  };
  return t;
}

// ---- pictures ----

// Distance outside a rounded rectangle's corner arc (0 inside the straight parts).
double CornerDistance(int x, int y, int w, int h, int radius) {
  const double cx = std::clamp(x + 0.5, double(radius), double(w - radius));
  const double cy = std::clamp(y + 0.5, double(radius), double(h - radius));
  return std::hypot(x + 0.5 - cx, y + 0.5 - cy);
}
uint32_t Mix(uint32_t a, uint32_t b, double t) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
    out |= static_cast<uint32_t>(std::lround(ca + (cb - ca) * t)) << shift;
  }
  return out;
}
// A rounded plate: a vertical gradient from `top` to `bottom`, a one-pixel edge; what lies
// outside the corners keeps the fill.
void Plate(Surface& s, uint32_t top, uint32_t bottom, uint32_t edge, int radius) {
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const double d = CornerDistance(x, y, s.width, s.height, radius);
      if (d > radius) continue;
      const bool border = d > radius - 1.2 || x == 0 || y == 0 || x == s.width - 1 || y == s.height - 1;
      Put(s, x, y, border ? edge : Mix(top, bottom, double(y) / std::max(1, s.height - 1)));
    }
}
void Disc(Surface& s, int cx, int cy, int radius, uint32_t c) {
  for (int y = -radius; y <= radius; ++y)
    for (int x = -radius; x <= radius; ++x)
      if (x * x + y * y <= radius * radius) Put(s, cx + x, cy + y, c);
}

// The push button's skin: 24 x 22, the middle columns (8 to 15) the same in every column so
// they tile; the mask marks the rounded plate.
constexpr int kFaceWidth = 24, kFaceHeight = 22, kFaceRadius = 5;
Surface ButtonMask() {
  Surface s = Blank(kFaceWidth, kFaceHeight, 0);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      if (CornerDistance(x, y, s.width, s.height, kFaceRadius) <= kFaceRadius) Put(s, x, y, 0xFFFFFF);
  return s;
}
// A button plate in one of the four states every button skin has: normal, pressed, focused,
// disabled.
enum ButtonState { kNormal, kPressed, kFocused, kDisabled };
Surface ButtonPlate(int w, int h, int radius, int state) {
  static const uint32_t kTop[] = {0x4C4C4C, 0x262626, 0x4C4C4C, 0x333333};
  static const uint32_t kBottom[] = {0x3A3A3A, 0x303030, 0x3A3A3A, 0x333333};
  static const uint32_t kEdge[] = {kBorder, 0x1C1C1C, kText, 0x464646};
  Surface s = Blank(w, h, kSurface);
  Plate(s, kTop[state], kBottom[state], kEdge[state], radius);
  return s;
}
Surface ButtonFace(int state) { return ButtonPlate(kFaceWidth, kFaceHeight, kFaceRadius, state); }

// A glyph drawn on a button plate: centred, one pixel lower and to the right while pressed
// (the plate's light falls the other way), greyed when disabled.
struct Glyph {
  int width, height;
  bool (*covers)(int x, int y, int width, int height);
};
// `left`: the glyph's left edge (a button whose caption stands to the right of it); -1 centres it.
Surface GlyphButton(int w, int h, int radius, int state, const Glyph& glyph, int left = -1) {
  Surface s = ButtonPlate(w, h, radius, state);
  const uint32_t colour = state == kDisabled ? kBorder : state == kFocused ? 0xFFFFFF : kText;
  const int shift = state == kPressed ? 1 : 0;
  const int x0 = (left < 0 ? (w - glyph.width) / 2 : left) + shift, y0 = (h - glyph.height) / 2 + shift;
  for (int y = 0; y < glyph.height; ++y)
    for (int x = 0; x < glyph.width; ++x)
      if (glyph.covers(x, y, glyph.width, glyph.height)) Put(s, x0 + x, y0 + y, colour);
  return s;
}
// "More settings": three dots of 2 x 2 pixels, 2 apart.
constexpr Glyph kDots{10, 2, [](int x, int, int, int) { return x % 4 < 2; }};
// Add and remove: a plus and a minus with 2-pixel strokes.
constexpr Glyph kPlus{
    10, 10, [](int x, int y, int w, int h) { return std::abs(2 * x + 1 - w) <= 2 || std::abs(2 * y + 1 - h) <= 2; }};
constexpr Glyph kMinus{10, 2, [](int, int, int, int) { return true; }};
// Where Add's and Remove's glyphs stand; their captions begin past it (BitmapButton's caption
// place, set by the metadata editor).
constexpr int kGlyphLeft = 6;

// The check box's box: 11 x 11, dark with a grey edge; checked adds a light tick.
Surface CheckPicture(bool checked, bool disabled) {
  Surface s = Blank(11, 11, disabled ? 0x464646 : kBorder);
  for (int y = 1; y < 10; ++y)
    for (int x = 1; x < 10; ++x) Put(s, x, y, disabled ? kPanel : kSurface);
  if (checked) {
    const uint32_t tick = disabled ? kBorder : kText;
    const int points[][2] = {{2, 5}, {3, 6}, {4, 7}, {5, 6}, {6, 5}, {7, 4}, {8, 3}};
    for (const auto& p : points) {
      Put(s, p[0], p[1], tick);
      Put(s, p[0], p[1] + 1, tick);
    }
  }
  return s;
}

// The slider's thumb: a light plate 10 x 14 with a darker grip line.
Surface SliderThumb() {
  Surface s = Blank(10, 14, kSurface);
  Plate(s, 0xB0B0B0, 0x808080, kBorder, 2);
  for (int y = 4; y < 10; ++y) Put(s, 5, y, kBorder);
  return s;
}

// The message box's pictures on its body: information (a blue disc with an "i") and warning
// (an amber disc with a "!").
Surface MessagePicture(bool information) {
  Surface s = Blank(40, 40, kBody);
  Disc(s, 20, 20, 17, information ? kBlue : kAmber);
  for (int y = 9; y <= 31; ++y)
    for (int x = 18; x <= 21; ++x) {
      const bool dot = information ? y <= 12 : y >= 28;
      const bool bar = information ? y >= 16 : y <= 24;
      if (dot || bar) Put(s, x, y, 0xFFFFFF);
    }
  return s;
}

// The about box's and the splash's picture, 584 x 272: a rounded card on a fully transparent
// margin, its edge softened by partial alpha (the alpha is the pixel's top byte); the product's
// name and a green glyph on its dark top, the version line and the legal notice (dark text drawn
// straight on the picture) on its light lower part, below a green rule.
Surface AboutPicture() {
  constexpr int kW = 584, kH = 272, kRadius = 24, kLightTop = 98;
  Surface s = Blank(kW, kH, 0);
  const RECT card{7, 2, 576, 269};
  for (int y = card.top; y < card.bottom; ++y)
    for (int x = card.left; x < card.right; ++x) {
      const int lx = x - card.left, ly = y - card.top;
      const int cw = card.right - card.left, ch = card.bottom - card.top;
      const double d = CornerDistance(lx, ly, cw, ch, kRadius);
      if (d > kRadius + 0.5) continue;
      const double coverage = std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
      // The light part darkens a little downwards (0xF0F0F0 at the version line's middle).
      const uint32_t light = static_cast<uint32_t>(240 - (y - 112) / 6) * 0x010101u;
      uint32_t colour = y >= kLightTop ? light : Mix(0x3A3A3A, 0x262626, double(ly) / ch);
      if (y >= kLightTop - 3 && y < kLightTop) colour = kGreen;
      if (d > kRadius - 2.0) colour = kBorder;
      const uint32_t alpha = static_cast<uint32_t>(std::lround(255 * coverage));
      Put(s, x, y, (alpha << 24) | colour);
    }
  auto plate = [&](RECT r, uint32_t c) {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) Put(s, x, y, 0xFF000000u | c);
  };
  plate({24, 40, 560, 42}, kBorder);  // a rule under the mark
  // The product's name in block letters (5 x 7 cells of 4 pixels).
  static const char* const kLetters[][7] = {{"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."},   // V
                                            {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"},   // A
                                            {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"},   // N
                                            {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."},   // T
                                            {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"},   // R
                                            {"#####", "#....", "#....", "####.", "#....", "#....", "#####"},   // E
                                            {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}};  // L
  for (int letter = 0; letter < 7; ++letter)
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (kLetters[letter][row][col] == '#')
          plate({30 + letter * 26 + col * 4, 56 + row * 4, 30 + letter * 26 + col * 4 + 4, 56 + row * 4 + 4}, kText);
  // The mark: a green "play" triangle in a ring.
  for (int y = -30; y <= 30; ++y)
    for (int x = -30; x <= 30; ++x) {
      const double r = std::hypot(x, y);
      if (r <= 30 && r >= 26) Put(s, 80 + x + 420, 75 + y - 10, 0xFF000000u | kText);
    }
  for (int x = 0; x < 24; ++x)
    for (int y = x / 2; y < 24 - x / 2; ++y) Put(s, 492 + x, 53 + y, 0xFF000000u | kGreen);
  return s;
}

// The credits button: 80 x 24, a plate the caption is drawn on.
Surface CreditsButton() {
  Surface s = Blank(80, 24, kSurface);
  Plate(s, 0x4C4C4C, 0x3A3A3A, kBorder, 6);
  return s;
}

}  // namespace

void AddLookResources(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings,
                      std::map<UINT, vtl::afx::Surface>& bitmaps) {
  (void)strings;
  dialogs[133] = MessageBox();
  dialogs[140] = InputString();
  dialogs[131] = PictureDialog(true);
  dialogs[246] = PictureDialog(false);
  dialogs[252] = Credits();
  bitmaps[201] = ButtonMask();
  for (int state = 0; state < 4; ++state) {
    const UINT n = static_cast<UINT>(state);
    bitmaps[202 + n] = ButtonFace(state);
    // The settings page's small "more settings" buttons, sized to their 14 x 12 dialog-unit
    // places; the metadata editor's Add and Remove, sized to their 40 x 14 and 72 x 14 places,
    // with the glyph at the left and room for the caption beside it.
    bitmaps[206 + n] = GlyphButton(20, 18, 4, state, kDots);
    bitmaps[210 + n] = GlyphButton(60, 22, kFaceRadius, state, kPlus, kGlyphLeft);
    bitmaps[214 + n] = GlyphButton(108, 22, kFaceRadius, state, kMinus, kGlyphLeft);
  }
  bitmaps[218] = CheckPicture(false, false);
  bitmaps[219] = CheckPicture(true, false);
  bitmaps[220] = CheckPicture(false, true);
  bitmaps[221] = CheckPicture(true, true);
  bitmaps[234] = SliderThumb();
  bitmaps[235] = MessagePicture(true);
  bitmaps[237] = MessagePicture(false);
  bitmaps[245] = AboutPicture();
  bitmaps[254] = CreditsButton();
}

}  // namespace vtl::gui::resources
