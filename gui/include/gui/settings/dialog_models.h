// The data of the small settings dialogs (advanced VP6 options, H.264 profile and level,
// auto-adjust buffer, timecode): each is a form of drop-down lists whose only data are the
// selected positions. The lists hold the option tables' names in index order, so a position
// is the same choice for the dialog, the profile file and the console program. A dialog binds
// its list controls to a model, opens it with the controller's positions and ends it with OK
// (the selections become the positions) or Cancel (nothing changes).
#pragma once

#include <string>
#include <vector>

namespace vtl::gui::settings {

class ListDialogModel {
 public:
  struct List {
    int id;                           // the list control's id in the template
    std::vector<std::wstring> items;  // in index order
    int member;                       // the position kept between runs
    int selection = -1;               // while open
    bool enabled = true;
  };

  // The template's number and the caption static with its text.
  ListDialogModel(int template_id, int caption_id, std::wstring caption, std::vector<List> lists);

  int template_id() const { return template_id_; }
  int caption_id() const { return caption_id_; }
  const std::wstring& caption() const { return caption_; }
  std::vector<List>& lists() { return lists_; }
  const std::vector<List>& lists() const { return lists_; }
  List* Find(int id);
  const List* Find(int id) const;

  // Each list selects its member's position (none when the position is outside the list).
  void Open();
  // The user's choice in a list while open; a position outside the list selects nothing.
  void Select(int id, int index);
  // OK: every selection becomes its member; a list left without a selection keeps its member.
  void EndOk();
  // Cancel, Escape or closing: the members stay as they were.
  void EndCancel();

  int member(int id) const;
  void set_member(int id, int value);

 private:
  int template_id_, caption_id_;
  std::wstring caption_;
  std::vector<List> lists_;
};

// DialogAdvanced (VP6): key-frame frequency 1122, quality 1123, noise reduction 1124, data-rate
// window 1125, CPU usage 1126; all at position 0 when nobody sets them.
ListDialogModel AdvancedVp6Model();
// DialogAdvancedH264: profile 1175 at 0, level 1176 at 8.
ListDialogModel AdvancedH264Model();
// DialogAutoAdjust: the largest buffer 1224, sizes 1 to 5 seconds (position = size - 1).
ListDialogModel AutoAdjustModel();
// DialogTimecode: vertical line 1164, frame rate 1165, burn-in row 1166 and column 1167.
ListDialogModel TimecodeModel();

enum DialogControl : int {
  kVp6KeyframeList = 1122,
  kVp6QualityList = 1123,
  kVp6NoiseList = 1124,
  kVp6WindowList = 1125,
  kVp6CpuList = 1126,
  kH264ProfileList = 1175,
  kH264LevelList = 1176,
  kAutoAdjustBufferList = 1224,
  kTimecodeLineList = 1164,
  kTimecodeRateList = 1165,
  kTimecodeRowList = 1166,
  kTimecodeColumnList = 1167,
};

// The timecode dialog's lists that the controller's situation disables: the row and column
// when the timecode cannot be burnt in (or the page's burn-in box is clear), the line for a DV
// source, which carries its own timecode. Without a controller every list stays enabled.
struct TimecodeSituation {
  bool burn_supported = true;
  bool burn_checked = true;
  bool dv_source = false;
};
void ApplyTimecodeSituation(ListDialogModel& model, const TimecodeSituation& situation);

// Numbers the controller keeps, as positions in a list of decimal texts and back: a number not
// in the list is position 0; a position outside the list keeps `fallback`.
int PositionOfNumber(const ListDialogModel& model, int list_id, int number);
int NumberAtPosition(const ListDialogModel& model, int list_id, int position, int fallback);

}  // namespace vtl::gui::settings
