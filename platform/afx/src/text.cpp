// Text for the drawing surface: DejaVu faces chosen by face name and weight, rasterised with
// FreeType (anti-aliased coverage per pixel).
#include "text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cwctype>
#include <map>
#include <mutex>
#include <string>

namespace vtl::afx::text {
namespace {

std::mutex g_mu;
FT_Library g_library = nullptr;
std::map<std::pair<std::string, int>, FT_Face> g_faces;

bool Has(const std::wstring& face, const wchar_t* word) {
  std::wstring lower;
  for (wchar_t c : face) lower += static_cast<wchar_t>(std::towlower(c));
  return lower.find(word) != std::wstring::npos;
}

// Every face is drawn with a DejaVu face of its kind (the fonts the program depends on), so
// text looks and measures the same on every machine: mono for fixed-pitch faces, serif for
// serif faces, sans for the rest; bold for heavy weights and black faces.
std::string FileFor(const LOGFONTW& lf) {
  const std::wstring face = lf.lfFaceName;
  const bool bold = lf.lfWeight >= 600 || Has(face, L"black") || Has(face, L"bold");
  const bool italic = lf.lfItalic != 0;
  const bool mono = Has(face, L"mono") || Has(face, L"courier") || Has(face, L"console") ||
                    (lf.lfPitchAndFamily & 0x3) == 1;  // FIXED_PITCH
  const bool serif = !mono &&
                     ((Has(face, L"serif") && !Has(face, L"sans")) || Has(face, L"times") || Has(face, L"georgia"));
  std::string name = mono ? "DejaVuSansMono" : serif ? "DejaVuSerif" : "DejaVuSans";
  const char* slant = serif ? "Italic" : "Oblique";
  if (bold && italic)
    name += std::string("-Bold") + slant;
  else if (bold)
    name += "-Bold";
  else if (italic)
    name += std::string("-") + slant;
  return "/usr/share/fonts/truetype/dejavu/" + name + ".ttf";
}

int PixelSize(const LOGFONTW& lf) {
  if (lf.lfHeight < 0) return -lf.lfHeight;
  if (lf.lfHeight > 0) return std::max(1, lf.lfHeight * 4 / 5);  // a cell height: leave room for the accents
  return 11;
}

// The face for the font, or null when no font file could be opened (text then has extents
// from the size alone and draws nothing).
FT_Face FaceFor(const LOGFONTW& lf) {
  if (!g_library && FT_Init_FreeType(&g_library) != 0) return nullptr;
  const std::string file = FileFor(lf);
  const int size = PixelSize(lf);
  auto key = std::make_pair(file, size);
  auto it = g_faces.find(key);
  if (it != g_faces.end()) return it->second;
  FT_Face face = nullptr;
  if (FT_New_Face(g_library, file.c_str(), 0, &face) != 0 &&
      FT_New_Face(g_library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face) != 0)
    face = nullptr;
  if (face && FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) {
    FT_Done_Face(face);
    face = nullptr;
  }
  g_faces[key] = face;
  return face;
}

}  // namespace

Metrics FontMetrics(const LOGFONTW& lf) {
  std::lock_guard<std::mutex> l(g_mu);
  const int size = PixelSize(lf);
  FT_Face face = FaceFor(lf);
  Metrics m;
  if (face) {
    m.ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    m.descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
  } else {
    m.ascent = size;
    m.descent = size / 4;
  }
  m.height = m.ascent + m.descent;
  m.average_width = std::max(1, size * 3 / 5);
  return m;
}

int Width(const LOGFONTW& lf, const std::wstring& s) {
  std::lock_guard<std::mutex> l(g_mu);
  FT_Face face = FaceFor(lf);
  if (!face) return static_cast<int>(s.size()) * std::max(1, PixelSize(lf) * 3 / 5);
  long x = 0;
  for (wchar_t c : s)
    if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_DEFAULT) == 0) x += face->glyph->advance.x;
  return static_cast<int>((x + 63) >> 6);
}

void Draw(const LOGFONTW& lf, const std::wstring& s, int x, int y, const std::function<void(int, int, uint8_t)>& put) {
  std::lock_guard<std::mutex> l(g_mu);
  FT_Face face = FaceFor(lf);
  if (!face) return;
  const int baseline = y + static_cast<int>((face->size->metrics.ascender + 63) >> 6);
  long pen = static_cast<long>(x) << 6;
  for (wchar_t c : s) {
    if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int left = static_cast<int>(pen >> 6) + g->bitmap_left, top = baseline - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row)
      for (unsigned col = 0; col < bm.width; ++col) {
        const uint8_t a = bm.buffer[static_cast<long>(row) * bm.pitch + static_cast<long>(col)];
        if (a) put(left + static_cast<int>(col), top + static_cast<int>(row), a);
      }
    if (lf.lfUnderline)
      for (long u = pen >> 6; u < (pen + g->advance.x) >> 6; ++u) put(static_cast<int>(u), baseline + 1, 255);
    pen += g->advance.x;
  }
}

}  // namespace vtl::afx::text
