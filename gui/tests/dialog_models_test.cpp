// The small settings dialogs' data and the metadata editor's model.
#include <gtest/gtest.h>

#include "gui/settings/dialog_models.h"
#include "gui/settings/metadata_model.h"
#include "profile/values.h"
#include "profile/windowed_profile.h"

namespace vtl::gui::settings {
namespace {

TEST(DialogModels, OpenOkAndCancel) {
  ListDialogModel h264 = AdvancedH264Model();
  h264.Open();
  EXPECT_EQ(h264.Find(kH264ProfileList)->selection, 0);
  EXPECT_EQ(h264.Find(kH264LevelList)->selection, 8);
  EXPECT_EQ(h264.Find(kH264LevelList)->items[8], L"3.0");

  // Cancel after changes keeps what was set before the dialog ran.
  h264.set_member(kH264LevelList, 9);
  h264.Open();
  h264.Select(kH264LevelList, 3);
  h264.Select(kH264ProfileList, 1);
  h264.EndCancel();
  EXPECT_EQ(h264.member(kH264LevelList), 9);
  EXPECT_EQ(h264.member(kH264ProfileList), 0);

  h264.Open();
  h264.Select(kH264LevelList, 15);
  h264.EndOk();
  EXPECT_EQ(h264.member(kH264LevelList), 15);
  EXPECT_EQ(h264.member(kH264ProfileList), 0);

  // A stored position outside the list shows no choice, and OK without a choice keeps it
  // rather than storing "none".
  ListDialogModel vp6 = AdvancedVp6Model();
  vp6.set_member(kVp6CpuList, 9);
  vp6.Open();
  EXPECT_EQ(vp6.Find(kVp6CpuList)->selection, -1);
  vp6.Select(kVp6QualityList, 77);
  vp6.EndOk();
  EXPECT_EQ(vp6.member(kVp6CpuList), 9);
  EXPECT_EQ(vp6.member(kVp6QualityList), 0);
}

// A position means the same choice in the dialog, the profile file and the console program.
TEST(DialogModels, ListsAreTheOptionTablesNames) {
  const ListDialogModel vp6 = AdvancedVp6Model();
  for (const ListDialogModel::List& l : vp6.lists()) {
    SCOPED_TRACE(l.id);
    for (size_t i = 0; i < l.items.size(); ++i) {
      Vp6AdvancedOptions o;
      bool known = false;
      switch (l.id) {
        case kVp6KeyframeList: known = o.SetKeyframeByName(l.items[i]) && o.keyframe() == int(i); break;
        case kVp6QualityList: known = o.SetQualityByName(l.items[i]) && o.quality() == int(i); break;
        case kVp6NoiseList: known = o.SetNoiseReductionByName(l.items[i]) && o.noise_reduction() == int(i); break;
        case kVp6WindowList: known = o.SetDatarateWindowByName(l.items[i]) && o.datarate_window() == int(i); break;
        case kVp6CpuList: known = o.SetCpuUsageByName(l.items[i]) && o.cpu_usage() == int(i); break;
      }
      EXPECT_TRUE(known) << i;
    }
  }
  const ListDialogModel h264 = AdvancedH264Model();
  for (const std::wstring& name : h264.Find(kH264LevelList)->items) {
    H264Settings s;
    EXPECT_TRUE(s.SetLevelByName(name));
  }
  for (const std::wstring& name : h264.Find(kH264ProfileList)->items) {
    H264Settings s;
    EXPECT_TRUE(s.SetProfileByName(name));
  }
  const ListDialogModel tc = TimecodeModel();
  for (const std::wstring& name : tc.Find(kTimecodeRowList)->items) EXPECT_TRUE(TimecodePosition().SetRowByName(name));
  for (const std::wstring& name : tc.Find(kTimecodeColumnList)->items) {
    EXPECT_TRUE(TimecodePosition().SetColumnByName(name));
  }
  // The buffer sizes are 1 to 5 seconds at position size - 1.
  const ListDialogModel aa = AutoAdjustModel();
  for (int size = 1; size <= 5; ++size) {
    EXPECT_EQ(PositionOfNumber(aa, kAutoAdjustBufferList, size), size - 1);
    EXPECT_EQ(NumberAtPosition(aa, kAutoAdjustBufferList, size - 1, 0), size);
  }
}

TEST(DialogModels, TimecodeNumbersAndSituation) {
  ListDialogModel tc = TimecodeModel();
  const int line = PositionOfNumber(tc, kTimecodeLineList, 16);
  EXPECT_EQ(NumberAtPosition(tc, kTimecodeLineList, line, -1), 16);
  EXPECT_EQ(PositionOfNumber(tc, kTimecodeRateList, 15), 0);
  EXPECT_EQ(NumberAtPosition(tc, kTimecodeRateList, PositionOfNumber(tc, kTimecodeRateList, 25), -1), 25);
  EXPECT_EQ(PositionOfNumber(tc, kTimecodeLineList, 999), 0);  // not listed: the first line
  EXPECT_EQ(NumberAtPosition(tc, kTimecodeLineList, 99, 16), 16);

  // Without a controller every list is enabled.
  for (const auto& l : tc.lists()) EXPECT_TRUE(l.enabled);
  struct Case {
    TimecodeSituation s;
    bool line, row;
  };
  for (const Case& c : {Case{{true, true, false}, true, true}, Case{{false, true, false}, true, false},
                        Case{{true, false, false}, true, false}, Case{{true, true, true}, false, true}}) {
    ApplyTimecodeSituation(tc, c.s);
    EXPECT_EQ(tc.Find(kTimecodeLineList)->enabled, c.line);
    EXPECT_EQ(tc.Find(kTimecodeRowList)->enabled, c.row);
    EXPECT_EQ(tc.Find(kTimecodeColumnList)->enabled, c.row);
  }
  // A DV source's disabled line list keeps its stored position.
  tc.set_member(kTimecodeLineList, 4);
  tc.Open();
  tc.EndOk();
  EXPECT_EQ(tc.member(kTimecodeLineList), 4);
}

TEST(MetadataModel, NewNamesAreCheckedTrimmedAndWithoutCase) {
  MetadataListModel list;
  MetadataRowMap items;
  InsertMetadataRow(items, L"title", L"t");
  InsertMetadataRow(items, L"\u00e9t\u00e9", L"");
  list.SetItems(items);
  struct Case {
    const wchar_t* typed;
    const wchar_t* error;  // null: may be added
    const wchar_t* name;
  };
  for (const Case& c : {Case{L"Title", kNewItemExists, L"Title"}, Case{L"  duration ", kNewItemReserved, L"duration"},
                        Case{L"   ", kNewItemBlank, L""}, Case{L"VideoCodecId", kNewItemReserved, L"VideoCodecId"},
                        Case{L"\u00c9T\u00c9", nullptr, L"\u00c9T\u00c9"}, Case{L" Venue\t", nullptr, L"Venue"}}) {
    std::wstring error;
    EXPECT_EQ(CheckNewMetadataName(c.typed, list, error), c.name);
    EXPECT_EQ(error, c.error ? c.error : L"");
  }
  EXPECT_FALSE(InsertMetadataRow(items, L"TITLE", L"x"));
  EXPECT_EQ(FindMetadataRow(items, L"TiTle")->second.value, L"t");
}

TEST(MetadataModel, AddingRemovingAndScrolling) {
  MetadataListModel list;
  list.SetVisibleRows(5);
  MetadataRowMap items;
  for (const wchar_t* k : {L"a", L"b", L"c", L"d", L"e", L"f", L"g"}) EnsureMetadataRow(items, k);
  list.SetItems(items);
  EXPECT_EQ(list.first_row(), 0);
  EXPECT_EQ(list.selection(), 0);
  // Rows keep their control ids, from 900 up, never reused.
  EXPECT_EQ(MetadataRowAt(list.items(), 0)->second.control_id, 900);

  list.OnVScroll(MetadataListModel::kLineUp);
  EXPECT_EQ(list.first_row(), 0);
  list.OnVScroll(MetadataListModel::kBottom);
  EXPECT_EQ(list.first_row(), 2);
  EXPECT_EQ(list.selection(), 2);  // kept on screen
  list.OnVScroll(MetadataListModel::kTop);
  list.OnVScroll(MetadataListModel::kLineDown);
  list.OnVScroll(MetadataListModel::kPageUp);
  EXPECT_EQ(list.first_row(), 0);

  // A new row below the shown ones: selected and scrolled into view.
  list.AddItem(L"zz");
  EXPECT_EQ(list.count(), 8);
  EXPECT_EQ(list.selection(), 7);
  EXPECT_EQ(list.first_row(), 3);
  EXPECT_EQ(FindMetadataRow(list.items(), L"zz")->second.control_id, 907);
  // A value field that gets the focus selects its row.
  EXPECT_TRUE(list.OnRowCommand(900));
  EXPECT_EQ(list.selection(), 0);
  EXPECT_EQ(list.first_row(), 0);
  EXPECT_FALSE(list.OnRowCommand(5));

  // Removing the last row selects the new last one; the only row leaves nothing.
  list.SelectItem(7);
  list.RemoveSelectedItem();
  EXPECT_EQ(list.count(), 7);
  EXPECT_EQ(list.selection(), 6);
  MetadataListModel one;
  MetadataRowMap single;
  EnsureMetadataRow(single, L"x");
  one.SetItems(single);
  one.RemoveSelectedItem();
  EXPECT_EQ(one.count(), 0);
  one.RemoveSelectedItem();  // nothing to remove
  EXPECT_EQ(one.count(), 0);
  one.AddItem(L"y");
  EXPECT_EQ(FindMetadataRow(one.items(), L"y")->second.control_id, 901);
}

}  // namespace
}  // namespace vtl::gui::settings
