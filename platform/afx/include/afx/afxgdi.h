// The drawing side of the window layer: rectangles and points, GDI objects (pens, brushes,
// fonts, bitmaps, regions) and CDC over a 32-bit pixel buffer in memory. Every window tree
// draws into its top-level window's buffer, which a toolkit backend shows and a test reads.
//
// Pixels are 0x00RRGGBB words, row after row; COLORREF keeps the platform's 0x00BBGGRR.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "afx/afxdefs.h"
#include "afx/afxstr.h"

class CPoint : public POINT {
 public:
  // Members set in the body: the analyser loses aggregate initialisers of a base.
  CPoint() : CPoint(0, 0) {}
  CPoint(int x_, int y_) : POINT() { x = x_, y = y_; }
  CPoint(POINT p) : POINT(p) {}  // NOLINT
  friend bool operator==(const CPoint& a, const CPoint& b) { return a.x == b.x && a.y == b.y; }
};

class CSize : public SIZE {
 public:
  CSize() : CSize(0, 0) {}
  CSize(int cx_, int cy_) : SIZE() { cx = cx_, cy = cy_; }
  CSize(SIZE s) : SIZE(s) {}  // NOLINT
  friend bool operator==(const CSize& a, const CSize& b) { return a.cx == b.cx && a.cy == b.cy; }
};

class CRect : public RECT {
 public:
  CRect() : CRect(0, 0, 0, 0) {}
  CRect(int l, int t, int r, int b) : RECT() { left = l, top = t, right = r, bottom = b; }
  CRect(const RECT& r) : RECT(r) {}  // NOLINT
  CRect(POINT p, SIZE s) : CRect(p.x, p.y, p.x + s.cx, p.y + s.cy) {}
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return {Width(), Height()}; }
  CPoint TopLeft() const { return {left, top}; }
  CPoint BottomRight() const { return {right, bottom}; }
  CPoint CenterPoint() const { return {(left + right) / 2, (top + bottom) / 2}; }
  bool IsRectEmpty() const { return right <= left || bottom <= top; }
  bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void SetRect(int l, int t, int r, int b) { *this = CRect(l, t, r, b); }
  void SetRectEmpty() { *this = CRect(); }
  void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
  void OffsetRect(POINT p) { OffsetRect(p.x, p.y); }
  void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
  void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
  void MoveToXY(int x, int y) { OffsetRect(x - left, y - top); }
  // The common part; empty (all zero) when they do not meet.
  bool IntersectRect(const RECT& a, const RECT& b);
  void NormalizeRect();
  operator RECT*() { return this; }              // NOLINT
  operator const RECT*() const { return this; }  // NOLINT
  friend bool operator==(const CRect& a, const CRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  }
};

// GDI constants.
constexpr int PS_SOLID = 0, PS_DASH = 1, PS_DOT = 2, PS_NULL = 5;
constexpr int TRANSPARENT = 1, OPAQUE = 2;
constexpr int FW_NORMAL = 400, FW_BOLD = 700;
constexpr BYTE ANSI_CHARSET = 0, DEFAULT_CHARSET = 1, OUT_DEFAULT_PRECIS = 0, CLIP_DEFAULT_PRECIS = 0,
               DEFAULT_QUALITY = 0, DEFAULT_PITCH = 0;
constexpr UINT DT_TOP = 0x0, DT_LEFT = 0x0, DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4, DT_BOTTOM = 0x8,
               DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20, DT_EXPANDTABS = 0x40, DT_NOCLIP = 0x100, DT_CALCRECT = 0x400,
               DT_NOPREFIX = 0x800, DT_END_ELLIPSIS = 0x8000;
constexpr DWORD SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6, SRCINVERT = 0x00660046,
                NOTSRCCOPY = 0x00330008, PATCOPY = 0x00F00021, PATINVERT = 0x005A0049, DSTINVERT = 0x00550009,
                BLACKNESS = 0x00000042, WHITENESS = 0x00FF0062;
constexpr int NULL_BRUSH = 5, HOLLOW_BRUSH = NULL_BRUSH, WHITE_BRUSH = 0, BLACK_BRUSH = 4, NULL_PEN = 8, BLACK_PEN = 7,
              WHITE_PEN = 6, DEFAULT_GUI_FONT = 17;
constexpr int COLOR_WINDOW = 5, COLOR_WINDOWTEXT = 8, COLOR_BTNFACE = 15, COLOR_BTNSHADOW = 16, COLOR_GRAYTEXT = 17,
              COLOR_BTNTEXT = 18, COLOR_BTNHIGHLIGHT = 20, COLOR_INFOTEXT = 23, COLOR_INFOBK = 24,
              COLOR_3DFACE = COLOR_BTNFACE;
constexpr int BITSPIXEL = 12, LOGPIXELSX = 88, LOGPIXELSY = 90, HORZRES = 8, VERTRES = 10;
constexpr int RGN_AND = 1, RGN_OR = 2, RGN_DIFF = 4, RGN_COPY = 5;
constexpr int NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3, RGN_ERROR = 0;
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

struct LOGFONTW {
  LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  BYTE lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality, lfPitchAndFamily;
  WCHAR lfFaceName[32];
};
struct BITMAP {
  LONG bmType, bmWidth, bmHeight, bmWidthBytes;
  WORD bmPlanes, bmBitsPixel;
  void* bmBits;
};
struct TEXTMETRICW {
  LONG tmHeight, tmAscent, tmDescent, tmInternalLeading, tmExternalLeading, tmAveCharWidth, tmMaxCharWidth;
};

namespace vtl::afx {

// A 32-bit pixel buffer: the memory of a window tree and of a bitmap.
struct Surface {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
  void Resize(int w, int h, uint32_t fill = 0);
  uint32_t* Row(int y) { return pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width); }
  uint32_t At(int x, int y) const {
    return (x < 0 || y < 0 || x >= width || y >= height)
               ? 0xFFFFFFFFu
               : pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};
constexpr uint32_t PixelOf(COLORREF c) {
  return (static_cast<uint32_t>(GetRValue(c)) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}
constexpr COLORREF ColorOf(uint32_t pixel) { return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF); }

struct GdiObject;  // the object behind a GDI handle (src/gdi_objects.h)

}  // namespace vtl::afx

// The owner of one GDI object. Deleting the C++ object deletes the GDI object it holds.
class CGdiObject {
 public:
  CGdiObject() = default;
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;
  virtual ~CGdiObject() { DeleteObject(); }
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  operator HGDIOBJ() const { return m_hObject; }  // NOLINT
  BOOL DeleteObject();
  // Takes over / gives up a handle without deleting it.
  BOOL Attach(HGDIOBJ h);
  HGDIOBJ Detach();
  HGDIOBJ m_hObject = nullptr;
};

class CPen : public CGdiObject {
 public:
  CPen() = default;
  CPen(int style, int width, COLORREF color) { CreatePen(style, width, color); }
  BOOL CreatePen(int style, int width, COLORREF color);
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
  BOOL CreateSolidBrush(COLORREF color);
  // A brush that paints a bitmap, tiled from the surface's origin.
  BOOL CreatePatternBrush(class CBitmap* bitmap);
  static CBrush* FromHandle(HBRUSH h);
};

class CFont : public CGdiObject {
 public:
  BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                  BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision, BYTE quality,
                  BYTE pitch_and_family, const wchar_t* face);
  BOOL CreateFontIndirect(const LOGFONTW* lf);
  // Height in tenths of a point at 96 pixels per inch.
  BOOL CreatePointFont(int tenths_of_point, const wchar_t* face);
  int GetLogFont(LOGFONTW* lf) const;
  static CFont* FromHandle(HFONT h);
};

class CBitmap : public CGdiObject {
 public:
  // A bitmap of width x height pixels; bits (optional) are 32-bit 0x00RRGGBB rows, top first.
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bits_per_pixel, const void* bits);
  BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
  // From the resource module in use (AfxGetResourceHandle).
  BOOL LoadBitmap(UINT id);
  int GetBitmap(BITMAP* bm) const;
  CSize GetBitmapDimension() const;
  // The pixels, for the resource module and tests; null when empty.
  vtl::afx::Surface* surface() const;
  static CBitmap* FromHandle(HBITMAP h);
};

class CRgn : public CGdiObject {
 public:
  BOOL CreateRectRgn(int l, int t, int r, int b);
  BOOL CreateRectRgnIndirect(const RECT* r) { return CreateRectRgn(r->left, r->top, r->right, r->bottom); }
  BOOL CreateRoundRectRgn(int l, int t, int r, int b, int ellipse_w, int ellipse_h);
  BOOL CreateEllipticRgn(int l, int t, int r, int b);
  int CombineRgn(CRgn* a, CRgn* b, int mode);
  BOOL PtInRegion(int x, int y) const;
  int GetRgnBox(RECT* r) const;
};

class CWnd;

// A drawing context: a surface, an origin and a clip inside it, and the selected objects.
class CDC {
 public:
  CDC();
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  virtual ~CDC();

  HDC GetSafeHdc() const { return m_hDC; }
  operator HDC() const { return m_hDC; }  // NOLINT
  // The CDC of a handle that a message carries (valid while the handle is).
  static CDC* FromHandle(HDC h);

  // A memory context with a 1 x 1 bitmap; select a bitmap into it to draw on the bitmap.
  BOOL CreateCompatibleDC(CDC* other);
  // A context of the whole screen: driver "DISPLAY" only. It answers the screen's size and
  // depth, and copying from it reads what the screen shows.
  BOOL CreateDC(const wchar_t* driver, const wchar_t* device, const wchar_t* output, const void* init);
  BOOL DeleteDC();

  CGdiObject* SelectObject(CGdiObject* object);
  CPen* SelectObject(CPen* pen);
  CBrush* SelectObject(CBrush* brush);
  CFont* SelectObject(CFont* font);
  CBitmap* SelectObject(CBitmap* bitmap);
  HGDIOBJ SelectObject(HGDIOBJ object);
  CGdiObject* SelectStockObject(int index);
  int SelectClipRgn(CRgn* region);  // null: no clip beyond the context's own
  int IntersectClipRect(int l, int t, int r, int b);
  int IntersectClipRect(const RECT* r) { return IntersectClipRect(r->left, r->top, r->right, r->bottom); }
  int ExcludeClipRect(int l, int t, int r, int b);
  int GetClipBox(RECT* r) const;
  int SaveDC();
  BOOL RestoreDC(int saved);

  COLORREF SetTextColor(COLORREF c);
  COLORREF GetTextColor() const;
  COLORREF SetBkColor(COLORREF c);
  COLORREF GetBkColor() const;
  int SetBkMode(int mode);
  int GetBkMode() const;
  CPoint SetViewportOrg(int x, int y);
  CPoint GetViewportOrg() const;
  CPoint OffsetViewportOrg(int dx, int dy);

  COLORREF SetPixel(int x, int y, COLORREF c);
  COLORREF GetPixel(int x, int y) const;
  CPoint MoveTo(int x, int y);
  BOOL LineTo(int x, int y);
  void FillSolidRect(const RECT* r, COLORREF c);
  void FillSolidRect(int x, int y, int cx, int cy, COLORREF c);
  void FillRect(const RECT* r, CBrush* brush);
  void FrameRect(const RECT* r, CBrush* brush);
  void Draw3dRect(const RECT* r, COLORREF top_left, COLORREF bottom_right);
  void DrawFocusRect(const RECT* r);
  // Outline with the pen, inside with the brush.
  BOOL Rectangle(int l, int t, int r, int b);
  BOOL Rectangle(const RECT* r) { return Rectangle(r->left, r->top, r->right, r->bottom); }
  BOOL RoundRect(int l, int t, int r, int b, int ellipse_w, int ellipse_h);
  BOOL Ellipse(int l, int t, int r, int b);
  BOOL FillRgn(CRgn* region, CBrush* brush);
  BOOL PatBlt(int x, int y, int w, int h, DWORD rop);

  BOOL BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop);
  BOOL StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop);
  // Draws the icon with its top-left corner at the point.
  BOOL DrawIcon(int x, int y, HICON icon);
  BOOL DrawIcon(POINT p, HICON icon) { return DrawIcon(p.x, p.y, icon); }
  // Copies the source except pixels of the transparent colour.
  BOOL TransparentBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, COLORREF transparent);

  BOOL TextOut(int x, int y, const CString& text);
  int DrawText(const CString& text, RECT* r, UINT format);
  CSize GetTextExtent(const CString& text) const;
  BOOL GetTextMetrics(TEXTMETRICW* tm) const;
  int GetDeviceCaps(int index) const;

  HDC m_hDC = nullptr;
  struct State;  // the surface, clip and selected objects (private to the library)

 private:
  friend struct DCAccess;
  std::unique_ptr<State> state_;
};

// The context of a window's painting (between BeginPaint and EndPaint).
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
  CRect m_ps_rcPaint;
};

// The context of a window's client area, outside painting.
class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* wnd);
};

// The whole window in window coordinates: a top-level window's menu bar included.
class CWindowDC : public CDC {
 public:
  explicit CWindowDC(CWnd* wnd);
};

COLORREF GetSysColor(int index);
HGDIOBJ GetStockObject(int index);
int GetSystemMetrics(int index);
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3, SM_CXICON = 11, SM_CYICON = 12,
              SM_CXEDGE = 45, SM_CYEDGE = 46;
// The icon of the id in the module's pictures (null when it has none). Icons so loaded are
// shared: the same id answers the same icon, which lives as long as the process.
HICON LoadIcon(HINSTANCE module, UINT id);
namespace vtl::afx {
// The icon's pixels (0x00RRGGBB), for a backend that shows it; false for no icon.
bool IconPixels(HICON icon, Surface* out);
}  // namespace vtl::afx
