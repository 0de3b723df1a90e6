/*
 * Holds the state of the settings controls as plain data: list items, selection, edit text and
 * enabled flags, found by control id. Select, Delete and Clear keep the selection at a valid index
 * or -1, and Text checks the range again before reading.
 */
#include "gui/settings/controls.h"

#include "profile/values.h"

namespace vtl::gui::settings {

std::wstring ListState::Text() const {
  if (selection >= 0 && selection < Count()) return items[static_cast<size_t>(selection)];
  return editable ? edit : std::wstring();
}

int ListState::FindExact(const std::wstring& text) const {
  for (size_t i = 0; i < items.size(); ++i)
    if (equals_ignore_ascii_case(items[i], text)) return static_cast<int>(i);
  return -1;
}

bool ListState::SelectExact(const std::wstring& text) {
  const int i = FindExact(text);
  if (i < 0) return false;
  Select(i);
  return true;
}

void ListState::Select(int index) {
  selection = index >= 0 && index < Count() ? index : -1;
  // Deselecting leaves the edit text as it was, so Text then returns what the field last held.
  if (editable && selection >= 0) edit = items[static_cast<size_t>(selection)];
}

int ListState::Add(const std::wstring& text) {
  items.push_back(text);
  return Count() - 1;
}

void ListState::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  items.erase(items.begin() + index);
  // Later items move down by one: deleting item 1 while item 3 is selected leaves 2 selected.
  if (selection == index)
    selection = -1;
  else if (selection > index)
    --selection;
}

void ListState::Clear() {
  items.clear();
  selection = -1;
  edit.clear();
}

// An unknown id gives a shared empty list and adds no entry.
const ListState& ControlTable::list(int id) const {
  static const ListState kNone;
  auto it = lists_.find(id);
  return it == lists_.end() ? kNone : it->second;
}

const ControlState& ControlTable::control(int id) const {
  static const ControlState kNone;
  auto it = controls_.find(id);
  return it == controls_.end() ? kNone : it->second;
}

void ControlTable::Enable(int id, bool on) { controls_[id].enabled = on; }

bool ControlTable::IsEnabled(int id) const { return control(id).enabled; }

}  // namespace vtl::gui::settings
