// The items the resource library's dialog templates are built from, shared by every source that
// lays out a template, so that each helper has one home (the sources are compiled in batches,
// where two helpers of one name in two sources would clash).
#pragma once

#include "afx/afxwin.h"

namespace vtl::gui::resources {

// The id of a label nothing refers to.
inline constexpr UINT kNoId = 0xFFFF;

inline DialogItemTemplate Label(UINT id, RECT r, const wchar_t* text = L"", DWORD align = SS_LEFT) {
  return DialogItem(L"Static", id, align, r, text);
}

}  // namespace vtl::gui::resources
