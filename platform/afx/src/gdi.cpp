// GDI objects and CDC over 32-bit pixel buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core.h"
#include "text.h"

namespace vtl::afx {

// Negative sizes become zero, so a failed size gives an empty surface. The old picture is not
// kept: assign overwrites each pixel with fill. The casts come before the product so that it is
// not worked out in int.
void Surface::Resize(int w, int h, uint32_t fill) {
  width = std::max(0, w);
  height = std::max(0, h);
  pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), fill);
}

// One struct serves all kinds of object, and only the fields of its own kind mean anything. Code
// that reaches one through a handle has to check kind, or know it, before it reads kind-specific
// fields.
struct GdiObject {
  enum Kind { kPen, kBrush, kFont, kBitmap, kRegion, kIcon } kind;
  bool stock = false;
  int pen_style = PS_SOLID, pen_width = 1;
  COLORREF color = 0;
  bool hollow = false;  // null brush or null pen
  Surface pattern;      // a pattern brush's picture (empty: solid)
  LOGFONTW font{};
  Surface bits;  // a bitmap's or an icon's pixels
  // The mask holds one byte per pixel of box, row after row, so box and mask have to change
  // together. FillMask and the copies in CombineRgn and SelectClipRgn keep them in step.
  CRect box;     // a region's bounds and its pixels inside them
  std::vector<uint8_t> mask;
  // The wrapper that FromHandle hands out, made at the first request by FacadeOf. The object owns
  // it, so a pointer got from FromHandle dies when the object is deleted.
  std::unique_ptr<CGdiObject> facade;
  HGDIOBJ handle = nullptr;  // a number never used again, so a deleted object's handle stays dead

  explicit GdiObject(Kind k) : kind(k) {}
  bool RegionHas(int x, int y) const {
    // The box test comes first because the index below is only valid inside the box. With a box
    // from (10, 20) to (14, 23), the point (12, 21) is at 1 * 4 + 2 = 6.
    if (!box.PtInRect(CPoint(x, y))) return false;
    return mask[static_cast<size_t>(y - box.top) * static_cast<size_t>(box.Width()) +
                static_cast<size_t>(x - box.left)] != 0;
  }
};

namespace {

// Guards the handle counter and both tables below. It is not recursive, so nothing that calls Obj
// or Register may run while it is held.
std::mutex g_objects_mu;
// Objects and contexts draw their numbers from this one counter, so an object's handle never
// equals a context's.
uintptr_t g_next_handle = 0x10000;
std::unordered_map<HGDIOBJ, GdiObject*> g_objects;
std::unordered_map<HDC, CDC*> g_dcs;

// Gives null for a null, unknown or deleted handle, which is how the rest of the code notices a
// dead object. The lock covers only the lookup: the pointer is good until DeleteObject frees the
// object.
GdiObject* Obj(HGDIOBJ h) {
  std::lock_guard<std::mutex> l(g_objects_mu);
  auto it = g_objects.find(h);
  return it == g_objects.end() ? nullptr : it->second;
}

// The table keeps a plain pointer. From here on the object lives until DeleteObject removes and
// frees it, whatever becomes of the wrapper that created it.
HGDIOBJ Register(GdiObject* o) {
  std::lock_guard<std::mutex> l(g_objects_mu);
  o->handle = reinterpret_cast<HGDIOBJ>(g_next_handle++);
  g_objects[o->handle] = o;
  return o->handle;
}

GdiObject* MakeStock(GdiObject::Kind kind) {
  auto* o = new GdiObject(kind);  // lives as long as the process
  // The stock flag makes DeleteObject refuse the object, so callers may hand stock handles to it
  // like any other.
  o->stock = true;
  Register(o);
  return o;
}

// The first call for a handle fixes the wrapper's type, and later calls cast to T without a check.
// So T has to be the class that matches the object's kind. Repeated calls give the same pointer.
template <class T>
T* FacadeOf(HGDIOBJ h) {
  GdiObject* o = Obj(h);
  if (!o) return nullptr;
  if (!o->facade) {
    o->facade = std::make_unique<T>();
    o->facade->m_hObject = h;
  }
  return static_cast<T*>(o->facade.get());
}

// A region's pixels from an inside test.
template <class F>
void FillMask(GdiObject* o, const CRect& box, F inside) {
  o->box = box;
  // Corners given in reverse order are swapped here, so the loops below run upwards and the mask
  // size is right. The inside test gets absolute coordinates, not offsets into the box.
  o->box.NormalizeRect();
  o->mask.assign(static_cast<size_t>(std::max(0, o->box.Width())) * static_cast<size_t>(std::max(0, o->box.Height())),
                 0);
  for (int y = o->box.top; y < o->box.bottom; ++y)
    for (int x = o->box.left; x < o->box.right; ++x)
      o->mask[static_cast<size_t>(y - o->box.top) * static_cast<size_t>(o->box.Width()) +
              static_cast<size_t>(x - o->box.left)] = inside(x, y) ? 1 : 0;
}

// Inside a rounded rectangle [l, r) x [t, b) with corner ellipse ew x eh.
bool InRoundRect(int x, int y, const CRect& r, int ew, int eh) {
  if (!r.PtInRect(CPoint(x, y))) return false;
  // A corner ellipse larger than the box is cut down to the box. A zero or negative size gives no
  // radius, and the next line then treats the corners as square.
  const double rx = std::min(ew, r.Width()) / 2.0, ry = std::min(eh, r.Height()) / 2.0;
  if (rx <= 0 || ry <= 0) return true;
  // The pixel is judged by its centre, which keeps opposite corners symmetrical.
  const double px = x + 0.5, py = y + 0.5;
  // The nearest point to the pixel among the corner centres and the area between them. Away from
  // the corners the distance is zero on one axis or both. In a 10 x 10 box at the origin with a 4
  // x 4 ellipse, pixel (0, 0) gives 0.75² + 0.75² = 1.125 and is outside, while (1, 0) gives 0.25²
  // + 0.75² = 0.625 and is inside.
  const double cx = px < r.left + rx ? r.left + rx : (px > r.right - rx ? r.right - rx : px);
  const double cy = py < r.top + ry ? r.top + ry : (py > r.bottom - ry ? r.bottom - ry : py);
  const double dx = (px - cx) / rx, dy = (py - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

}  // namespace

}  // namespace vtl::afx

using vtl::afx::GdiObject;
using vtl::afx::Surface;

// The result is built in a local first, so this rectangle may also be one of the operands. The
// clipping code relies on that when it narrows a clip in place.
bool CRect::IntersectRect(const RECT& a, const RECT& b) {
  CRect r(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom));
  // Rectangles that do not meet would give reversed edges, such as left 20 and right 10 for 0..10
  // and 20..30. They become all zeros, so loops over the result do not run.
  if (r.IsRectEmpty()) r = CRect();
  *this = r;
  return !IsRectEmpty();
}

void CRect::NormalizeRect() {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
}

// ----------------------------------------------------------------------------------------------
// Objects.

BOOL CGdiObject::DeleteObject() {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  // The wrapper lets go of the handle even when the deletion is refused for a stock or already
  // deleted object.
  m_hObject = nullptr;
  if (!o || o->stock) return FALSE;
  {
    // The handle leaves the table before the object is freed, so no new lookup can find it. The
    // lock ends before the delete, because destroying the facade may run code that needs the
    // mutex.
    std::lock_guard<std::mutex> l(vtl::afx::g_objects_mu);
    vtl::afx::g_objects.erase(o->handle);
  }
  // The facade is destroyed together with the object, so it must not name the handle any more.
  // This wrapper may itself be that facade, so nothing after the delete may touch a member.
  if (o->facade) o->facade->m_hObject = nullptr;
  delete o;
  return TRUE;
}

BOOL CGdiObject::Attach(HGDIOBJ h) {
  // Refuses to replace a handle already held, which would lose track of that object, and refuses a
  // dead one. The object does not record who is attached, so several wrappers can hold one handle.
  if (m_hObject || !vtl::afx::Obj(h)) return FALSE;
  m_hObject = h;
  return TRUE;
}

// The object stays registered and selectable. Whoever takes the handle now has to see to its
// deletion.
HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ h = m_hObject;
  m_hObject = nullptr;
  return h;
}

BOOL CPen::CreatePen(int style, int width, COLORREF color) {
  // A wrapper that still holds an object refuses to create another, as the first would be left in
  // the table with nobody to delete it. The other Create methods keep the same rule.
  if (m_hObject) return FALSE;
  auto* o = new GdiObject(GdiObject::kPen);
  o->pen_style = style;
  // Width 0 means the thinnest line, so it becomes 1. With 0, PenDot and the edge search in Shape
  // would draw nothing.
  o->pen_width = std::max(1, width);
  o->color = color;
  // The drawing code tests hollow, not the style, so a null pen has to be marked here.
  o->hollow = style == PS_NULL;
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

BOOL CBrush::CreateSolidBrush(COLORREF color) {
  if (m_hObject) return FALSE;
  auto* o = new GdiObject(GdiObject::kBrush);
  o->color = color;
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

BOOL CBrush::CreatePatternBrush(CBitmap* bitmap) {
  Surface* s = bitmap ? bitmap->surface() : nullptr;
  // An empty picture is refused because BrushPixel takes a brush without pattern pixels for a
  // solid one.
  if (m_hObject || !s || s->width == 0 || s->height == 0) return FALSE;
  auto* o = new GdiObject(GdiObject::kBrush);
  // The brush gets its own copy of the pixels, so the bitmap can be drawn on or deleted afterwards
  // without changing the brush.
  o->pattern = *s;
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

CBrush* CBrush::FromHandle(HBRUSH h) { return vtl::afx::FacadeOf<CBrush>(h); }

BOOL CFont::CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                       BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision, BYTE quality,
                       BYTE pitch_and_family, const wchar_t* face) {
  // The values follow the field order of LOGFONTW. The empty braces at the end zero the face name.
  LOGFONTW lf{height,     width,   escapement,    orientation,    weight,  italic,           underline,
              strike_out, charset, out_precision, clip_precision, quality, pitch_and_family, {}};
  // At most 31 characters are copied into the zeroed array of 32, so a long name is cut short and
  // still ends in a null.
  if (face) std::wcsncpy(lf.lfFaceName, face, 31);
  return CreateFontIndirect(&lf);
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* lf) {
  if (m_hObject || !lf) return FALSE;
  auto* o = new GdiObject(GdiObject::kFont);
  o->font = *lf;
  // The caller's structure may hold a face name that fills the array, so the copy is ended by
  // force.
  o->font.lfFaceName[31] = L'\0';
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

// A negative height asks for the size of the characters rather than of the whole cell. For 9
// points, 90 * 96 / 720 = 12, so the height passed on is -12.
BOOL CFont::CreatePointFont(int tenths_of_point, const wchar_t* face) {
  // 96 pixels per inch: a point is 4/3 pixel.
  return CreateFont(-MulDiv(tenths_of_point, 96, 720), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
}

// Returns the size of the structure on success, as the platform's call does, and 0 for a dead
// handle or a null target.
int CFont::GetLogFont(LOGFONTW* lf) const {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  if (!o || !lf) return 0;
  *lf = o->font;
  return sizeof(LOGFONTW);
}

CFont* CFont::FromHandle(HFONT h) { return vtl::afx::FacadeOf<CFont>(h); }

// The plane and depth arguments are ignored. When bits is given, it has to hold width * height
// pixels of 32 bits each, with no padding between rows, as the copy takes them in one block.
BOOL CBitmap::CreateBitmap(int width, int height, UINT, UINT, const void* bits) {
  if (m_hObject || width <= 0 || height <= 0) return FALSE;
  auto* o = new GdiObject(GdiObject::kBitmap);
  o->bits.Resize(width, height);
  if (bits) std::memcpy(o->bits.pixels.data(), bits, o->bits.pixels.size() * sizeof(uint32_t));
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

// The context is not consulted, since all bitmaps here share one 32-bit format.
BOOL CBitmap::CreateCompatibleBitmap(CDC*, int width, int height) {
  return CreateBitmap(width, height, 1, 32, nullptr);
}

BOOL CBitmap::LoadBitmap(UINT id) {
  vtl::afx::ResourceModule* module = vtl::afx::ResourcesOf(AfxGetResourceHandle());
  const Surface* s = module ? module->FindBitmap(id) : nullptr;
  if (!s || m_hObject) return FALSE;
  auto* o = new GdiObject(GdiObject::kBitmap);
  // The resource's pixels are copied, so drawing on the loaded bitmap leaves the module's picture
  // as it was for the next load.
  o->bits = *s;
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

// The pixel pointer in the result leads into the live bitmap, not to a copy, and is gone once the
// bitmap is deleted. A row takes width * 4 bytes.
int CBitmap::GetBitmap(BITMAP* bm) const {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  if (!o || !bm) return 0;
  *bm = BITMAP{0, o->bits.width, o->bits.height, o->bits.width * 4, 1, 32, o->bits.pixels.data()};
  return sizeof(BITMAP);
}

CSize CBitmap::GetBitmapDimension() const {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  return o ? CSize(o->bits.width, o->bits.height) : CSize();
}

// The one accessor that checks the kind: any other object gives null. The pointer belongs to the
// bitmap and lasts no longer than it does.
Surface* CBitmap::surface() const {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  return o && o->kind == GdiObject::kBitmap ? &o->bits : nullptr;
}

CBitmap* CBitmap::FromHandle(HBITMAP h) { return vtl::afx::FacadeOf<CBitmap>(h); }

HICON LoadIcon(HINSTANCE module_handle, UINT id) {
  vtl::afx::ResourceModule* module = vtl::afx::ResourcesOf(module_handle);
  const Surface* s = module ? module->FindBitmap(id) : nullptr;
  if (!s || s->width <= 0 || s->height <= 0) return nullptr;
  static std::mutex mu;
  // Shared icons live as long as the process: the map is never destroyed, so they stay
  // reachable (and are no leak) after the handle table has gone at exit.
  static auto* const loaded = new std::map<std::pair<HINSTANCE, UINT>, GdiObject*>;
  std::lock_guard<std::mutex> l(mu);
  // The reference goes into the map, so filling it below stores the icon. The picture is looked up
  // before this line, so an unknown id leaves no null entry behind. Later loads of the same module
  // and id get the same handle.
  GdiObject*& icon = (*loaded)[{module_handle, id}];
  if (!icon) {
    icon = new GdiObject(GdiObject::kIcon);
    // Marked as stock because the handle is shared: DeleteObject from one user must not take the
    // icon from the others.
    icon->stock = true;
    icon->bits = *s;
    vtl::afx::Register(icon);
  }
  return reinterpret_cast<HICON>(icon->handle);
}

bool vtl::afx::IconPixels(HICON icon, Surface* out) {
  GdiObject* o = Obj(reinterpret_cast<HGDIOBJ>(icon));
  if (!o || o->kind != GdiObject::kIcon || !out) return false;
  *out = o->bits;
  return true;
}

BOOL CRgn::CreateRectRgn(int l, int t, int r, int b) {
  if (m_hObject) return FALSE;
  auto* o = new GdiObject(GdiObject::kRegion);
  // The test accepts every point, so the region is the whole box.
  vtl::afx::FillMask(o, CRect(l, t, r, b), [](int, int) { return true; });
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

BOOL CRgn::CreateRoundRectRgn(int l, int t, int r, int b, int ew, int eh) {
  if (m_hObject) return FALSE;
  auto* o = new GdiObject(GdiObject::kRegion);
  const CRect box(l, t, r, b);
  vtl::afx::FillMask(o, box, [&](int x, int y) { return vtl::afx::InRoundRect(x, y, box, ew, eh); });
  m_hObject = vtl::afx::Register(o);
  return TRUE;
}

BOOL CRgn::CreateEllipticRgn(int l, int t, int r, int b) {
  // A corner ellipse as large as the box makes the outline one closed curve. For a 10 x 6 box the
  // radii are 5 and 3 and all four corner centres fall on the middle.
  return CreateRoundRectRgn(l, t, r, b, std::abs(r - l), std::abs(b - t));
}

// The target has to exist already, and its old pixels are replaced. The second source may be
// missing only for RGN_COPY.
int CRgn::CombineRgn(CRgn* a, CRgn* b, int mode) {
  GdiObject* self = vtl::afx::Obj(m_hObject);
  GdiObject* x = a ? vtl::afx::Obj(a->m_hObject) : nullptr;
  GdiObject* y = b ? vtl::afx::Obj(b->m_hObject) : nullptr;
  if (!self || !x || (mode != RGN_COPY && !y)) return RGN_ERROR;
  // The first source is copied because FillMask overwrites the target's box and mask while the
  // test below still reads them, and the target may be that same region.
  const GdiObject xa = [&] {
    GdiObject copy(GdiObject::kRegion);
    copy.box = x->box;
    copy.mask = x->mask;
    return copy;
  }();
  // The first source's box is enough unless pixels can come from the second one alone, which is
  // the case for RGN_OR.
  CRect box = xa.box;
  if (mode == RGN_OR && y)
    box = CRect(std::min(box.left, y->box.left), std::min(box.top, y->box.top), std::max(box.right, y->box.right),
                std::max(box.bottom, y->box.bottom));
  vtl::afx::FillMask(self, box, [&](int px, int py) {
    const bool in_a = xa.RegionHas(px, py), in_b = y && y->RegionHas(px, py);
    switch (mode) {
      case RGN_AND: return in_a && in_b;
      case RGN_OR: return in_a || in_b;
      case RGN_DIFF: return in_a && !in_b;
      default: return in_a;
    }
  });
  // The box is not shrunk to the pixels that are left, so only a search of the mask can tell
  // whether the result is empty.
  return std::find(self->mask.begin(), self->mask.end(), 1) == self->mask.end() ? NULLREGION : COMPLEXREGION;
}

namespace vtl::afx {
bool IsHollowBrush(HBRUSH brush) {
  GdiObject* o = Obj(brush);
  return o && o->kind == GdiObject::kBrush && o->hollow;
}

// Turns the mask into rectangles that do not overlap, from top to bottom. A handle that is not a
// region gives false and leaves the list as it was.
bool RegionRectangles(HRGN region, std::vector<RECT>* rectangles) {
  GdiObject* o = Obj(region);
  if (!o || o->kind != GdiObject::kRegion) return false;
  rectangles->clear();
  // Each row's runs; a row whose runs are the previous row's makes those rectangles taller.
  std::vector<RECT> previous;  // the rectangles the previous row ended, still open
  for (int y = o->box.top; y < o->box.bottom; ++y) {
    std::vector<RECT> runs;
    for (int x = o->box.left; x < o->box.right;) {
      if (!o->RegionHas(x, y)) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < o->box.right && o->RegionHas(x, y)) ++x;
      runs.push_back(RECT{from, y, x, y + 1});
    }
    // Only the left and right edges are compared, as the rows differ in any case. If rows 0 and 1
    // cover 2..5 and row 2 covers 0..7, the result is (2, 0, 5, 2) and (0, 2, 7, 3).
    const bool same = runs.size() == previous.size() &&
                      std::equal(runs.begin(), runs.end(), previous.begin(),
                                 [](const RECT& a, const RECT& b) { return a.left == b.left && a.right == b.right; });
    if (same) {
      for (RECT& r : previous) r.bottom = y + 1;
      continue;
    }
    // The shape changed, so the open rectangles are finished. A blank row also ends them, and an
    // equal row after the gap starts new ones.
    rectangles->insert(rectangles->end(), previous.begin(), previous.end());
    previous = std::move(runs);
  }
  // The last rows' rectangles are still open when the loop ends and would be lost without this.
  rectangles->insert(rectangles->end(), previous.begin(), previous.end());
  return true;
}
}  // namespace vtl::afx

BOOL CRgn::PtInRegion(int x, int y) const {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  return o && o->RegionHas(x, y) ? TRUE : FALSE;
}

int CRgn::GetRgnBox(RECT* r) const {
  GdiObject* o = vtl::afx::Obj(m_hObject);
  if (!o || !r) return RGN_ERROR;
  *r = o->box;
  return o->box.IsRectEmpty() ? NULLREGION : COMPLEXREGION;
}

// A fixed palette, not the desktop's theme. Any index not listed is black.
COLORREF GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW:
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    default: return RGB(0, 0, 0);
  }
}

// The first call makes the whole set, and later calls return the same handles. Static
// initialisation lets several threads make that first call at once.
HGDIOBJ GetStockObject(int index) {
  static GdiObject* white = [] {
    GdiObject* o = vtl::afx::MakeStock(GdiObject::kBrush);
    o->color = RGB(255, 255, 255);
    return o;
  }();
  // A new object's colour is already 0, which is black, so this brush and the black pen need no
  // further setup.
  static GdiObject* black = vtl::afx::MakeStock(GdiObject::kBrush);
  static GdiObject* hollow = [] {
    GdiObject* o = vtl::afx::MakeStock(GdiObject::kBrush);
    o->hollow = true;
    return o;
  }();
  static GdiObject* black_pen = vtl::afx::MakeStock(GdiObject::kPen);
  static GdiObject* white_pen = [] {
    GdiObject* o = vtl::afx::MakeStock(GdiObject::kPen);
    o->color = RGB(255, 255, 255);
    return o;
  }();
  static GdiObject* null_pen = [] {
    GdiObject* o = vtl::afx::MakeStock(GdiObject::kPen);
    o->hollow = true;
    o->pen_style = PS_NULL;
    return o;
  }();
  static GdiObject* gui_font = [] {
    GdiObject* o = vtl::afx::MakeStock(GdiObject::kFont);
    o->font.lfHeight = -11;
    o->font.lfWeight = FW_NORMAL;
    std::wcsncpy(o->font.lfFaceName, L"DejaVu Sans", 31);
    return o;
  }();
  static GdiObject* one_pixel = [] {
    GdiObject* o = vtl::afx::MakeStock(GdiObject::kBitmap);
    o->bits.Resize(1, 1);
    return o;
  }();
  GdiObject* o = nullptr;
  switch (index) {
    case WHITE_BRUSH: o = white; break;
    case BLACK_BRUSH: o = black; break;
    case NULL_BRUSH: o = hollow; break;
    case BLACK_PEN: o = black_pen; break;
    case WHITE_PEN: o = white_pen; break;
    case NULL_PEN: o = null_pen; break;
    case DEFAULT_GUI_FONT: o = gui_font; break;
    case -1:
      o = one_pixel;  // the memory context's first bitmap
      break;
    default: return nullptr;
  }
  return o->handle;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN: return vtl::afx::CurrentBackend().Screen().width;
    case SM_CYSCREEN: return vtl::afx::CurrentBackend().Screen().height;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 17;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXICON:
    case SM_CYICON: return 32;
    default: return 0;
  }
}

// ----------------------------------------------------------------------------------------------
// The context.

struct CDC::State {
  // Borrowed from the selected bitmap or the top-level window, not owned, so that has to outlive
  // its use here. While it is null, Visible fails and nothing is drawn.
  Surface* surface = nullptr;
  CPoint device;                      // the context's (0, 0) in the surface, without the viewport origin
  CPoint viewport;                    // SetViewportOrg
  CRect limit;                        // where the context may ever draw, in surface coordinates
  // Put and Blend write without a bounds check of their own. They rely on the clip lying inside
  // limit and limit lying inside the surface, so code that sets either has to keep that order.
  CRect clip;                         // the current clip, inside limit
  // Held by shared_ptr because SaveDC keeps the same region in its entries. It is replaced as a
  // whole, not edited, so a saved state keeps the shape it had.
  std::shared_ptr<GdiObject> region;  // a clip region in surface coordinates, or null
  // Handles rather than pointers, looked up at each use: a pen or brush deleted while selected
  // then draws nothing, and a deleted font gives way to the default one.
  HGDIOBJ pen = nullptr, brush = nullptr, font = nullptr, bitmap = nullptr;
  COLORREF text = RGB(0, 0, 0), bk = RGB(255, 255, 255);
  int bk_mode = OPAQUE;
  CPoint position;
  bool memory = false;
  bool display = false;   // the whole screen (CreateDC "DISPLAY"): read through the backend
  HWND window = nullptr;  // a window's context: the backend hears of what it drew
  struct Saved {
    CPoint viewport;
    CRect clip;
    std::shared_ptr<GdiObject> region;
    HGDIOBJ pen, brush, font, bitmap;
    COLORREF text, bk;
    int bk_mode;
  };
  std::vector<Saved> saved;

  // OX and OY turn the caller's coordinates into the surface's. Put, Get, Blend and the clip take
  // surface coordinates, so callers add these exactly once.
  int OX() const { return device.x + viewport.x; }
  int OY() const { return device.y + viewport.y; }
  bool Visible(int sx, int sy) const {
    return surface && clip.PtInRect(CPoint(sx, sy)) && (!region || region->RegionHas(sx, sy));
  }
  void Put(int sx, int sy, uint32_t pixel) {
    if (Visible(sx, sy))
      surface->pixels[static_cast<size_t>(sy) * static_cast<size_t>(surface->width) + static_cast<size_t>(sx)] = pixel;
  }
  uint32_t Get(int sx, int sy) const { return surface ? surface->At(sx, sy) : 0xFFFFFFFFu; }
  void Blend(int sx, int sy, uint32_t pixel, uint8_t a) {
    if (!Visible(sx, sy)) return;
    uint32_t& d =
        surface->pixels[static_cast<size_t>(sy) * static_cast<size_t>(surface->width) + static_cast<size_t>(sx)];
    // Mixes one colour channel, rounding to the nearest value. Source 255 over 0 with a = 128
    // gives (32640 + 127) / 255 = 128. With a = 0 the old value stays and with a = 255 the new one
    // replaces it.
    auto mix = [&](int shift) {
      const uint32_t s = (pixel >> shift) & 0xFF, t = (d >> shift) & 0xFF;
      return ((s * a + t * (255u - a) + 127u) / 255u) << shift;
    };
    d = mix(16) | mix(8) | mix(0);
  }
  // A brush's pixel at a surface point; false for a hollow brush.
  bool BrushPixel(HGDIOBJ b, int sx, int sy, uint32_t* pixel) const {
    GdiObject* o = vtl::afx::Obj(b);
    // A deleted brush counts as hollow too: callers get false and leave the pixel alone.
    if (!o || o->hollow) return false;
    if (!o->pattern.pixels.empty()) {
      // The pattern is anchored at the surface's corner, not the shape's, so neighbouring fills
      // join without a seam. The second modulo handles negative points: for -1 and width 8, -1 + 8
      // = 7 picks the last column.
      const int w = o->pattern.width, h = o->pattern.height;
      *pixel = o->pattern.At(((sx % w) + w) % w, ((sy % h) + h) % h);
      return true;
    }
    *pixel = vtl::afx::PixelOf(o->color);
    return true;
  }
  // Fills a rectangle of surface coordinates with a brush.
  void FillSurfaceRect(CRect r, HGDIOBJ b) {
    // Clipping first keeps the loop to pixels that may change. Put still tests each one, because a
    // clip region can have holes in the rectangle.
    r.IntersectRect(r, clip);
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        uint32_t p;
        if (BrushPixel(b, x, y, &p)) Put(x, y, p);
      }
  }
  LOGFONTW Font() const {
    if (GdiObject* o = vtl::afx::Obj(font)) return o->font;
    GdiObject* stock = vtl::afx::Obj(GetStockObject(DEFAULT_GUI_FONT));
    return stock ? stock->font : LOGFONTW{};
  }
  // Pixels of the pen around a point (its width as a square).
  void PenDot(int sx, int sy) {
    GdiObject* o = vtl::afx::Obj(pen);
    if (!o || o->hollow) return;
    const uint32_t p = vtl::afx::PixelOf(o->color);
    // Centres the square on the point, with the spare pixel to the right and below for even
    // widths. Width 3 covers -1 to 1 and width 4 covers -1 to 2.
    const int w = o->pen_width, h0 = -(w - 1) / 2;
    for (int dy = 0; dy < w; ++dy)
      for (int dx = 0; dx < w; ++dx) Put(sx + h0 + dx, sy + h0 + dy, p);
  }
};

CDC::CDC() : state_(std::make_unique<State>()) {
  // The stock objects are fetched before the lock is taken, because making them registers them
  // under the same mutex and would otherwise deadlock.
  state_->pen = GetStockObject(BLACK_PEN);
  state_->brush = GetStockObject(WHITE_BRUSH);
  state_->font = GetStockObject(DEFAULT_GUI_FONT);
  std::lock_guard<std::mutex> l(vtl::afx::g_objects_mu);
  m_hDC = reinterpret_cast<HDC>(vtl::afx::g_next_handle++);
  vtl::afx::g_dcs[m_hDC] = this;
}

CDC::~CDC() {
  std::lock_guard<std::mutex> l(vtl::afx::g_objects_mu);
  // Only the context's own entry goes. Selected objects are left alone, since their owners delete
  // them.
  vtl::afx::g_dcs.erase(m_hDC);
}

CDC* CDC::FromHandle(HDC h) {
  std::lock_guard<std::mutex> l(vtl::afx::g_objects_mu);
  auto it = vtl::afx::g_dcs.find(h);
  return it == vtl::afx::g_dcs.end() ? nullptr : it->second;
}

BOOL CDC::CreateCompatibleDC(CDC*) {
  // Has to be set before the selection, because SelectObject refuses bitmaps for any other
  // context. The one-pixel bitmap stays until the caller selects a real one.
  state_->memory = true;
  SelectObject(GetStockObject(-1));
  return TRUE;
}

BOOL CDC::CreateDC(const wchar_t* driver, const wchar_t*, const wchar_t*, const void*) {
  // Only the screen can be opened by name, and not on a context that is already a memory or window
  // one. No surface is attached, so drawing to it has no effect and StretchBlt reads it through
  // the backend.
  if (!driver || std::wcscmp(driver, L"DISPLAY") != 0 || state_->memory || state_->window) return FALSE;
  state_->display = true;
  return TRUE;
}

BOOL CDC::DeleteDC() {
  state_->display = false;
  state_->surface = nullptr;
  state_->bitmap = nullptr;
  return TRUE;
}

// Returns the handle that was replaced, so that the caller can select it back later. A dead handle
// changes nothing and gives null.
HGDIOBJ CDC::SelectObject(HGDIOBJ object) {
  GdiObject* o = vtl::afx::Obj(object);
  if (!o) return nullptr;
  State& s = *state_;
  HGDIOBJ old = nullptr;
  switch (o->kind) {
    case GdiObject::kPen: old = s.pen, s.pen = object; break;
    case GdiObject::kBrush: old = s.brush, s.brush = object; break;
    case GdiObject::kFont: old = s.font, s.font = object; break;
    case GdiObject::kBitmap:
      if (!s.memory) return nullptr;
      old = s.bitmap, s.bitmap = object;
      // The context draws straight into the bitmap's pixels, so the bitmap must not be deleted
      // while this context still uses it.
      s.surface = &o->bits;
      s.device = CPoint();
      // The drawing area follows the new bitmap's size. Keeping the old one would let Put write
      // past the end of a smaller bitmap.
      s.limit = s.clip = CRect(0, 0, o->bits.width, o->bits.height);
      break;
    case GdiObject::kRegion:
      // A region becomes the clip and is copied. No earlier region is handed back: the result is
      // the same handle, as a sign of success.
      return SelectClipRgn(static_cast<CRgn*>(vtl::afx::FacadeOf<CRgn>(object))) ? object : nullptr;
    case GdiObject::kIcon: return nullptr;  // drawn with DrawIcon, never selected
  }
  return old;
}

// Gives the old object as the table's own wrapper for its handle, which need not be the CPen or
// CBrush the caller once selected. The wrapper must not be deleted by the caller.
CGdiObject* CDC::SelectObject(CGdiObject* object) {
  HGDIOBJ old = SelectObject(object ? object->GetSafeHandle() : nullptr);
  GdiObject* o = vtl::afx::Obj(old);
  if (!o) return nullptr;
  switch (o->kind) {
    case GdiObject::kPen: return vtl::afx::FacadeOf<CPen>(old);
    case GdiObject::kBrush: return vtl::afx::FacadeOf<CBrush>(old);
    case GdiObject::kFont: return vtl::afx::FacadeOf<CFont>(old);
    case GdiObject::kBitmap: return vtl::afx::FacadeOf<CBitmap>(old);
    default: return nullptr;
  }
}
// The downcast holds because SelectObject swaps like for like: selecting a pen gives back the
// former pen. The overloads below rest on the same rule.
CPen* CDC::SelectObject(CPen* pen) { return static_cast<CPen*>(SelectObject(static_cast<CGdiObject*>(pen))); }
CBrush* CDC::SelectObject(CBrush* brush) { return static_cast<CBrush*>(SelectObject(static_cast<CGdiObject*>(brush))); }
CFont* CDC::SelectObject(CFont* font) { return static_cast<CFont*>(SelectObject(static_cast<CGdiObject*>(font))); }
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  return static_cast<CBitmap*>(SelectObject(static_cast<CGdiObject*>(bitmap)));
}
CGdiObject* CDC::SelectStockObject(int index) {
  HGDIOBJ old = SelectObject(GetStockObject(index));
  GdiObject* o = vtl::afx::Obj(old);
  if (!o) return nullptr;
  if (o->kind == GdiObject::kPen) return vtl::afx::FacadeOf<CPen>(old);
  if (o->kind == GdiObject::kFont) return vtl::afx::FacadeOf<CFont>(old);
  return vtl::afx::FacadeOf<CBrush>(old);
}

int CDC::SelectClipRgn(CRgn* region) {
  State& s = *state_;
  // The clip starts again from the full limit, so a new region replaces the former clip instead of
  // narrowing it. A null region therefore just removes the clip.
  s.clip = s.limit;
  s.region.reset();
  GdiObject* o = region ? vtl::afx::Obj(region->GetSafeHandle()) : nullptr;
  if (!o) return SIMPLEREGION;
  // The region is in the context's coordinates; the clip keeps a copy in the surface's.
  auto copy = std::make_shared<GdiObject>(GdiObject::kRegion);
  copy->box = o->box;
  // Only the device offset is added. Unlike IntersectClipRect, a region does not move with the
  // viewport origin.
  copy->box.OffsetRect(s.device.x, s.device.y);
  copy->mask = o->mask;
  s.region = copy;
  // The rectangle is narrowed to the region's box, so loops over the clip skip what the mask would
  // reject anyway.
  s.clip.IntersectRect(s.clip, copy->box);
  return COMPLEXREGION;
}

int CDC::IntersectClipRect(int l, int t, int r, int b) {
  State& s = *state_;
  CRect c(l + s.OX(), t + s.OY(), r + s.OX(), b + s.OY());
  // The clip can only shrink here. A clip region set earlier stays in force, since Visible tests
  // both.
  s.clip.IntersectRect(s.clip, c);
  return s.clip.IsRectEmpty() ? NULLREGION : SIMPLEREGION;
}

int CDC::ExcludeClipRect(int l, int t, int r, int b) {
  State& s = *state_;
  const CRect cut(l + s.OX(), t + s.OY(), r + s.OX(), b + s.OY());
  auto mask = std::make_shared<GdiObject>(GdiObject::kRegion);
  const std::shared_ptr<GdiObject> before = s.region;
  // A rectangle with a hole is no rectangle, so the current clip becomes a mask without the cut.
  // Points that the former region hid stay hidden. The clip rectangle itself is unchanged.
  vtl::afx::FillMask(mask.get(), s.clip,
                     [&](int x, int y) { return !cut.PtInRect(CPoint(x, y)) && (!before || before->RegionHas(x, y)); });
  s.region = mask;
  return COMPLEXREGION;
}

int CDC::GetClipBox(RECT* r) const {
  const State& s = *state_;
  CRect c = s.clip;
  // The clip is kept in surface coordinates and has to be turned back into the caller's. Holes in
  // a clip region do not show in this box.
  c.OffsetRect(-s.OX(), -s.OY());
  *r = c;
  return c.IsRectEmpty() ? NULLREGION : SIMPLEREGION;
}

int CDC::SaveDC() {
  State& s = *state_;
  // The values follow the member order of Saved. The returned count serves as the 1-based number
  // that RestoreDC takes.
  s.saved.push_back({s.viewport, s.clip, s.region, s.pen, s.brush, s.font, s.bitmap, s.text, s.bk, s.bk_mode});
  return static_cast<int>(s.saved.size());
}

BOOL CDC::RestoreDC(int saved) {
  State& s = *state_;
  const int n = static_cast<int>(s.saved.size());
  // A negative number counts back from the newest state, a positive one from the oldest. With
  // three saved, -1 gives index 2 and 1 gives index 0, while 0 gives -1 and fails.
  const int index = saved < 0 ? n + saved : saved - 1;
  if (index < 0 || index >= n) return FALSE;
  // Copied because the resize on the next line destroys this entry along with those saved after
  // it.
  const State::Saved v = s.saved[static_cast<size_t>(index)];
  s.saved.resize(static_cast<size_t>(index));
  s.viewport = v.viewport, s.clip = v.clip, s.region = v.region, s.pen = v.pen, s.brush = v.brush, s.font = v.font;
  s.text = v.text, s.bk = v.bk, s.bk_mode = v.bk_mode;
  // Goes through SelectObject instead of a plain assignment because the surface, its offset and
  // the limit have to follow the bitmap.
  if (v.bitmap && v.bitmap != s.bitmap) SelectObject(v.bitmap);
  return TRUE;
}

COLORREF CDC::SetTextColor(COLORREF c) { return std::exchange(state_->text, c); }
COLORREF CDC::GetTextColor() const { return state_->text; }
COLORREF CDC::SetBkColor(COLORREF c) { return std::exchange(state_->bk, c); }
COLORREF CDC::GetBkColor() const { return state_->bk; }
int CDC::SetBkMode(int mode) { return std::exchange(state_->bk_mode, mode); }
int CDC::GetBkMode() const { return state_->bk_mode; }
// Moving the origin changes where later drawing lands but not the clip, which is already stored in
// surface coordinates.
CPoint CDC::SetViewportOrg(int x, int y) { return std::exchange(state_->viewport, CPoint(x, y)); }
CPoint CDC::GetViewportOrg() const { return state_->viewport; }
CPoint CDC::OffsetViewportOrg(int dx, int dy) {
  const CPoint old = state_->viewport;
  state_->viewport = CPoint(old.x + dx, old.y + dy);
  return old;
}

COLORREF CDC::SetPixel(int x, int y, COLORREF c) {
  State& s = *state_;
  s.Put(x + s.OX(), y + s.OY(), vtl::afx::PixelOf(c));
  return c;
}

COLORREF CDC::GetPixel(int x, int y) const {
  const State& s = *state_;
  const int sx = x + s.OX(), sy = y + s.OY();
  // A point outside the clip has no readable colour, even if the surface has a pixel there.
  if (!s.Visible(sx, sy)) return CLR_INVALID;
  return vtl::afx::ColorOf(s.Get(sx, sy));
}

CPoint CDC::MoveTo(int x, int y) { return std::exchange(state_->position, CPoint(x, y)); }

BOOL CDC::LineTo(int x, int y) {
  State& s = *state_;
  // The end point is not drawn, as on the platform.
  int x0 = s.position.x, y0 = s.position.y;
  // Bresenham's method, with dy kept negative so that one error value serves both axes.
  const int dx = std::abs(x - x0), dy = -std::abs(y - y0), sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1;
  int err = dx + dy;
  while (!(x0 == x && y0 == y)) {
    s.PenDot(x0 + s.OX(), y0 + s.OY());
    // Both tests use the error from before this step, so a step can move along both axes. From (0,
    // 0) to (3, 1) this draws (0, 0), (1, 0) and (2, 1).
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
  s.position = CPoint(x, y);
  return TRUE;
}

void CDC::FillSolidRect(const RECT* r, COLORREF c) {
  State& s = *state_;
  CRect d(*r);
  d.OffsetRect(s.OX(), s.OY());
  d.IntersectRect(d, s.clip);
  const uint32_t p = vtl::afx::PixelOf(c);
  for (int y = d.top; y < d.bottom; ++y)
    for (int x = d.left; x < d.right; ++x) s.Put(x, y, p);
  s.bk = c;  // as the platform's: the background colour is left at the fill colour
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF c) {
  const CRect r(x, y, x + cx, y + cy);
  FillSolidRect(&r, c);
}

void CDC::FillRect(const RECT* r, CBrush* brush) {
  if (!brush) return;
  State& s = *state_;
  CRect d(*r);
  d.OffsetRect(s.OX(), s.OY());
  s.FillSurfaceRect(d, brush->GetSafeHandle());
}

void CDC::FrameRect(const RECT* r, CBrush* brush) {
  if (!brush) return;
  const CRect c(*r);
  // Four strips one pixel wide, all inside the rectangle, whatever pen is selected.
  const CRect sides[] = {{c.left, c.top, c.right, c.top + 1},
                         {c.left, c.bottom - 1, c.right, c.bottom},
                         {c.left, c.top, c.left + 1, c.bottom},
                         {c.right - 1, c.top, c.right, c.bottom}};
  for (const CRect& side : sides) FillRect(&side, brush);
}

void CDC::Draw3dRect(const RECT* r, COLORREF top_left, COLORREF bottom_right) {
  const CRect c(*r);
  // The light edges stop one pixel short so that the top right and bottom left corners belong to
  // the dark ones. For a 10 x 5 box the top is 9 pixels long and the left side 4.
  FillSolidRect(c.left, c.top, c.Width() - 1, 1, top_left);
  FillSolidRect(c.left, c.top, 1, c.Height() - 1, top_left);
  FillSolidRect(c.right - 1, c.top, 1, c.Height(), bottom_right);
  FillSolidRect(c.left, c.bottom - 1, c.Width(), 1, bottom_right);
}

void CDC::DrawFocusRect(const RECT* r) {
  State& s = *state_;
  const CRect c(*r);
  auto flip = [&](int x, int y) {
    const int sx = x + s.OX(), sy = y + s.OY();
    // Inverting every second pixel gives a dotted line that shows on any background, and a second
    // call with the same rectangle removes it.
    if (((x + y) & 1) == 0 && s.Visible(sx, sy)) s.Put(sx, sy, s.Get(sx, sy) ^ 0xFFFFFFu);
  };
  for (int x = c.left; x < c.right; ++x) flip(x, c.top), flip(x, c.bottom - 1);
  // The corner rows are left out because the loop above has already inverted them, and a second
  // flip would undo that.
  for (int y = c.top + 1; y < c.bottom - 1; ++y) flip(c.left, y), flip(c.right - 1, y);
}

namespace {
// Fills the inside with the brush and draws the border pixels with the pen.
template <class Inside>
void Shape(CDC::State& s, const CRect& r, Inside inside) {
  GdiObject* pen = vtl::afx::Obj(s.pen);
  const bool outline = pen && !pen->hollow;
  // A hollow or deleted pen gives width 0, so the edge search below never runs and the brush fills
  // the shape to its rim. It also means the pen is only read when it exists.
  const int pw = outline ? pen->pen_width : 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      if (!inside(x, y)) continue;
      bool edge = false;
      // A pixel belongs to the border if a step of up to the pen's width in one of four directions
      // leaves the shape. The border thus grows inwards: with pen width 2, a box 10 wide has it in
      // columns 0, 1, 8 and 9.
      for (int k = 1; k <= pw && !edge; ++k)
        edge = !inside(x - k, y) || !inside(x + k, y) || !inside(x, y - k) || !inside(x, y + k);
      const int sx = x + s.OX(), sy = y + s.OY();
      if (edge) {
        s.Put(sx, sy, vtl::afx::PixelOf(pen->color));
      } else {
        uint32_t p;
        if (s.BrushPixel(s.brush, sx, sy, &p)) s.Put(sx, sy, p);
      }
    }
}
}  // namespace

BOOL CDC::Rectangle(int l, int t, int r, int b) {
  CRect box(l, t, r, b);
  box.NormalizeRect();
  Shape(*state_, box, [&](int x, int y) { return box.PtInRect(CPoint(x, y)); });
  return TRUE;
}

BOOL CDC::RoundRect(int l, int t, int r, int b, int ew, int eh) {
  CRect box(l, t, r, b);
  box.NormalizeRect();
  Shape(*state_, box, [&](int x, int y) { return vtl::afx::InRoundRect(x, y, box, ew, eh); });
  return TRUE;
}

BOOL CDC::Ellipse(int l, int t, int r, int b) {
  CRect box(l, t, r, b);
  // Has to come before the sizes are taken, as a negative width or height would make InRoundRect
  // treat the corners as square.
  box.NormalizeRect();
  return RoundRect(box.left, box.top, box.right, box.bottom, box.Width(), box.Height());
}

BOOL CDC::FillRgn(CRgn* region, CBrush* brush) {
  GdiObject* o = region ? vtl::afx::Obj(region->GetSafeHandle()) : nullptr;
  if (!o || !brush) return FALSE;
  State& s = *state_;
  for (int y = o->box.top; y < o->box.bottom; ++y)
    for (int x = o->box.left; x < o->box.right; ++x) {
      uint32_t p;
      // Here the region's coordinates move with the viewport origin like any other drawing, while
      // SelectClipRgn adds only the device offset.
      if (o->RegionHas(x, y) && s.BrushPixel(brush->GetSafeHandle(), x + s.OX(), y + s.OY(), &p))
        s.Put(x + s.OX(), y + s.OY(), p);
    }
  return TRUE;
}

namespace {
uint32_t Raster(DWORD rop, uint32_t d, uint32_t src, uint32_t pat) {
  switch (rop) {
    case SRCCOPY: return src;
    case SRCPAINT: return d | src;
    case SRCAND: return d & src;
    case SRCINVERT: return d ^ src;
    // The mask keeps the top byte zero, so a complement cannot turn into 0xFFFFFFFF, the value
    // that the copy loops skip as no pixel.
    case NOTSRCCOPY: return ~src & 0xFFFFFFu;
    case PATCOPY: return pat;
    case PATINVERT: return d ^ pat;
    case DSTINVERT: return ~d & 0xFFFFFFu;
    case BLACKNESS: return 0;
    case WHITENESS: return 0xFFFFFFu;
    default: return src;
  }
}
// Has to agree with the operations for which Raster reads src: StretchBlt demands and samples a
// source only for these.
bool UsesSource(DWORD rop) {
  return rop == SRCCOPY || rop == SRCPAINT || rop == SRCAND || rop == SRCINVERT || rop == NOTSRCCOPY;
}
}  // namespace

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  Surface pixels;
  if (!vtl::afx::IconPixels(icon, &pixels)) return FALSE;
  // Declared before the context so that it is destroyed after it: the context points into this
  // bitmap's pixels.
  CBitmap picture;
  picture.CreateBitmap(pixels.width, pixels.height, 1, 32, pixels.pixels.data());
  CDC memory;
  memory.CreateCompatibleDC(this);
  memory.SelectObject(&picture);
  return BitBlt(x, y, pixels.width, pixels.height, &memory, 0, 0, SRCCOPY);
}

// With no source, StretchBlt returns FALSE for any operation that needs one.
BOOL CDC::PatBlt(int x, int y, int w, int h, DWORD rop) { return StretchBlt(x, y, w, h, nullptr, 0, 0, w, h, rop); }

BOOL CDC::BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop) {
  return StretchBlt(x, y, w, h, src, sx, sy, w, h, rop);
}

BOOL CDC::StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop) {
  if (src && src->state_->display && UsesSource(rop)) {
    // From the screen: what it shows there now, through a memory copy. Nothing to read (no
    // screen) reads as black.
    if (sw <= 0 || sh <= 0) return FALSE;
    Surface shown;
    // A picture of another size than asked for is treated like no picture, since the copy below
    // reads exactly sw * sh pixels.
    if (!vtl::afx::CurrentBackend().ReadScreen(CRect(sx, sy, sx + sw, sy + sh), &shown) || shown.width != sw ||
        shown.height != sh)
      shown.Resize(sw, sh, 0);
    CBitmap copy;
    copy.CreateBitmap(sw, sh, 1, 32, shown.pixels.data());
    CDC memory;
    memory.CreateCompatibleDC(this);
    memory.SelectObject(&copy);
    // Runs the ordinary path with the copy as its source. The memory context is not a display one,
    // so this goes no deeper than one call.
    return StretchBlt(x, y, w, h, &memory, 0, 0, sw, sh, rop);
  }
  State& d = *state_;
  if (UsesSource(rop) && (!src || !src->state_->surface)) return FALSE;
  if (w <= 0 || h <= 0 || (UsesSource(rop) && (sw <= 0 || sh <= 0))) return FALSE;
  const State* s = src ? src->state_.get() : nullptr;
  // Only rectangles are clipped on this path, so a clip region sends the copy to the slower loop,
  // which tests each pixel.
  if (rop == SRCCOPY && w == sw && h == sh && d.surface && !d.region) {
    // A plain copy (a video frame each time): whole rows within the clip and both surfaces.
    CRect to(x + d.OX(), y + d.OY(), x + d.OX() + w, y + d.OY() + h);
    to.IntersectRect(to, d.clip);
    to.IntersectRect(to, CRect(0, 0, d.surface->width, d.surface->height));
    // What to add to a target point to get its source point. Copying from x = 4 to x = 10 gives
    // -6, so a source 20 wide covers target columns 6 to 26, which is the rectangle the next line
    // cuts to.
    const int shift_x = sx + s->OX() - (x + d.OX()), shift_y = sy + s->OY() - (y + d.OY());
    to.IntersectRect(to, CRect(-shift_x, -shift_y, s->surface->width - shift_x, s->surface->height - shift_y));
    for (int row = to.top; row < to.bottom; ++row)
      std::memmove(d.surface->Row(row) + to.left, s->surface->Row(row + shift_y) + to.left + shift_x,
                   static_cast<size_t>(to.Width()) * sizeof(uint32_t));
    return TRUE;
  }
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const int dx = x + i + d.OX(), dy = y + j + d.OY();
      if (!d.Visible(dx, dy)) continue;
      uint32_t sp = 0, pat = 0;
      if (UsesSource(rop)) {
        // Picks the nearest source pixel by integer division. Stretching 2 pixels to 4 reads
        // columns 0, 0, 1, 1.
        const int px = sx + i * sw / w + s->OX(), py = sy + j * sh / h + s->OY();
        sp = s->Get(px, py);
        if (sp == 0xFFFFFFFFu) continue;  // outside the source
      } else if (!d.BrushPixel(d.brush, dx, dy, &pat)) {
        // A hollow brush must not stop the operations that need no pattern, such as DSTINVERT, so
        // the loop goes on.
        pat = 0;
      }
      d.Put(dx, dy, Raster(rop, d.Get(dx, dy), sp, pat));
    }
  return TRUE;
}

BOOL CDC::TransparentBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, COLORREF transparent) {
  State& d = *state_;
  if (!src || !src->state_->surface || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return FALSE;
  const State& s = *src->state_;
  const uint32_t key = vtl::afx::PixelOf(transparent);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const uint32_t sp = s.Get(sx + i * sw / w + s.OX(), sy + j * sh / h + s.OY());
      // The comparison is exact and made on the sampled pixel, so a shade next to the key colour
      // is still drawn.
      if (sp == 0xFFFFFFFFu || sp == key) continue;
      d.Put(x + i + d.OX(), y + j + d.OY(), sp);
    }
  return TRUE;
}

BOOL CDC::TextOut(int x, int y, const CString& text) {
  State& s = *state_;
  const LOGFONTW lf = s.Font();
  if (s.bk_mode == OPAQUE) {
    const CSize extent = GetTextExtent(text);
    // The background goes down before the glyphs, which are blended over it. Passing the current
    // background colour means that the fill's side effect on it changes nothing.
    FillSolidRect(x, y, extent.cx, extent.cy, s.bk);
  }
  const uint32_t colour = vtl::afx::PixelOf(s.text);
  // The text code reports each pixel with its coverage, and Blend applies the clip, so no clipping
  // is needed here.
  vtl::afx::text::Draw(lf, text.str(), x + s.OX(), y + s.OY(),
                       [&](int px, int py, uint8_t a) { s.Blend(px, py, colour, a); });
  return TRUE;
}

CSize CDC::GetTextExtent(const CString& text) const {
  const LOGFONTW lf = state_->Font();
  return CSize(vtl::afx::text::Width(lf, text.str()), vtl::afx::text::FontMetrics(lf).height);
}

BOOL CDC::GetTextMetrics(TEXTMETRICW* tm) const {
  if (!tm) return FALSE;
  const auto m = vtl::afx::text::FontMetrics(state_->Font());
  *tm = TEXTMETRICW{m.height, m.ascent, m.descent, 0, 0, m.average_width, m.average_width * 2};
  return TRUE;
}

int CDC::GetDeviceCaps(int index) const {
  // A memory context answers for its bitmap; the others for the screen.
  const bool memory = state_->memory;
  switch (index) {
    case BITSPIXEL: return memory ? 32 : vtl::afx::CurrentBackend().Screen().bits_per_pixel;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case HORZRES:
      return memory ? (state_->surface ? state_->surface->width : 0) : vtl::afx::CurrentBackend().Screen().width;
    case VERTRES:
      return memory ? (state_->surface ? state_->surface->height : 0) : vtl::afx::CurrentBackend().Screen().height;
    default: return 0;
  }
}

int CDC::DrawText(const CString& text, RECT* rect, UINT format) {
  State& s = *state_;
  const LOGFONTW lf = s.Font();
  const int line_height = vtl::afx::text::FontMetrics(lf).height;
  const CRect box(*rect);
  // With DT_EXPANDTABS a tab moves on to the next stop, every eight average character widths
  // from the line's start (as a multi-line edit shows tabbed columns); without it, a tab is a
  // character like any other.
  const int tab = 8 * std::max(1, vtl::afx::text::FontMetrics(lf).average_width);
  auto width_of = [&](const std::wstring& line) {
    if (!(format & DT_EXPANDTABS) || line.find(L'\t') == std::wstring::npos) return vtl::afx::text::Width(lf, line);
    // Each tab moves to the next stop strictly to the right. With stops every 48 pixels, text 50
    // wide continues at 96, and so does text exactly 48 wide. The drawing loop below repeats this
    // sum and has to stay in step.
    int x = 0;
    size_t from = 0;
    for (size_t at = line.find(L'\t'); at != std::wstring::npos; from = at + 1, at = line.find(L'\t', from))
      x = (x + vtl::afx::text::Width(lf, line.substr(from, at - from))) / tab * tab + tab;
    return x + vtl::afx::text::Width(lf, line.substr(from));
  };
  // The lines: one for a single line, else split at line ends and, with word breaks, at the
  // last blank that keeps a line inside the box.
  std::vector<std::wstring> lines;
  const std::wstring& all = text.str();
  if (format & DT_SINGLELINE) {
    std::wstring one;
    for (wchar_t c : all)
      if (c != L'\r' && c != L'\n') one += c;
    lines.push_back(one);
  } else {
    std::wstring current;
    // The index runs one past the end so that the last line is stored without a line end after it.
    // Empty text therefore gives one empty line.
    for (size_t i = 0; i <= all.size(); ++i) {
      if (i == all.size() || all[i] == L'\n') {
        if (!current.empty() && current.back() == L'\r') current.pop_back();
        if (format & DT_WORDBREAK) {
          while (width_of(current) > box.Width()) {
            size_t cut = current.rfind(L' ');
            // Goes back from the last blank until the part before it fits the box.
            while (cut != std::wstring::npos && cut > 0 && width_of(current.substr(0, cut)) > box.Width())
              cut = current.rfind(L' ', cut - 1);
            // Without a usable blank the rest stays on one line, however wide. Leaving here also
            // keeps the loop from running for ever.
            if (cut == std::wstring::npos || cut == 0) break;
            lines.push_back(current.substr(0, cut));
            // The blank at the break is dropped, so it does not indent the next line.
            current = current.substr(cut + 1);
          }
        }
        lines.push_back(current);
        current.clear();
      } else {
        current += all[i];
      }
    }
  }
  const int height = line_height * static_cast<int>(lines.size());
  // Measures only: the right and bottom edges are moved to fit the text and nothing is drawn.
  if (format & DT_CALCRECT) {
    int width = 0;
    for (const auto& l : lines) width = std::max(width, width_of(l));
    rect->right = rect->left + width;
    rect->bottom = rect->top + height;
    return height;
  }
  int y = box.top;
  // Vertical placement applies to a single line only. If both flags are set, DT_BOTTOM on the next
  // line wins.
  if ((format & DT_SINGLELINE) && (format & DT_VCENTER)) y = box.top + (box.Height() - line_height) / 2;
  if ((format & DT_SINGLELINE) && (format & DT_BOTTOM)) y = box.bottom - line_height;
  // Saving the rectangle is enough, because IntersectClipRect does not touch the clip region.
  const CRect saved_clip = s.clip;
  if (!(format & DT_NOCLIP)) IntersectClipRect(&box);
  for (const auto& l : lines) {
    const int w = width_of(l);
    int x = box.left;
    if (format & DT_CENTER) x = box.left + (box.Width() - w) / 2;
    if (format & DT_RIGHT) x = box.right - w;
    if ((format & DT_EXPANDTABS) && l.find(L'\t') != std::wstring::npos) {
      // Tab stops count from where this line starts after alignment, as in width_of. Counting from
      // the box would put centred text in other places than were measured.
      const int left = x;
      size_t from = 0;
      for (size_t at = l.find(L'\t'); at != std::wstring::npos; from = at + 1, at = l.find(L'\t', from)) {
        const std::wstring part = l.substr(from, at - from);
        TextOut(x, y, part.c_str());
        x = left + (x - left + vtl::afx::text::Width(lf, part)) / tab * tab + tab;
      }
      TextOut(x, y, l.substr(from).c_str());
    } else {
      TextOut(x, y, l.c_str());
    }
    y += line_height;
  }
  s.clip = saved_clip;
  return height;
}

// ----------------------------------------------------------------------------------------------
// Window contexts.

namespace {
// A child window has no surface of its own here: it draws into its top-level window's, shifted to
// its place and limited to its visible part. If that window is gone, the context stays without a
// surface and draws nothing.
void AimAtWindow(CDC::State& s, HWND h) {
  using namespace vtl::afx;
  Window* top = Find(TopLevelOf(h));
  if (!top) return;
  s.surface = &top->surface;
  s.device = OriginInTop(h);
  s.limit = VisibleInTop(h);
  // Keeps the limit inside the pixels that exist, which Put depends on.
  s.limit.IntersectRect(s.limit, CRect(0, 0, top->surface.width, top->surface.height));
  s.clip = s.limit;
  s.window = top->handle;
}
}  // namespace

struct DCAccess {
  static CDC::State& Of(CDC* dc) { return *dc->state_; }
};

CPaintDC::CPaintDC(CWnd* wnd) {
  HWND h = wnd ? wnd->GetSafeHwnd() : nullptr;
  vtl::afx::Window* w = vtl::afx::Find(h);
  if (!w) return;
  AimAtWindow(DCAccess::Of(this), h);
  // A window without a font gives a null pointer, and selecting that changes nothing, so the
  // default font from the constructor stays.
  SelectObject(CFont::FromHandle(vtl::afx::FontOf(h)));
  // Cleared before any painting is done, so that an invalidation made while painting is not wiped
  // out afterwards.
  w->invalid = false;
  const CSize client = vtl::afx::ClientSize(h);
  // The paint rectangle is the whole client area, not just the part that was invalidated.
  m_ps_rcPaint = CRect(0, 0, client.cx, client.cy);
  if (w->erase) {
    // Cleared before the message is sent, so a paint started from within the handler does not
    // erase again.
    w->erase = false;
    ::SendMessage(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(GetSafeHdc()), 0);
  }
}

CPaintDC::~CPaintDC() = default;

CClientDC::CClientDC(CWnd* wnd) {
  HWND h = wnd ? wnd->GetSafeHwnd() : nullptr;
  if (!vtl::afx::Find(h)) return;
  AimAtWindow(DCAccess::Of(this), h);
  SelectObject(CFont::FromHandle(vtl::afx::FontOf(h)));
}

CWindowDC::CWindowDC(CWnd* wnd) {
  HWND h = wnd ? wnd->GetSafeHwnd() : nullptr;
  vtl::afx::Window* w = vtl::afx::Find(h);
  if (!w) return;
  CDC::State& s = DCAccess::Of(this);
  AimAtWindow(s, h);
  // Only a top-level window gets its whole surface. For a child the context covers the same area
  // as a CClientDC.
  if (!w->parent) {
    // The whole surface, from the window's corner.
    s.device = CPoint(0, 0);
    s.limit = CRect(0, 0, w->surface.width, w->surface.height);
    s.clip = s.limit;
  }
  SelectObject(CFont::FromHandle(vtl::afx::FontOf(h)));
}

// The caller owns the new context and has to give it to ReleaseDC, which deletes it and reports
// the drawing to the backend.
CDC* CWnd::GetDC() { return m_hWnd ? new CClientDC(this) : nullptr; }

int CWnd::ReleaseDC(CDC* dc) {
  if (!dc) return 0;
  HWND top = vtl::afx::TopLevelOf(m_hWnd);
  delete dc;
  // What was really drawn is not tracked, so the window's whole visible part is reported. A window
  // that is gone gives an empty rectangle and no report.
  const CRect drawn = vtl::afx::Find(m_hWnd) ? vtl::afx::VisibleInTop(m_hWnd) : CRect(0, 0, 0, 0);
  if (vtl::afx::Find(top) && !drawn.IsRectEmpty()) vtl::afx::CurrentBackend().SurfacePainted(top, drawn);
  return 1;
}
