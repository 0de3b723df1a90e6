/*
 * Models the small settings dialogs as plain data: lists of texts, each with a stored choice
 * (member) and a choice on screen (selection). Open copies the member to the selection, Select
 * changes the selection alone, and EndOk copies it back, while EndCancel drops it. The functions
 * after the class build the individual dialogs with their starting choices and translate between
 * list positions and the numbers shown in the lists.
 */
#include "gui/settings/dialog_models.h"

#include "profile/options.h"
#include "profile/system.h"
#include "profile/windowed_profile.h"

namespace vtl::gui::settings {

namespace {

template <size_t N>
std::vector<std::wstring> Names(const std::array<const wchar_t*, N>& table) {
  return std::vector<std::wstring>(table.begin(), table.end());
}

bool Valid(const ListDialogModel::List& l, int index) { return index >= 0 && index < static_cast<int>(l.items.size()); }

}  // namespace

ListDialogModel::ListDialogModel(int template_id, int caption_id, std::wstring caption, std::vector<List> lists)
    : template_id_(template_id), caption_id_(caption_id), caption_(std::move(caption)), lists_(std::move(lists)) {}

ListDialogModel::List* ListDialogModel::Find(int id) {
  for (List& l : lists_)
    if (l.id == id) return &l;
  return nullptr;
}

const ListDialogModel::List* ListDialogModel::Find(int id) const {
  for (const List& l : lists_)
    if (l.id == id) return &l;
  return nullptr;
}

// A member outside its list opens with nothing selected, but keeps its value.
void ListDialogModel::Open() {
  for (List& l : lists_) l.selection = Valid(l, l.member) ? l.member : -1;
}

void ListDialogModel::Select(int id, int index) {
  if (List* l = Find(id)) l->selection = Valid(*l, index) ? index : -1;
}

// A list without a selection leaves its member alone, so a member that did not fit the list
// survives OK unchanged.
void ListDialogModel::EndOk() {
  for (List& l : lists_)
    if (l.selection >= 0) l.member = l.selection;
}

void ListDialogModel::EndCancel() {
  for (List& l : lists_) l.selection = -1;
}

int ListDialogModel::member(int id) const {
  const List* l = Find(id);
  return l ? l->member : -1;
}

// The value is stored unchecked; Open does the range test.
void ListDialogModel::set_member(int id, int value) {
  if (List* l = Find(id)) l->member = value;
}

ListDialogModel AdvancedVp6Model() {
  return ListDialogModel(132, 1143, L"Advanced Encoder Settings",
                         {{kVp6KeyframeList, Names(kKeyframeIntervalNames), 0},
                          {kVp6QualityList, Names(kQualityNames), 0},
                          {kVp6NoiseList, Names(kNoiseReductionNames), 0},
                          {kVp6WindowList, Names(kDatarateWindowNames), 0},
                          {kVp6CpuList, Names(kCpuUsageNames), 0}});
}

// The last value of each list is its starting member: position 0 for the profile, position 8 for
// the level.
ListDialogModel AdvancedH264Model() {
  return ListDialogModel(255, 1143, L"Advanced Encoder Settings",
                         {{kH264ProfileList, H264ProfileNames(), 0}, {kH264LevelList, H264LevelNames(), 8}});
}

ListDialogModel AutoAdjustModel() {
  return ListDialogModel(258, 1221, L"AutoAdjust Settings", {{kAutoAdjustBufferList, AutoAdjustBufferSizeNames(), 0}});
}

ListDialogModel TimecodeModel() {
  return ListDialogModel(251, 1163, L"Timecode Settings",
                         {{kTimecodeLineList, TimecodeLineNames(), 0},
                          {kTimecodeRateList, TimecodeFrameRateNames(), 0},
                          {kTimecodeRowList, Names(kTimecodeRowNames), 0},
                          {kTimecodeColumnList, Names(kTimecodeColumnNames), 0}});
}

// Row and column open only when burning is both supported and ticked. The line list depends on the
// source alone and is closed for DV.
void ApplyTimecodeSituation(ListDialogModel& model, const TimecodeSituation& situation) {
  const bool burn = situation.burn_supported && situation.burn_checked;
  if (auto* l = model.Find(kTimecodeRowList)) l->enabled = burn;
  if (auto* l = model.Find(kTimecodeColumnList)) l->enabled = burn;
  if (auto* l = model.Find(kTimecodeLineList)) l->enabled = !situation.dv_source;
}

// A number that is not in the list gives position 0, the same as the first entry.
int PositionOfNumber(const ListDialogModel& model, int list_id, int number) {
  const ListDialogModel::List* l = model.Find(list_id);
  if (!l) return 0;
  const int found = FindListText(l->items, std::to_wstring(number));
  return found >= 0 ? found : 0;
}

// The way back from PositionOfNumber: with the items "10", "20", "30", position 1 gives 20, while
// -1 or 3 gives the fallback.
int NumberAtPosition(const ListDialogModel& model, int list_id, int position, int fallback) {
  const ListDialogModel::List* l = model.Find(list_id);
  if (!l || !Valid(*l, position)) return fallback;
  return vtl::text_to_int(l->items[static_cast<size_t>(position)]).value;
}

}  // namespace vtl::gui::settings
