// A dialog answering tool tips as the program's dialogs do: the string whose id is the control's
// id, for tools identified by their window; no text for a control without an id. It notes the
// id of every control it is asked about, so a test can wait for a request that found no text.
#pragma once

#include <vector>

#include "afx/afxwin.h"

namespace {

class TipsDialog : public CDialog {
 public:
  std::vector<UINT> asked;
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    EnableToolTips(TRUE);
    return TRUE;
  }
  BOOL OnToolTipNeedText(UINT, NMHDR* hdr, LRESULT*) {
    auto* info = reinterpret_cast<NMTTDISPINFOW*>(hdr);
    const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(hdr->idFrom));
    asked.push_back(static_cast<UINT>(id));
    if (!(info->uFlags & TTF_IDISHWND) || id == 0) return FALSE;
    info->lpszText = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(id));
    info->hinst = AfxGetResourceHandle();
    return TRUE;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(TipsDialog, CDialog)
ON_NOTIFY_EX_RANGE(TTN_NEEDTEXTW, 0, 0xFFFF, &TipsDialog::OnToolTipNeedText)
END_MESSAGE_MAP()

}  // namespace
