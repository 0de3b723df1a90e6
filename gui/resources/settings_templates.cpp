// The settings page's templates and those of its dialogs: the page ("Encoding Options"), the
// metadata editor and its list, the advanced VP6 and H.264 dialogs, the auto-adjust and the
// timecode dialogs. Layouts are in dialog units. The window layer's templates carry no list
// items: each dialog fills its lists from its model, which holds the option tables' names in
// index order (the names the profile file uses).
#include <map>

#include "afx/afxwin.h"
#include "template_items.h"

namespace {

using vtl::gui::resources::kNoId;
using vtl::gui::resources::Label;

// A drop-down list: the closed field, 14 units high (the window layer opens the list below it,
// as tall as its items need). Every list draws its items in the look (owner-drawn with
// strings); a list one can type into has an editable field above them.
DialogItemTemplate List(UINT id, RECT r, bool editable = false) {
  r.bottom = r.top + 14;
  return DialogItem(
      L"ComboBox", id,
      (editable ? CBS_DROPDOWN : CBS_DROPDOWNLIST) | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP, r);
}
DialogItemTemplate Check(UINT id, RECT r, const wchar_t* text) {
  return DialogItem(L"Button", id, BS_OWNERDRAW | WS_TABSTOP, r, text);
}
DialogItemTemplate Field(UINT id, RECT r) {
  return DialogItem(L"Edit", id, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, r);
}
DialogItemTemplate Spin(UINT id, RECT r) {
  return DialogItem(L"msctls_updown32", id, UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, r);
}
DialogItemTemplate Push(UINT id, RECT r, const wchar_t* text) {
  return DialogItem(L"Button", id, BS_OWNERDRAW | WS_TABSTOP, r, text);
}

// The page: video on the left, audio in the middle, output (or the metadata editor, placed
// over the output fields at run time) on the right.
DialogTemplate SettingsPage() {
  DialogTemplate t;
  // A control dialog: the main window's Tab goes through the page's fields.
  t.style = WS_CHILD | WS_CLIPCHILDREN | DS_CONTROL;
  t.rect = RECT{0, 0, 660, 190};
  t.caption = L"Encoding Options";
  t.items = {
      Label(1074, {8, 6, 40, 16}, L"Preset"),
      List(1096, {44, 4, 200, 90}),
      // Video.
      Check(1009, {8, 24, 60, 34}, L"Video"),
      List(1000, {64, 22, 180, 100}),
      Push(1001, {184, 22, 198, 34}, L"..."),
      Label(1077, {8, 40, 60, 50}, L"Codec"),
      List(1172, {64, 38, 120, 80}),
      Push(1010, {124, 38, 138, 50}, L"..."),
      Label(1079, {8, 56, 60, 66}, L"Size"),
      List(1005, {64, 54, 120, 150}),
      Label(1081, {124, 56, 150, 66}, L"FPS"),
      List(1008, {150, 54, 198, 150}),
      Label(1085, {8, 72, 60, 82}, L"Kbps"),
      List(1047, {64, 70, 120, 160}, true),
      Check(1007, {124, 72, 198, 82}, L"Deinterlace"),
      Check(1113, {8, 88, 60, 98}, L"Crop"),
      Label(1115, {64, 88, 76, 98}, L"L"),
      Field(1031, {76, 86, 104, 98}),
      Spin(1030, {104, 86, 112, 98}),
      Label(kNoId, {116, 88, 128, 98}, L"T"),
      Field(1029, {128, 86, 156, 98}),
      Spin(1028, {156, 86, 164, 98}),
      Label(kNoId, {64, 104, 76, 114}, L"R"),
      Field(1027, {76, 102, 104, 114}),
      Spin(1026, {104, 102, 112, 114}),
      Label(kNoId, {116, 104, 128, 114}, L"B"),
      Field(1025, {128, 102, 156, 114}),
      Spin(1024, {156, 102, 164, 114}),
      Check(1114, {8, 120, 60, 130}, L"Resize"),
      Label(1116, {64, 120, 76, 130}, L"W"),
      Field(1108, {76, 118, 104, 130}),
      Spin(1036, {104, 118, 112, 130}),
      Label(1117, {116, 120, 128, 130}, L"H"),
      Field(1111, {128, 118, 156, 130}),
      Spin(1037, {156, 118, 164, 130}),
      Check(1112, {64, 134, 198, 144}, L"Keep aspect ratio"),
      Check(1222, {8, 150, 90, 160}, L"Auto adjust"),
      Push(1223, {94, 148, 108, 160}, L"..."),
      // Audio.
      Check(1012, {208, 24, 260, 34}, L"Audio"),
      List(1002, {264, 22, 380, 100}),
      Push(1003, {384, 22, 398, 34}, L"..."),
      Label(1086, {208, 40, 260, 50}, L"Format"),
      List(1013, {264, 38, 330, 100}),
      Label(1087, {208, 56, 260, 66}, L"Sample rate"),
      List(1014, {264, 54, 330, 130}),
      Label(1089, {208, 72, 260, 82}, L"Channels"),
      List(1015, {264, 70, 330, 120}),
      Label(1090, {208, 88, 260, 98}, L"Kbps"),
      List(1048, {264, 86, 330, 170}),
      Label(1091, {208, 104, 260, 114}, L"Volume"),
      DialogItem(L"msctls_trackbar32", 1004, TBS_HORZ | WS_TABSTOP, {264, 102, 380, 114}),
      Label(1092, {208, 124, 260, 134}, L"Total"),
      Label(1160, {264, 124, 380, 134}, L"0 kbps"),
      Check(1161, {208, 140, 270, 150}, L"Timecode"),
      Check(1162, {274, 140, 340, 150}, L"Burn in"),
      Push(1158, {344, 138, 358, 150}, L"..."),
      // Output.
      List(1017, {410, 4, 520, 60}),
      Check(1018, {410, 24, 520, 34}, L"Stream to server"),
      Label(1093, {410, 40, 470, 50}, L"Primary URL"),
      Field(1019, {474, 38, 650, 50}),
      Label(1094, {410, 56, 470, 66}, L"Backup URL"),
      Field(1020, {474, 54, 650, 66}),
      Label(1095, {410, 72, 470, 82}, L"Stream"),
      Field(1021, {474, 70, 590, 82}),
      DialogItem(L"Button", 1016, WS_TABSTOP, {594, 70, 650, 82}, L"Connect"),
      Check(1032, {410, 92, 520, 102}, L"Save to file"),
      Field(1033, {410, 106, 590, 118}),
      DialogItem(L"Button", 1034, WS_TABSTOP, {594, 106, 650, 118}, L"Browse..."),
  };
  return t;
}

// The metadata editor: the list of rows (its own child dialog, placed at (0, 6) by code) and
// the Add and Remove buttons.
DialogTemplate MetadataEditor() {
  DialogTemplate t;
  // Inside the page, and the rows inside it: Tab goes on into the value fields.
  t.style = WS_CHILD | WS_CLIPCHILDREN | DS_CONTROL;
  t.rect = RECT{0, 0, 240, 150};
  t.caption = L"Metadata";
  t.items = {
      Push(1144, {120, 134, 160, 148}, L"Add"),
      Push(1145, {164, 134, 236, 148}, L"Remove"),
  };
  return t;
}

// The rows' list: its labels and value fields are created by code, 14 dialog units apart.
DialogTemplate MetadataList() {
  DialogTemplate t;
  t.style = WS_CHILD | WS_CLIPCHILDREN | WS_VSCROLL | DS_CONTROL;
  t.rect = RECT{0, 0, 236, 126};
  t.caption = L"Metadata items";
  return t;
}

// A small captioned form of lists with OK and Cancel.
DialogTemplate ListForm(UINT caption_id, const wchar_t* caption,
                        std::initializer_list<std::pair<UINT, const wchar_t*>> lists) {
  DialogTemplate t;
  t.style = WS_POPUP;
  t.caption = caption;
  const int rows = static_cast<int>(lists.size());
  const int height = 24 + rows * 18 + 24;
  t.rect = RECT{0, 0, 240, height};
  // The caption ends above the two rules painted under it (25 and 26 pixels down).
  t.items.push_back(Label(caption_id, {8, 4, 232, 15}, caption));
  int y = 22;
  for (const auto& [id, label] : lists) {
    t.items.push_back(Label(kNoId, {8, y + 2, 90, y + 12}, label));
    t.items.push_back(List(id, {94, y, 232, height - 4}));
    y += 18;
  }
  t.items.push_back(
      DialogItem(L"Button", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, {120, height - 18, 170, height - 4}, L"OK"));
  t.items.push_back(DialogItem(L"Button", IDCANCEL, WS_TABSTOP, {178, height - 18, 228, height - 4}, L"Cancel"));
  return t;
}

// Tool tips: the string of a control's id.
const std::pair<UINT, const wchar_t*> kToolTips[] = {
    {1096, L"Ready-made settings; Custom keeps your own"},
    {1009, L"Encode video"},
    {1000, L"The camera to capture from"},
    {1001, L"The camera's own settings"},
    {1172, L"The video codec"},
    {1010, L"Advanced video codec settings"},
    {1005, L"The frame size the camera captures"},
    {1008, L"Frames per second"},
    {1047, L"Video bit rate in kbps; type any value"},
    {1007, L"Deinterlace the captured video"},
    {1113, L"Cut the edges of the picture"},
    {1031, L"Pixels cut on the left"},
    {1029, L"Pixels cut at the top"},
    {1027, L"Pixels cut on the right"},
    {1025, L"Pixels cut at the bottom"},
    {1114, L"Scale the picture"},
    {1108, L"Width after scaling"},
    {1111, L"Height after scaling"},
    {1112, L"Keep the picture's proportions"},
    {1222, L"Drop frames when the connection cannot keep up"},
    {1223, L"Auto adjust settings"},
    {1012, L"Encode audio"},
    {1002, L"The microphone or sound input"},
    {1003, L"The sound input's own settings"},
    {1013, L"The audio codec"},
    {1014, L"Samples per second"},
    {1015, L"Mono, stereo or parametric stereo"},
    {1048, L"Audio bit rate in kbps"},
    {1004, L"Input volume"},
    {1161, L"Carry the camera's timecode into the stream"},
    {1162, L"Show the timecode in the picture"},
    {1158, L"Timecode settings"},
    {1017, L"Show the output settings or the stream metadata"},
    {1018, L"Publish to the servers"},
    {1019, L"rtmp[t]://host[:port]/application"},
    {1020, L"A second server that gets the same stream"},
    {1021, L"The stream's name on the servers"},
    {1016, L"Connect to the servers now"},
    {1032, L"Record to a file"},
    {1033, L"The file to record to"},
    {1034, L"Choose the file"},
    {1144, L"Add a metadata item"},
    {1145, L"Remove the selected metadata item"},
    // The advanced, auto-adjust and timecode forms.
    {1122, L"How often a key frame is forced"},
    {1123, L"Picture quality against encoding speed"},
    {1124, L"Noise filtered out before encoding"},
    {1125, L"How long the bit rate may run above its target"},
    {1126, L"How much of the processor the encoder may use"},
    {1175, L"The H.264 profile"},
    {1176, L"The H.264 level"},
    {1224, L"The most seconds of stream the send queue may hold"},
    {1164, L"The picture line the timecode is read from"},
    {1165, L"The frame rate the timecode counts in"},
    {1166, L"Where the timecode stands in the picture, from top to bottom"},
    {1167, L"Where the timecode stands in the picture, from left to right"},
};

void AddTemplates(std::map<UINT, DialogTemplate>& dialogs) {
  dialogs[135] = SettingsPage();
  dialogs[138] = MetadataEditor();
  dialogs[139] = MetadataList();
  dialogs[132] = ListForm(1143, L"Advanced Encoder Settings",
                          {{1122, L"Key frame every"},
                           {1123, L"Quality"},
                           {1124, L"Noise reduction"},
                           {1125, L"Data rate window"},
                           {1126, L"CPU usage"}});
  dialogs[255] = ListForm(1143, L"Advanced Encoder Settings", {{1175, L"Profile"}, {1176, L"Level"}});
  dialogs[258] = ListForm(1221, L"AutoAdjust Settings", {{1224, L"Largest buffer (s)"}});
  dialogs[251] =
      ListForm(1163, L"Timecode Settings",
               {{1164, L"Vertical line"}, {1165, L"Frame rate"}, {1166, L"Burn-in row"}, {1167, L"Burn-in column"}});
}

}  // namespace

void AddSettingsTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings) {
  AddTemplates(dialogs);
  for (const auto& [id, text] : kToolTips) strings[id] = text;
}
