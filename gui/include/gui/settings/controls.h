// The state of the settings page's controls without the controls: what a list holds and shows,
// whether a box is checked, what an edit reads, what is enabled. The page's rules work on this
// state, so they run (and are tested) without a window; the dialog binds its controls to it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vtl::gui::settings {

// A drop-down list: its items, the selected position (-1: none) and, for an editable list, the
// text typed in its field.
struct ListState {
  std::vector<std::wstring> items;
  int selection = -1;
  std::wstring edit;
  bool editable = false;

  // The text the list shows: the selected item, else (editable) the typed text.
  std::wstring Text() const;
  int Count() const { return static_cast<int>(items.size()); }
  // Position of the item whose whole text equals `text`, ASCII letters in any case; -1.
  int FindExact(const std::wstring& text) const;
  // Selects that item; false (selection unchanged) when there is none.
  bool SelectExact(const std::wstring& text);
  void Select(int index);
  int Add(const std::wstring& text);
  void Delete(int index);
  void Clear();
};

// Any other control: check state, text, enabled and shown; the range and position of a spin or
// a slider.
struct ControlState {
  bool enabled = true;
  bool visible = true;
  int check = 0;
  std::wstring text;
  int low = 0, high = 0, position = 0;
};

// Every control of a page by id.
class ControlTable {
 public:
  ListState& list(int id) { return lists_[id]; }
  const ListState& list(int id) const;
  ControlState& control(int id) { return controls_[id]; }
  const ControlState& control(int id) const;
  bool checked(int id) const { return control(id).check == 1; }
  void Enable(int id, bool on);
  bool IsEnabled(int id) const;
  bool IsList(int id) const { return lists_.count(id) != 0; }

 private:
  std::map<int, ListState> lists_;
  std::map<int, ControlState> controls_;
};

}  // namespace vtl::gui::settings
