// The stream-metadata editor's model: the items ordered by their upper-cased names, the
// scrolling list's selection and first row, and the checks of a new item's name. The editor's
// windows (a label and a value field per row) bind to it; the value field's control id names
// its row.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vtl::gui::settings {

// A row's two windows (its label and its value field) as the editor makes them.
class MetadataRowControls {
 public:
  virtual ~MetadataRowControls() = default;
  virtual void SetText(const std::wstring& text) = 0;
  virtual std::wstring Text() = 0;
  // The top of both windows in dialog units; shown or hidden.
  virtual void MoveTo(int y, bool shown) = 0;
  virtual void Focus() = 0;
  virtual void Enable(bool on) = 0;
};

// The window a row's controls are made in.
class MetadataRowParent {
 public:
  virtual std::unique_ptr<MetadataRowControls> CreateRowControls(const std::wstring& key, const std::wstring& value,
                                                                 int control_id) = 0;

 protected:
  ~MetadataRowParent() = default;
};

// One item. A copy takes the key, the value and the id, never the windows (those belong to the
// row shown); a row's windows go with it.
struct MetadataRow {
  std::wstring key;  // as entered, case kept
  std::wstring value;
  int control_id = 0;  // the value field's id; 0 before the row has its field
  std::unique_ptr<MetadataRowControls> controls;

  MetadataRow() = default;
  MetadataRow(std::wstring k, std::wstring v, int id) : key(std::move(k)), value(std::move(v)), control_id(id) {}
  MetadataRow(const MetadataRow& o) : key(o.key), value(o.value), control_id(o.control_id) {}
  MetadataRow(MetadataRow&&) = default;
  MetadataRow& operator=(const MetadataRow& o) {
    key = o.key;
    control_id = o.control_id;
    SetValue(o.value);
    return *this;
  }
  MetadataRow& operator=(MetadataRow&&) = default;
  ~MetadataRow() = default;

  const std::wstring& GetKey() const { return key; }
  const std::wstring& GetValue() const { return value; }
  // The value, shown in the field when there is one.
  void SetValue(const std::wstring& v) {
    value = v;
    if (controls) controls->SetText(v);
  }
  // The value from the field's text.
  void ReadValue() {
    if (controls) value = controls->Text();
  }
  void CreateControls(MetadataRowParent& parent, int id) {
    control_id = id;
    controls = parent.CreateRowControls(key, value, id);
  }
  void MoveTo(int y, bool shown = true) {
    if (controls) controls->MoveTo(y, shown);
  }
  void Focus() {
    if (controls) controls->Focus();
  }
  void Enable(bool on) {
    if (controls) controls->Enable(on);
  }
};

// Keyed by the name with ASCII letters upper-cased, so names differing only in such letters are
// one item; ordered by that form code unit by code unit.
using MetadataRowMap = std::map<std::wstring, MetadataRow>;

std::wstring MetadataMapKey(const std::wstring& key);
// False when an item of the same upper-cased name exists.
bool InsertMetadataRow(MetadataRowMap& map, const std::wstring& key, const std::wstring& value);
void EnsureMetadataRow(MetadataRowMap& map, const std::wstring& key);
MetadataRowMap::iterator FindMetadataRow(MetadataRowMap& map, const std::wstring& key);
MetadataRowMap::iterator MetadataRowAt(MetadataRowMap& map, int index);
// The first row whose key equals `key` exactly (case kept); -1.
int IndexOfMetadataKey(const MetadataRowMap& map, const std::wstring& key);
int IndexOfMetadataControl(const MetadataRowMap& map, int control_id);
// The items in map order, and a map from (key, value) pairs (later duplicates refused).
std::vector<std::pair<std::wstring, std::wstring>> MetadataItems(const MetadataRowMap& map);
MetadataRowMap MetadataMapFrom(const std::vector<std::pair<std::wstring, std::wstring>>& items);

inline constexpr wchar_t kNewItemErrorTitle[] = L"New Metadata Item Error.";
inline constexpr wchar_t kNewItemBlank[] = L"The new metadata item name is blank. ";
inline constexpr wchar_t kNewItemReserved[] =
    L"The new metadata item name is a standard name. Cannot add custom metadata items with that name.";
inline constexpr wchar_t kNewItemExists[] = L"The new metadata item name matches an existing metadata item. ";

// The scrolling list of rows.
class MetadataListModel {
 public:
  static constexpr int kFirstControlId = 900;

  // The rows shown at once (from the window's height).
  void SetVisibleRows(int rows) { visible_ = rows > 0 ? rows : 1; }
  void SetItems(const MetadataRowMap& items);
  const MetadataRowMap& items() const { return items_; }
  MetadataRowMap& items() { return items_; }
  bool HasItem(const std::wstring& key) const;
  void AddItem(const std::wstring& key);
  void RemoveSelectedItem();
  void SelectItem(int index);
  void ScrollTo(int first);
  // A row's value field reported something: its row becomes the selection, scrolled into view.
  // False for an id that names no row.
  bool OnRowCommand(int control_id);
  // The scroll bar's requests.
  enum Scroll { kLineUp, kLineDown, kPageUp, kPageDown, kThumb, kTop, kBottom };
  void OnVScroll(Scroll request, int thumb_position = 0);

  int selection() const { return selection_; }
  int first_row() const { return first_; }
  int visible_rows() const { return visible_; }
  int count() const { return static_cast<int>(items_.size()); }
  // The vertical place of a row in dialog units (rows above the first are above the window).
  int RowY(int index) const { return 2 + (index - first_) * 14; }

 private:
  MetadataRowMap items_;
  int selection_ = 0;
  int first_ = 0;
  int visible_ = 1;
  int next_id_ = kFirstControlId;
};

// The name a user typed for a new item: trimmed; empty text in `error` when it may be added,
// else the message's text (title kNewItemErrorTitle).
std::wstring CheckNewMetadataName(const std::wstring& typed, const MetadataListModel& list, std::wstring& error);

}  // namespace vtl::gui::settings
