// The owner-drawn tab controls of the main window. The status tab sits inside the log page and
// switches between the encoding and the server statistics panels, which it creates and owns.
#pragma once

#include <functional>
#include <memory>

#include "afx/afxwin.h"
#include "gui/dialogs/dialog_look.h"
#include "gui/main/status_panels.h"

namespace vtl::engine {
class DialogMain;
}

namespace vtl::gui::settings {
class CTabSettings;
class ControllerHost;
}  // namespace vtl::gui::settings

namespace vtl::gui {

class CEncodingLog;
class LogPageHost;

// A child panel of the main window in the dark look (the preview panel, a page the tab shows):
// its background and statics by the colour rule; Enter and Escape do not end it.
class DarkPanel : public CDialog {
 public:
  DarkPanel(UINT template_id, DialogColours::Rule rule, COLORREF panel, CWnd* parent = nullptr)
      : CDialog(template_id, parent), colours_(rule, panel) {}
  DECLARE_DYNAMIC(DarkPanel)

 protected:
  void OnOK() override {}
  void OnCancel() override {}
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) { return colours_.Answer(dc, control, type); }
  DECLARE_MESSAGE_MAP()

 private:
  DialogColours colours_;
};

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
  int current_page() const { return m_iCurrentPage; }
  // Shows the panel of the item (0 encoding, 1 server) and hides the other; the log page
  // places the status area again.
  void SelectPage(int item);

  void DrawItem(LPDRAWITEMSTRUCT item) override;
  BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

 protected:
  void PreSubclassWindow() override;
  void OnPaint();
  BOOL OnEraseBkgnd(CDC* dc);
  void OnSetFocus(CWnd* previous);
  void OnKillFocus(CWnd* next);
  DECLARE_MESSAGE_MAP()

 private:
  void LayoutPages();
  std::unique_ptr<DialogStatusEncoding> encoding_;
  std::unique_ptr<DialogStatusServer> server_;
  int m_iCurrentPage = 0;
  COLORREF m_crBackground = look::kSurface;  // the page area's
};

// The main window's tab control: item 0 is an arrow that folds and unfolds the whole tab area,
// item 1 the settings page, item 2 the log page. The pages are children of the tab's parent.
class CTabCtrlMain : public CTabCtrl {
 public:
  static constexpr int kStripHeight = 20;
  static constexpr int kFoldedHeight = 22;
  // `relayout` lays the parent's controls out again after a fold or a page change.
  explicit CTabCtrlMain(std::function<void()> relayout = {});
  ~CTabCtrlMain() override;
  DECLARE_DYNAMIC(CTabCtrlMain)

  // Creates the settings page (template 135) and the log page (template 136) as children of
  // `parent` and sizes the control to hold the larger of them. With a controller the settings
  // page is the real one on it; without, an empty panel of the same template.
  bool CreatePages(CWnd* parent, LogPageHost& log_host, vtl::engine::DialogMain* controller = nullptr);
  bool pages_created() const { return m_bPagesCreated; }
  CDialog* GetSettingsPage() const { return settings_.get(); }
  // The settings page on the controller; null without one.
  settings::CTabSettings* settings_page() const { return settings_page_; }
  settings::ControllerHost* settings_host() const { return settings_host_.get(); }
  CEncodingLog* GetLogPage() const { return log_.get(); }
  bool expanded() const { return m_bExpanded; }
  int current_page() const { return m_iCurrentPage; }
  const CRect& full_rect() const { return m_rcFull; }
  void SelectPage(int item, bool only_if_different);

  void DrawItem(LPDRAWITEMSTRUCT item) override;
  BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

 protected:
  void PreSubclassWindow() override;
  void OnPaint();
  BOOL OnEraseBkgnd(CDC* dc);
  void OnSetFocus(CWnd* previous);
  void OnKillFocus(CWnd* next);
  DECLARE_MESSAGE_MAP()

 private:
  void OnTcnSelchange(int item);
  void LayoutPages();
  std::function<void()> relayout_;
  std::unique_ptr<settings::ControllerHost> settings_host_;
  std::unique_ptr<CDialog> settings_;
  settings::CTabSettings* settings_page_ = nullptr;
  std::unique_ptr<CEncodingLog> log_;
  bool m_bPagesCreated = false;
  bool m_bExpanded = true;
  CRect m_rcFull;
  int m_iCurrentPage = 1;
  COLORREF m_crBackground = look::kSurface;  // the page area's
};

}  // namespace vtl::gui
