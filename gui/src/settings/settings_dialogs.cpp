/*
 * Puts windows around the settings models: forms made of combo boxes, and a metadata editor that
 * hosts a scrolling child list. The list forms copy the model's lists into their boxes on opening
 * and hand the selections back on OK. In the metadata list the model decides order, selection and
 * scrolling, while the dialog creates a label and a field per row and moves them to match. Edits
 * flow back through OnCommand or ReadValues, and the changed callback tells the owner. The ready_
 * flag holds such notifications back while rows are being built.
 */
#include "gui/settings/settings_dialogs.h"

#include "gui/dialogs/input_string.h"
#include "gui/dialogs/message_box.h"

namespace vtl::gui::settings {

IMPLEMENT_DYNAMIC(SettingsDialog, CDialog)

BEGIN_MESSAGE_MAP(SettingsDialog, CDialog)
ON_WM_CTLCOLOR()
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &SettingsDialog::OnToolTip)
ON_MESSAGE(WM_FOCUS_NEXT, &SettingsDialog::OnFocusNext)
ON_MESSAGE(WM_FOCUS_PREV, &SettingsDialog::OnFocusPrev)
END_MESSAGE_MAP()

LRESULT SettingsDialog::OnFocusNext(WPARAM, LPARAM) {
  MoveFocus(this, false);
  return 0;
}

LRESULT SettingsDialog::OnFocusPrev(WPARAM, LPARAM) {
  MoveFocus(this, true);
  return 0;
}

// ---------------------------------------------------------------- the list forms

IMPLEMENT_DYNAMIC(ListFormDialog, SettingsDialog)
IMPLEMENT_DYNAMIC(DialogAdvanced, ListFormDialog)
IMPLEMENT_DYNAMIC(DialogAdvancedH264, ListFormDialog)
IMPLEMENT_DYNAMIC(DialogAutoAdjust, ListFormDialog)
IMPLEMENT_DYNAMIC(DialogTimecode, ListFormDialog)

BEGIN_MESSAGE_MAP(ListFormDialog, SettingsDialog)
ON_WM_PAINT()
END_MESSAGE_MAP()

ListFormDialog::ListFormDialog(ListDialogModel& model, CWnd* parent)
    : SettingsDialog(static_cast<UINT>(model.template_id()), parent, DialogColours::Rule::kList, look::kPanel),
      model_(model) {
  // One box per model list, in the same order: the later loops pair lists_[i] with lists()[i].
  // They must exist before DoDataExchange attaches them to the template's controls.
  for (size_t i = 0; i < model_.lists().size(); ++i) lists_.push_back(std::make_unique<CComboBoxRounded>(false));
}

void ListFormDialog::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  for (size_t i = 0; i < lists_.size(); ++i) DDX_Control(dx, model_.lists()[i].id, *lists_[i]);
  DDX_Control(dx, IDOK, ok_);
  DDX_Control(dx, IDCANCEL, cancel_);
}

BOOL ListFormDialog::OnInitDialog() {
  DialogLayoutScope layout;
  // The base call runs the data exchange that attaches the combo boxes; filling them before it
  // would address boxes without windows.
  CDialog::OnInitDialog();
  EnableToolTips(TRUE);
  ApplyRoundedRegion(this);
  SetCaptionFont(this, model_.caption_id(), FW_BOLD, caption_font_);
  SetWindowText(model_.caption().c_str());
  SetDlgItemText(model_.caption_id(), model_.caption().c_str());
  for (size_t i = 0; i < lists_.size(); ++i) {
    const ListDialogModel::List& l = model_.lists()[i];
    CComboBoxRounded& combo = *lists_[i];
    combo.ResetContent();
    for (const std::wstring& item : l.items) combo.AddString(item.c_str());
    combo.SetCurSel(l.selection);
    combo.EnableWindow(l.enabled);
  }
  return TRUE;
}

// The model gets every selection before EndOk, which closes the edit on its side. EndDialog is
// called directly, so the base class's OK handling does not run.
void ListFormDialog::OnOK() {
  for (size_t i = 0; i < lists_.size(); ++i) model_.Select(model_.lists()[i].id, lists_[i]->GetCurSel());
  model_.EndOk();
  EndDialog(IDOK);
}

void ListFormDialog::OnCancel() {
  model_.EndCancel();
  EndDialog(IDCANCEL);
}

void ListFormDialog::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  PopupLook look;
  // The auto-adjust form's rules stand lower, under its taller caption band.
  if (model_.template_id() == 258) look.rule_y = 30;
  PaintPopupFrame(&dc, client, look);
}

// The template id chooses the dialog class, and an id without a class of its own gets the plain
// list form. After Cancel, EndCancel runs twice, once in OnCancel and once here, so it has to
// tolerate repetition.
int RunListForm(ListDialogModel& model, CWnd* parent) {
  std::unique_ptr<ListFormDialog> dialog;
  switch (model.template_id()) {
    case 132: dialog = std::make_unique<DialogAdvanced>(model, parent); break;
    case 255: dialog = std::make_unique<DialogAdvancedH264>(model, parent); break;
    case 258: dialog = std::make_unique<DialogAutoAdjust>(model, parent); break;
    case 251: dialog = std::make_unique<DialogTimecode>(model, parent); break;
    default: dialog = std::make_unique<ListFormDialog>(model, parent); break;
  }
  const int result = static_cast<int>(dialog->DoModal());
  // A dialog that could not be shown changes nothing.
  if (result != IDOK) model.EndCancel();
  return result;
}

// ---------------------------------------------------------------- the metadata list

namespace {
constexpr int kRowStep = 14;  // dialog units from one row to the next
// Add's and Remove's captions begin past their pictures' glyphs (6 pixels in, 10 wide).
constexpr int kGlyphCaptionLeft = 18;
// In dialog units. A field 10 high in a row step of 14 leaves 4 units between rows.
constexpr int kLabelWidth = 70, kLabelHeight = 9, kFieldWidth = 124, kFieldHeight = 10;
}  // namespace

IMPLEMENT_DYNAMIC(DialogMetadataList, SettingsDialog)

BEGIN_MESSAGE_MAP(DialogMetadataList, SettingsDialog)
ON_WM_VSCROLL()
END_MESSAGE_MAP()

namespace {

// A row's label and value field in the list dialog.
class RowWindows : public MetadataRowControls {
 public:
  RowWindows(CDialog& parent, const std::wstring& key, const std::wstring& value, int control_id, bool enabled)
      : parent_(parent) {
    // The label spans 4 to 74 and the field 78 to 202 horizontally. Both start at the top of the
    // dialog; PlaceRows moves them to their row afterwards.
    CRect label(4, (kFieldHeight - kLabelHeight) / 2, 4 + kLabelWidth,
                (kFieldHeight - kLabelHeight) / 2 + kLabelHeight);
    CRect field(4 + kLabelWidth + 4, 0, 4 + kLabelWidth + 4 + kFieldWidth, kFieldHeight);
    parent.MapDialogRect(&label);
    parent.MapDialogRect(&field);
    label_.Create(key.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, label, &parent);
    label_.SetFont(parent.GetFont());
    // The field is made by the window layer and attached, so the rounded look subclasses it.
    CEdit plain;
    // The control id becomes the child window's id, which is what OnCommand later receives and
    // matches against the rows.
    plain.Create(WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, field, &parent, static_cast<UINT>(control_id));
    // The temporary object gives up its handle first, so that only field_ owns the window once the
    // constructor ends.
    field_.SubclassWindow(plain.Detach());
    field_.SetFont(parent.GetFont());
    // Setting the text makes the edit control send EN_CHANGE. SyncRows has ready_ off at this
    // time, so the dialog does not take it for typing.
    field_.SetWindowText(value.c_str());
    field_.EnableWindow(enabled);
  }
  ~RowWindows() override {
    if (label_.GetSafeHwnd()) label_.DestroyWindow();
    if (field_.GetSafeHwnd()) field_.DestroyWindow();
  }
  RowWindows(const RowWindows&) = delete;
  RowWindows& operator=(const RowWindows&) = delete;

  void SetText(const std::wstring& text) override {
    if (field_.GetSafeHwnd()) field_.SetWindowText(text.c_str());
  }
  std::wstring Text() override {
    CString text;
    if (field_.GetSafeHwnd()) field_.GetWindowText(text);
    return text.str();
  }
  // Takes y in dialog units and converts it to pixels. The left edge is read back from the window,
  // so label and field keep their columns and only the height in the list changes.
  void MoveTo(int y, bool shown) override {
    CRect top(0, y, 0, y);
    parent_.MapDialogRect(&top);
    for (CWnd* w : {static_cast<CWnd*>(&label_), static_cast<CWnd*>(&field_)}) {
      if (!w->GetSafeHwnd()) continue;
      CRect r;
      w->GetWindowRect(&r);
      parent_.ScreenToClient(&r);
      w->SetWindowPos(nullptr, r.left, top.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      w->ShowWindow(shown ? SW_SHOW : SW_HIDE);
    }
  }
  void Focus() override {
    if (field_.GetSafeHwnd()) field_.SetFocus();
  }
  void Enable(bool on) override {
    if (field_.GetSafeHwnd()) field_.EnableWindow(on);
  }

 private:
  CDialog& parent_;
  CStatic label_;
  CEditRounded field_;
};

}  // namespace

DialogMetadataList::DialogMetadataList(MetadataListModel& model, CWnd* parent)
    : SettingsDialog(139, parent, DialogColours::Rule::kField, look::kSurface), model_(model) {}

// The row windows also hold a reference to this dialog as their parent, which must not outlast it.
DialogMetadataList::~DialogMetadataList() {
  // The rows outlive this dialog in the model; their windows do not.
  for (auto& [upper, row] : model_.items()) row.controls.reset();
}

// A row created while the list is disabled starts out disabled, since the field takes the state
// that EnableItems last stored.
std::unique_ptr<MetadataRowControls> DialogMetadataList::CreateRowControls(const std::wstring& key,
                                                                           const std::wstring& value, int control_id) {
  return std::make_unique<RowWindows>(*this, key, value, control_id, enabled_);
}

BOOL DialogMetadataList::OnInitDialog() {
  CDialog::OnInitDialog();
  CRect client, step(0, 0, 0, kRowStep);
  GetClientRect(&client);
  MapDialogRect(&step);
  // With a client area of 140 pixels and a step of 28, five rows are visible. This must be known
  // before SyncRows places the rows; the fallback of 1 avoids dividing by a zero step.
  model_.SetVisibleRows(step.Height() > 0 ? client.Height() / step.Height() : 1);
  // Created without WS_VISIBLE; UpdateScrollBar shows it once the range is known.
  scroll_.Create(L"", L"", WS_CHILD, CRect(client.right - ScrollBar::kThickness, 0, client.right, client.bottom), this,
                 kScrollBarId);
  SyncRows(false);
  return TRUE;
}

void DialogMetadataList::SetItems(const MetadataRowMap& items) {
  model_.SetItems(items);
  SyncRows(false);
}

const MetadataRowMap& DialogMetadataList::GetItems() {
  ReadValues();
  return model_.items();
}

void DialogMetadataList::AddItem(const std::wstring& key) {
  model_.AddItem(key);
  SyncRows(true);
}

// Typed values are read first, while each row still has its windows. The focus moves to the new
// selection only if a row is left to take it.
void DialogMetadataList::RemoveSelectedItem() {
  ReadValues();
  model_.RemoveSelectedItem();
  SyncRows(model_.count() > 0);
}

void DialogMetadataList::ScrollTo(int first) {
  model_.ScrollTo(first);
  PlaceRows();
}

// The rows are placed before the focus moves, so that the chosen field is already in view when it
// receives it.
void DialogMetadataList::SelectItem(int index) {
  model_.SelectItem(index);
  PlaceRows();
  auto it = MetadataRowAt(model_.items(), model_.selection());
  if (it != model_.items().end()) it->second.Focus();
}

// Does nothing before the window exists; OnInitDialog calls it again for rows set earlier. Only
// rows with an id and without controls get windows, so existing fields keep their text. With
// ready_ off, neither creation nor the scroll bar reports a change, and changed runs once at the
// end.
void DialogMetadataList::SyncRows(bool focus) {
  if (!GetSafeHwnd()) return;
  ready_ = false;
  for (auto& [upper, row] : model_.items())
    if (row.control_id != 0 && !row.controls) row.CreateControls(*this, row.control_id);
  PlaceRows();
  ready_ = true;
  if (focus) {
    auto it = MetadataRowAt(model_.items(), model_.selection());
    if (it != model_.items().end()) it->second.Focus();
  }
  Invalidate();
  if (changed) changed();
}

// Rows outside the window are hidden but still moved, so a later scroll only has to repeat this
// pass.
void DialogMetadataList::PlaceRows() {
  int i = 0;
  for (auto& [upper, row] : model_.items()) {
    const bool shown = i >= model_.first_row() && i < model_.first_row() + model_.visible_rows();
    row.MoveTo(model_.RowY(i), shown);
    ++i;
  }
  UpdateScrollBar();
}

void DialogMetadataList::UpdateScrollBar() {
  if (!scroll_.GetSafeHwnd()) return;
  // Eight rows with five visible leave 3 hidden, the furthest the list can scroll. The number is
  // zero or negative when everything fits, which the enabling below tests for.
  const int hidden = model_.count() - model_.visible_rows();
  scroll_.SetRange(hidden, model_.visible_rows(), model_.first_row());
  // The bar always shows, so the rows never move under the pointer; it is disabled while
  // every row fits.
  const bool was = scroll_.IsWindowEnabled() != FALSE;
  scroll_.ShowWindow(SW_SHOW);
  scroll_.EnableWindow(hidden > 0);
  // The bar turning on or off is a change of what the list shows (SyncRows tells it at its end).
  if (ready_ && was != (hidden > 0) && changed) changed();
}

void DialogMetadataList::ReadValues() {
  for (auto& [upper, row] : model_.items()) row.ReadValue();
}

void DialogMetadataList::EnableItems(bool enable) {
  enabled_ = enable;
  for (auto& [upper, row] : model_.items()) row.Enable(enable);
}

BOOL DialogMetadataList::OnCommand(WPARAM wparam, LPARAM lparam) {
  const int id = LOWORD(wparam);
  // Any notification from a row's field, the gain of focus included, makes that row the selected
  // one. A text change also reads that single row back into the model. Until ready_ is set the
  // messages go to the base class.
  if (ready_ && id >= MetadataListModel::kFirstControlId) {
    if (HIWORD(wparam) == EN_CHANGE) {
      for (auto& [upper, row] : model_.items())
        if (row.control_id == id) row.ReadValue();
      if (changed) changed();
    }
    const int first = model_.first_row();
    // The rows are placed again only if selecting this one made the list scroll.
    if (model_.OnRowCommand(id) && first != model_.first_row()) PlaceRows();
    return TRUE;
  }
  return CDialog::OnCommand(wparam, lparam);
}

// The model does the arithmetic; rows are placed again and changed runs only if the first row
// really moved. Codes without a meaning here, such as the end of a scroll, are ignored.
void DialogMetadataList::OnVScroll(UINT code, UINT position, CScrollBar*) {
  const int first = model_.first_row();
  switch (code) {
    case SB_LINEUP: model_.OnVScroll(MetadataListModel::kLineUp); break;
    case SB_LINEDOWN: model_.OnVScroll(MetadataListModel::kLineDown); break;
    case SB_PAGEUP: model_.OnVScroll(MetadataListModel::kPageUp); break;
    case SB_PAGEDOWN: model_.OnVScroll(MetadataListModel::kPageDown); break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: model_.OnVScroll(MetadataListModel::kThumb, static_cast<int>(position)); break;
    case SB_TOP: model_.OnVScroll(MetadataListModel::kTop); break;
    case SB_BOTTOM: model_.OnVScroll(MetadataListModel::kBottom); break;
    default: return;
  }
  if (first == model_.first_row()) return;
  PlaceRows();
  if (changed) changed();
}

// ---------------------------------------------------------------- the metadata editor

IMPLEMENT_DYNAMIC(DialogMetadata, SettingsDialog)

BEGIN_MESSAGE_MAP(DialogMetadata, SettingsDialog)
ON_BN_CLICKED(1144, &DialogMetadata::OnBnClickedAddItem)
ON_BN_CLICKED(1145, &DialogMetadata::OnBnClickedRemoveItem)
ON_WM_PAINT()
END_MESSAGE_MAP()

void DialogMetadata::OnPaint() {
  // The editor is a dark rounded box on the page's grey.
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  // The grey goes down first, so it remains visible in the corners that the rounded shape leaves
  // free.
  dc.FillSolidRect(&client, look::kPanel);
  FilledShape(&dc, client, 0, look::kSurface, look::kSurface, 16);
}

DialogMetadata::DialogMetadata(MetadataListModel& model, CWnd* parent)
    : SettingsDialog(138, parent, DialogColours::Rule::kField, look::kSurface), model_(model), list_(model, this) {}

void DialogMetadata::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, 1144, add_);
  DDX_Control(dx, 1145, remove_);
}

BOOL DialogMetadata::OnInitDialog() {
  CDialog::OnInitDialog();
  EnableToolTips(TRUE);
  add_.SetBitmaps(210, 211, 212, 213);
  remove_.SetBitmaps(214, 215, 216, 217);
  // The glyphs stand at the pictures' left: the captions beside them, not over them.
  add_.SetCaptionLeft(kGlyphCaptionLeft);
  remove_.SetCaptionLeft(kGlyphCaptionLeft);
  // The list is a child dialog 6 dialog units below the top, keeping its template's size. If it
  // cannot be created the editor still opens, without a list.
  if (list_.Create(139, this)) {
    CRect at(0, 6, 0, 6);
    MapDialogRect(&at);
    list_.SetWindowPos(nullptr, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    list_.ShowWindow(SW_SHOW);
  }
  return TRUE;
}

// The buttons are checked for a window because this can be called before the editor is created;
// the list remembers the state for rows made later.
void DialogMetadata::EnableItems(bool enable) {
  list_.EnableItems(enable);
  if (add_.GetSafeHwnd()) add_.EnableWindow(enable);
  if (remove_.GetSafeHwnd()) remove_.EnableWindow(enable);
}

// The name is checked before anything is added, and a refused one ends the command after the
// message. AddItem expects this, since it silently ignores a key that already exists.
void DialogMetadata::OnBnClickedAddItem() {
  DialogInputString ask(L"New Metadata Item", L"Name", L"");
  if (ask.DoModal() != IDOK) return;
  list_.ReadValues();
  std::wstring error;
  const std::wstring name = CheckNewMetadataName(ask.GetText(), model_, error);
  if (!error.empty()) {
    ShowMessageBox(kNewItemErrorTitle, error, 0);
    return;
  }
  list_.AddItem(name);
}

void DialogMetadata::OnBnClickedRemoveItem() { list_.RemoveSelectedItem(); }

}  // namespace vtl::gui::settings
