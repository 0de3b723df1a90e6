// The owner-drawn tab controls of the main window. The status tab sits inside the log page and
// switches between the encoding and the server statistics panels, which it creates and owns.
#pragma once

#include <memory>

#include "afx/afxwin.h"
#include "gui/main/status_panels.h"

namespace vtl::gui {

// The tab faces of the dark look: `strip` behind the tabs, the selected tab in `selected`.
void DrawTabFace(LPDRAWITEMSTRUCT item, const CString& text, COLORREF strip, COLORREF selected);

class CTabCtrlStatus : public CTabCtrl {
 public:
  // The strip's height: the panels start below it.
  static constexpr int kStripHeight = 20;
  DECLARE_DYNAMIC(CTabCtrlStatus)

  // Creates both panels as children of `parent` (the log page), hidden until selected.
  bool CreatePages(CWnd* parent);
  bool pages_created() const { return encoding_ != nullptr; }
  DialogStatusEncoding* GetEncodingPage() const { return encoding_.get(); }
  DialogStatusServer* GetServerPage() const { return server_.get(); }
  int current_page() const { return current_; }
  // Shows the panel of the item (0 encoding, 1 server) and hides the other; the log page
  // places the status area again.
  void SelectPage(int item);

  void DrawItem(LPDRAWITEMSTRUCT item) override;
  BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

 protected:
  void PreSubclassWindow() override;

 private:
  void LayoutPages();
  std::unique_ptr<DialogStatusEncoding> encoding_;
  std::unique_ptr<DialogStatusServer> server_;
  int current_ = 0;
};

}  // namespace vtl::gui
