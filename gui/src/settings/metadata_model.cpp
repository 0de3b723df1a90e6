/*
 * Keeps metadata rows in a map under their upper-cased keys, together with the list's selection
 * and its first shown row. Free functions insert, find and convert rows; the list model builds on
 * them and gives the rows it takes over control ids, by which a command from a field is traced
 * back to its row. A position is a place in the map's order, so adding or removing a row shifts
 * those after it. Scrolling and selecting pull each other along to keep the selection among the
 * shown rows.
 */
#include "gui/settings/metadata_model.h"

#include <algorithm>

#include "profile/system.h"

namespace vtl::gui::settings {

// Folds only a to z, so "Title" and "TITLE" share one entry while accented letters stay distinct.
// Insertion and lookup must both use it, or a stored row would not be found again.
std::wstring MetadataMapKey(const std::wstring& key) {
  std::wstring upper = key;
  for (wchar_t& c : upper)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return upper;
}

// An existing row wins: emplace leaves it as it is and the result is false. The row keeps the key
// as typed for display, and id 0 marks it as not yet given one by a list model.
bool InsertMetadataRow(MetadataRowMap& map, const std::wstring& key, const std::wstring& value) {
  return map.emplace(MetadataMapKey(key), MetadataRow(key, value, 0)).second;
}

void EnsureMetadataRow(MetadataRowMap& map, const std::wstring& key) { InsertMetadataRow(map, key, L""); }

MetadataRowMap::iterator FindMetadataRow(MetadataRowMap& map, const std::wstring& key) {
  return map.find(MetadataMapKey(key));
}

MetadataRowMap::iterator MetadataRowAt(MetadataRowMap& map, int index) {
  if (index < 0 || index >= static_cast<int>(map.size())) return map.end();
  return std::next(map.begin(), index);
}

// Compares the row's own spelling exactly, unlike FindMetadataRow. AddItem can rely on it because
// it looks for the very spelling it has just inserted.
int IndexOfMetadataKey(const MetadataRowMap& map, const std::wstring& key) {
  int i = 0;
  for (const auto& [upper, row] : map) {
    if (row.key == key) return i;
    ++i;
  }
  return -1;
}

int IndexOfMetadataControl(const MetadataRowMap& map, int control_id) {
  int i = 0;
  for (const auto& [upper, row] : map) {
    if (row.control_id == control_id) return i;
    ++i;
  }
  return -1;
}

std::vector<std::pair<std::wstring, std::wstring>> MetadataItems(const MetadataRowMap& map) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  for (const auto& [upper, row] : map) out.emplace_back(row.key, row.value);
  return out;
}

MetadataRowMap MetadataMapFrom(const std::vector<std::pair<std::wstring, std::wstring>>& items) {
  MetadataRowMap map;
  for (const auto& [key, value] : items) InsertMetadataRow(map, key, value);
  return map;
}

void MetadataListModel::SetItems(const MetadataRowMap& items) {
  // The old rows and their windows go; the new ones get fresh ids.
  items_.clear();
  items_ = items;
  first_ = 0;
  for (auto& [upper, row] : items_) row.control_id = next_id_++;
  ScrollTo(first_);
}

bool MetadataListModel::HasItem(const std::wstring& key) const { return items_.count(MetadataMapKey(key)) != 0; }

void MetadataListModel::AddItem(const std::wstring& key) {
  if (!InsertMetadataRow(items_, key, L"")) return;
  FindMetadataRow(items_, key)->second.control_id = next_id_++;
  ScrollTo(first_);
  SelectItem(IndexOfMetadataKey(items_, key));
}

// The selection keeps its position, so the row after the removed one takes it over. With three
// rows and the last selected, position 2 no longer exists and the selection drops to 1.
void MetadataListModel::RemoveSelectedItem() {
  auto it = MetadataRowAt(items_, selection_);
  if (it == items_.end()) return;
  items_.erase(it);
  ScrollTo(first_);
  if (selection_ >= count()) {
    if (count() == 0) return;
    selection_ = count() - 1;
  }
  SelectItem(selection_);
}

void MetadataListModel::SelectItem(int index) {
  selection_ = std::clamp(index, 0, std::max(0, count() - 1));
  // A row far below the shown ones is brought into view, as focusing its field would.
  if (selection_ < first_)
    ScrollTo(selection_);
  else if (selection_ >= first_ + visible_)
    ScrollTo(selection_ - visible_ + 1);
}

// With 10 rows and 4 visible, first_ can reach 6 at most, and a list that fits stays at 0. A
// selection left outside the window moves to its nearest edge.
void MetadataListModel::ScrollTo(int first) {
  first_ = std::clamp(first, 0, std::max(0, count() - visible_));
  if (selection_ < first_)
    selection_ = first_;
  else if (selection_ >= first_ + visible_)
    selection_ = first_ + visible_ - 1;
}

bool MetadataListModel::OnRowCommand(int control_id) {
  if (control_id < kFirstControlId) return false;
  const int index = IndexOfMetadataControl(items_, control_id);
  if (index < 0) return false;
  selection_ = index;
  if (selection_ < first_)
    ScrollTo(selection_);
  else if (selection_ >= first_ + visible_)
    ScrollTo(selection_ - visible_ + 1);
  return true;
}

// A page step keeps one row in common: from first row 0 with 4 visible, page down goes to 3.
// Results outside the list are left to ScrollTo to clamp.
void MetadataListModel::OnVScroll(Scroll request, int thumb_position) {
  int first = first_;
  switch (request) {
    case kLineUp: first = first_ - 1; break;
    case kLineDown: first = first_ + 1; break;
    case kPageUp: first = first_ + 1 - visible_; break;
    case kPageDown: first = first_ - 1 + visible_; break;
    case kThumb: first = thumb_position; break;
    case kTop: first = 0; break;
    case kBottom: first = count() - visible_; break;
  }
  if (first != first_) ScrollTo(first);
}

// Returns the trimmed name even when it is refused; the caller has to look at error, which is
// empty only for an acceptable name. The existence test ignores ASCII case through HasItem.
std::wstring CheckNewMetadataName(const std::wstring& typed, const MetadataListModel& list, std::wstring& error) {
  const auto space = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); };
  size_t b = 0, e = typed.size();
  while (b < e && space(typed[b])) ++b;
  while (e > b && space(typed[e - 1])) --e;
  const std::wstring name = typed.substr(b, e - b);
  error.clear();
  if (name.empty())
    error = kNewItemBlank;
  else if (is_reserved_metadata_key(name))
    error = kNewItemReserved;
  else if (list.HasItem(name))
    error = kNewItemExists;
  return name;
}

}  // namespace vtl::gui::settings
