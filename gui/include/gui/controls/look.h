// The front end's own look: one palette of greys, the bitmap numbers of the control skins,
// the drawing helpers every owner-drawn control uses, and the two messages by which the
// owner-drawn controls hand Tab and Shift+Tab to their dialog.
#pragma once

#include "afx/afxwin.h"

namespace vtl::gui {

// Posted to the dialog on Tab / Shift+Tab by an owner-drawn control: wParam is its id.
inline constexpr UINT WM_FOCUS_NEXT = WM_USER + 1000;
inline constexpr UINT WM_FOCUS_PREV = WM_USER + 1001;

namespace look {
inline constexpr COLORREF kSurface = RGB(0x2D, 0x2D, 0x2D);    // edits, lists, slider, combo arrows
inline constexpr COLORREF kPanel = RGB(0x36, 0x36, 0x36);      // pop-up bodies, spin background
inline constexpr COLORREF kBorder = RGB(0x60, 0x60, 0x60);     // rounded borders, fields, disabled captions
inline constexpr COLORREF kShadow = RGB(0x20, 0x20, 0x20);     // caption shadow, spin border, track line
inline constexpr COLORREF kText = RGB(0xCC, 0xCC, 0xCC);       // captions and labels
inline constexpr COLORREF kListText = RGB(0xFF, 0xFF, 0xFF);   // list and field text
inline constexpr COLORREF kHighlight = RGB(0x62, 0x62, 0x62);  // highlighted item of the borderless combo
inline constexpr COLORREF kItem = RGB(0x4A, 0x4A, 0x4A);       // unselected item of the rounded combo, opened lists
inline constexpr COLORREF kArrow = RGB(0xC0, 0xC0, 0xC0);      // arrows and spin triangles
inline constexpr COLORREF kDisabled = RGB(0x90, 0x90, 0x90);   // arrows and list text when disabled
inline constexpr COLORREF kSeparator = RGB(0x50, 0x50, 0x50);  // separator of the rounded combo
inline constexpr COLORREF kSpinLine = RGB(0x46, 0x46, 0x46);   // middle line of the spin
inline constexpr COLORREF kMessageBody = RGB(0x57, 0x57, 0x57);
inline constexpr COLORREF kBlack = RGB(0, 0, 0);
}  // namespace look

// Bitmap numbers of the skins in the resource library.
namespace skin {
inline constexpr UINT kButtonMask = 201;
inline constexpr UINT kButtonNormal = 202, kButtonPressed = 203, kButtonFocused = 204, kButtonDisabled = 205;
inline constexpr UINT kCheckOff = 218, kCheckOn = 219, kCheckOffDisabled = 220, kCheckOnDisabled = 221;
inline constexpr UINT kSliderThumb = 234;
inline constexpr UINT kInformation = 235, kWarning = 237;
inline constexpr UINT kAboutPicture = 245, kCreditsButton = 254;
}  // namespace skin

// Width and height of a bitmap (0 x 0 for none).
CSize GetBitmapSize(CBitmap* bitmap);
// Copies width x height pixels of the bitmap from (src_x, src_y) to (x, y); a negative width
// or height means the bitmap's own.
void DrawBitmap(CBitmap* bitmap, CDC* dc, int x, int y, int src_x, int src_y, int width, int height);
// The same with a bitmap of the resource module; a number it does not hold draws nothing.
// False when nothing was drawn.
bool DrawBitmapResource(UINT id, CDC* dc, int x, int y, int src_x, int src_y, int width, int height);
// Copies the bitmap's pixels where the mask's pixel at the same source place is set (not
// black); elsewhere the destination stays.
void DrawMaskedBitmap(CBitmap* bitmap, CBitmap* mask, CDC* dc, int x, int y, int src_x, int src_y, int width,
                      int height);
// Fills (x, y, width, height) with the tile_width x tile_height piece of the bitmap at
// (src_x, src_y), repeated.
void TileBitmap(CBitmap* bitmap, CDC* dc, int x, int y, int width, int height, int src_x, int src_y, int tile_width,
                int tile_height);

// A filled triangle, edges included, in one colour (the controls' arrows).
void FillTriangle(CDC* dc, POINT a, POINT b, POINT c, COLORREF colour);
// A rectangle outline only (the null brush) with a solid pen of the width and colour.
void FrameWithPen(CDC* dc, const RECT& r, int pen_width, COLORREF colour, int ellipse = 0);
// A shape filled with `fill` and outlined with a solid pen (width 0: no outline).
void FilledShape(CDC* dc, const RECT& r, int pen_width, COLORREF pen, COLORREF fill, int ellipse = 0);
// The control's parent's font, or the layer's default.
CFont* ParentFont(CWnd* control);

}  // namespace vtl::gui
