// The settings page's small modal dialogs and its metadata editor, as windows bound to the
// windowless models: each list form (advanced VP6, advanced H.264, auto-adjust, timecode) shows
// a ListDialogModel and hands it back ended with OK or Cancel; the metadata editor shows the
// page's MetadataListModel as rows of a label and a value field.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "afx/afxwin.h"
#include "gui/controls/buttons.h"
#include "gui/controls/fields.h"
#include "gui/controls/scroll_bar.h"
#include "gui/dialogs/dialog_look.h"
#include "gui/settings/dialog_models.h"
#include "gui/settings/metadata_model.h"

namespace vtl::gui::settings {

// What the settings dialogs share: the colour rule's answers, the tool tips from the resource
// strings, and the focus moves the owner-drawn controls ask for.
class SettingsDialog : public CDialog {
 public:
  SettingsDialog(UINT template_id, CWnd* parent, DialogColours::Rule rule, COLORREF panel)
      : CDialog(template_id, parent), colours_(rule, panel) {}
  DECLARE_DYNAMIC(SettingsDialog)

 protected:
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) { return colours_.Answer(dc, control, type); }
  BOOL OnToolTip(UINT, NMHDR* header, LRESULT*) { return AnswerToolTip(header); }
  LRESULT OnFocusNext(WPARAM, LPARAM);
  LRESULT OnFocusPrev(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  DialogColours colours_;
};

// A captioned pop-up form of drop-down lists with OK and Cancel, on the model's template. The
// lists are filled from the model and opened at its selections; OK ends the model with the
// lists' selections, Cancel, Escape and closing leave its members as they were.
class ListFormDialog : public SettingsDialog {
 public:
  ListFormDialog(ListDialogModel& model, CWnd* parent);
  DECLARE_DYNAMIC(ListFormDialog)
  BOOL OnInitDialog() override;
  ListDialogModel& model() { return model_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;
  void OnCancel() override;
  void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  ListDialogModel& model_;
  std::vector<std::unique_ptr<CComboBoxRounded>> lists_;
  Button ok_, cancel_;
  CFont caption_font_;
};

// The four forms by their own names (the model decides the template and lists).
class DialogAdvanced : public ListFormDialog {
 public:
  using ListFormDialog::ListFormDialog;
  DECLARE_DYNAMIC(DialogAdvanced)
};
class DialogAdvancedH264 : public ListFormDialog {
 public:
  using ListFormDialog::ListFormDialog;
  DECLARE_DYNAMIC(DialogAdvancedH264)
};
class DialogAutoAdjust : public ListFormDialog {
 public:
  using ListFormDialog::ListFormDialog;
  DECLARE_DYNAMIC(DialogAutoAdjust)
};
class DialogTimecode : public ListFormDialog {
 public:
  using ListFormDialog::ListFormDialog;
  DECLARE_DYNAMIC(DialogTimecode)
};

// Runs the form that fits the model (by its template) modally; IDOK or IDCANCEL.
int RunListForm(ListDialogModel& model, CWnd* parent);

// The editor's inner list (template 139): a label and a value field per item, placed by the
// model's scrolling; the value fields' ids come from the model and name their rows. When there
// are more rows than fit, the scroll bar on the right edge scrolls them.
class DialogMetadataList : public SettingsDialog, private MetadataRowParent {
 public:
  static constexpr int kScrollBarId = 1137;
  DialogMetadataList(MetadataListModel& model, CWnd* parent);
  ~DialogMetadataList() override;
  DECLARE_DYNAMIC(DialogMetadataList)
  // The items shown, replaced: new rows with new fields, the list at its top.
  void SetItems(const MetadataRowMap& items);
  // The items with every field's text read back as its value.
  const MetadataRowMap& GetItems();
  // A new item with an empty value, selected and focused.
  void AddItem(const std::wstring& key);
  // The selected item goes; the next one (or the new last one) is selected.
  void RemoveSelectedItem();
  bool HasItem(const std::wstring& key) const { return model_.HasItem(key); }
  void EnableItems(bool enable);
  // The rows from `first` down, the selection kept among them.
  void ScrollTo(int first);
  // The bar's range, page and position from the rows; disabled while every row fits.
  void UpdateScrollBar();
  // The row at `index` (clamped) becomes the selection and its field takes the focus.
  void SelectItem(int index);
  // Makes the rows' windows match the model's items (new rows get theirs; removed rows took
  // theirs with them), places them and focuses the selected row's field when `focus`.
  void SyncRows(bool focus);
  // Every value field's text into the model.
  void ReadValues();
  // Called after the rows, their places or a value changed.
  std::function<void()> changed;
  ScrollBar& scroll_bar() { return scroll_; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  void OnVScroll(UINT code, UINT position, CScrollBar* bar);
  DECLARE_MESSAGE_MAP()

 private:
  std::unique_ptr<MetadataRowControls> CreateRowControls(const std::wstring& key, const std::wstring& value,
                                                         int control_id) override;
  // The rows at the model's first row.
  void PlaceRows();
  MetadataListModel& model_;
  ScrollBar scroll_{true};
  bool ready_ = false;
  bool enabled_ = true;
};

// The editor (template 138): the inner list and the Add and Remove buttons.
class DialogMetadata : public SettingsDialog {
 public:
  DialogMetadata(MetadataListModel& model, CWnd* parent);
  DECLARE_DYNAMIC(DialogMetadata)
  DialogMetadataList& list() { return list_; }
  void SetItems(const MetadataRowMap& items) { list_.SetItems(items); }
  const MetadataRowMap& GetItems() { return list_.GetItems(); }
  void EnableItems(bool enable);
  // The rows after a change of the model's items from outside (a profile read).
  void Refresh() { list_.SyncRows(false); }
  void ReadValues() { list_.ReadValues(); }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override {}
  void OnCancel() override {}
  void OnBnClickedAddItem();
  void OnBnClickedRemoveItem();
  void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  MetadataListModel& model_;
  DialogMetadataList list_;
  BitmapButton add_, remove_;
};

}  // namespace vtl::gui::settings
