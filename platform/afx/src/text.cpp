// Text for the drawing surface: fonts found with fontconfig by face name and weight,
// rasterised with FreeType (anti-aliased coverage per pixel).
#include "text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <map>
#include <mutex>
#include <string>

#include "win/text.h"

namespace vtl::afx::text {
namespace {

std::mutex g_mu;
FT_Library g_library = nullptr;
std::map<std::pair<std::string, int>, FT_Face> g_faces;
std::map<std::tuple<std::wstring, bool, bool>, std::string> g_files;

std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string FileFor(const LOGFONTW& lf) {
  const std::wstring face = lf.lfFaceName[0] ? std::wstring(lf.lfFaceName) : L"DejaVu Sans";
  const bool bold = lf.lfWeight >= 600, italic = lf.lfItalic != 0;
  auto key = std::make_tuple(face, bold, italic);
  auto it = g_files.find(key);
  if (it != g_files.end()) return it->second;
  std::string file;
  if (FcInit()) {
    FcPattern* pattern = FcPatternCreate();
    const std::string family = Narrow(face);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
      FcChar8* path = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) file = reinterpret_cast<const char*>(path);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  if (file.empty()) file = bold ? "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf" : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  g_files[key] = file;
  return file;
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
  if (FT_New_Face(g_library, file.c_str(), 0, &face) != 0) face = nullptr;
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
