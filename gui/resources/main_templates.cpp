// The main window's pages and panels: the log page with its status tab, and the encoding and
// server statistics panels shown in that tab. Layouts are in dialog units.
#include <map>
#include <string>

#include "afx/afxwin.h"
#include "template_items.h"

namespace {

using vtl::gui::resources::kNoId;
using vtl::gui::resources::Label;

// The main window. Only the controls' sizes matter: the window places them at run time around
// the tab control (the indicator and the three preview boxes on its upper edge, the status and
// the Start and Stop buttons below it) and sizes the tab to its pages.
DialogTemplate MainWindow() {
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
  t.rect = RECT{0, 0, 440, 330};
  t.caption = L"Vantrel";
  t.items = {
      DialogItem(L"Static", 1105, SS_NOTIFY, {100, 186, 140, 196}),
      DialogItem(L"Button", 1039, BS_OWNERDRAW | WS_TABSTOP, {150, 186, 196, 196}, L"Input"),
      DialogItem(L"Button", 1040, BS_OWNERDRAW | WS_TABSTOP, {215, 186, 261, 196}, L"Output"),
      DialogItem(L"Button", 1041, BS_OWNERDRAW | WS_TABSTOP, {280, 186, 326, 196}, L"Audio"),
      DialogItem(L"SysTabControl32", 1118, WS_TABSTOP, {4, 196, 436, 296}),
      DialogItem(L"Button", 1101, BS_OWNERDRAW, {4, 300, 28, 318}),
      Label(1102, {34, 304, 230, 316}, L"Idle"),
      DialogItem(L"Button", 1042, BS_OWNERDRAW | WS_TABSTOP, {236, 300, 326, 318}, L"Start"),
      DialogItem(L"Button", 1043, BS_OWNERDRAW | WS_TABSTOP | WS_DISABLED, {330, 300, 420, 318}, L"Stop"),
  };
  return t;
}

// The log page: the log on the left, the log file's switch and folder and the status tab on the
// right (the page places the tab at its bottom right at run time).
DialogTemplate LogPage() {
  DialogTemplate t;
  // A control dialog: the main window's Tab goes through the page's controls.
  t.style = WS_CHILD | WS_CLIPCHILDREN | DS_CONTROL;
  t.rect = RECT{0, 0, 660, 190};
  t.caption = L"Encoding Log";
  t.items = {
      DialogItem(L"Edit", 1060, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, {6, 6, 406, 184}),
      DialogItem(L"Button", 1146, BS_OWNERDRAW | WS_TABSTOP, {414, 6, 540, 16}, L"Save encoding log file"),
      DialogItem(L"Button", 1147, BS_OWNERDRAW | WS_TABSTOP, {600, 4, 654, 17}, L"Browse..."),
      Label(1152, {414, 20, 654, 30}),
      DialogItem(L"SysTabControl32", 1177, WS_TABSTOP, {414, 36, 656, 180}),
  };
  return t;
}

// The encoding figures: a column per figure, the current second's rows and the session's. Each
// column is as wide as its widest text in the dialog font ("Frame Rate", "10000 kbps").
DialogTemplate EncodingPanel() {
  DialogTemplate t;
  t.style = WS_CHILD;
  t.rect = RECT{0, 0, 230, 108};
  t.items = {
      Label(kNoId, {46, 4, 90, 13}, L"Time", SS_RIGHT),    Label(kNoId, {92, 4, 140, 13}, L"Bit Rate", SS_RIGHT),
      Label(kNoId, {142, 4, 168, 13}, L"Drops", SS_RIGHT), Label(kNoId, {170, 4, 226, 13}, L"Frame Rate", SS_RIGHT),
      Label(kNoId, {4, 16, 96, 25}, L"Current"),           Label(kNoId, {4, 62, 96, 71}, L"Average"),
  };
  const wchar_t* rows[] = {L"Video", L"Audio", L"Total"};
  for (int set = 0; set < 2; ++set) {
    const int top = set == 0 ? 28 : 74;
    const UINT base = set == 0 ? 1187 : 1200;
    for (int row = 0; row < 3; ++row) {
      const int y = top + row * 10;
      t.items.push_back(Label(kNoId, {4, y, 44, y + 9}, rows[row]));
      t.items.push_back(Label(base + row, {46, y, 90, y + 9}, L"", SS_RIGHT));
      t.items.push_back(Label(base + 3 + row, {92, y, 140, y + 9}, L"", SS_RIGHT));
      t.items.push_back(Label(base + 6 + row, {142, y, 168, y + 9}, L"", SS_RIGHT));
    }
    t.items.push_back(Label(base + 9, {170, top, 226, top + 9}, L"", SS_RIGHT));
  }
  return t;
}

// The publishing connections' figures.
DialogTemplate ServerPanel() {
  DialogTemplate t;
  t.style = WS_CHILD;
  t.rect = RECT{0, 0, 230, 108};
  t.items = {
      Label(kNoId, {52, 4, 112, 13}, L"Bandwidth", SS_RIGHT),
      Label(kNoId, {114, 4, 170, 13}, L"Buffer", SS_RIGHT),
      Label(kNoId, {172, 4, 226, 13}, L"Frame Drops", SS_RIGHT),
      Label(kNoId, {4, 18, 50, 27}, L"Primary"),
      Label(1214, {52, 18, 112, 27}, L"", SS_RIGHT),
      Label(1215, {114, 18, 170, 27}, L"", SS_RIGHT),
      Label(1219, {172, 18, 226, 27}, L"", SS_RIGHT),
      Label(kNoId, {4, 30, 50, 39}, L"Backup"),
      Label(1216, {52, 30, 112, 39}, L"", SS_RIGHT),
      Label(1217, {114, 30, 170, 39}, L"", SS_RIGHT),
      Label(1220, {172, 30, 226, 39}, L"", SS_RIGHT),
  };
  return t;
}

// The preview panel: the main window sizes it to the room above the tab. Its panes, their
// captions and zoom lists, the two meter panes and the mute box are placed, and shown, by the
// panel's layout as the preview switches ask, so they start hidden. The zoom lists draw their
// own items from their strings.
DialogTemplate PreviewPanel() {
  DialogTemplate t;
  t.style = WS_CHILD | WS_CLIPCHILDREN;
  t.rect = RECT{0, 0, 400, 120};
  const DWORD zoom = CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP;
  t.items = {
      Label(1107, {4, 2, 60, 11}, L"Input"),
      DialogItem(L"ComboBox", 1119, zoom, {64, 1, 104, 80}),
      DialogItem(L"Static", 1054, SS_NOTIFY, {4, 14, 124, 100}),  // takes the crop drags
      Label(1109, {140, 2, 196, 11}, L"Output"),
      DialogItem(L"ComboBox", 1121, zoom, {200, 1, 240, 80}),
      Label(1056, {140, 14, 260, 100}),
      Label(1133, {270, 14, 276, 100}),
      Label(1134, {280, 14, 286, 100}),
      DialogItem(L"Button", 1149, BS_OWNERDRAW | WS_TABSTOP, {270, 104, 284, 114}),
  };
  for (DialogItemTemplate& item : t.items) item.style &= ~WS_VISIBLE;
  return t;
}

}  // namespace

void AddMainTemplates(std::map<UINT, DialogTemplate>& dialogs, std::map<UINT, std::wstring>& strings) {
  dialogs[130] = MainWindow();
  dialogs[136] = LogPage();
  dialogs[244] = PreviewPanel();
  dialogs[256] = EncodingPanel();
  dialogs[257] = ServerPanel();
  strings[1060] = L"The session's log";
  strings[1146] = L"Write the session log to a file";
  strings[1147] = L"Choose the folder for log files";
  strings[1152] = L"The folder log files are written in";
  strings[1177] = L"Encoding and server statistics";
  strings[1119] = L"Zoom of the input picture";
  strings[1121] = L"Zoom of the encoded picture";
  strings[1149] = L"Mute the sound input";
  strings[1039] = L"Show the video coming in";
  strings[1040] = L"Show the encoded video";
  strings[1041] = L"Show the audio levels";
  strings[1042] = L"Start encoding";
  strings[1043] = L"Stop encoding";
  // The statistics panels' figures.
  const wchar_t* times[] = {L"Video time", L"Audio time", L"Stream time"};
  const wchar_t* rates[] = {L"Video bit rate", L"Audio bit rate", L"Total bit rate"};
  const wchar_t* drops[] = {L"Video frames dropped", L"Audio frames dropped", L"Frames dropped"};
  for (int set = 0; set < 2; ++set) {
    const UINT base = set == 0 ? 1187 : 1200;
    const std::wstring when = set == 0 ? L" in the last second" : L" since the session started";
    const std::wstring average = set == 0 ? L"" : L"Average ";
    for (int row = 0; row < 3; ++row) {
      strings[base + row] = std::wstring(times[row]) + L" of the stream";
      strings[base + 3 + row] = average + rates[row] + when;
      strings[base + 6 + row] = drops[row] + when;
    }
    strings[base + 9] = average + L"Frames per second" + when;
  }
  strings[1214] = L"What the primary server receives";
  strings[1215] = L"Seconds of stream waiting to be sent to the primary server";
  strings[1219] = L"Frames dropped for the primary server";
  strings[1216] = L"What the backup server receives";
  strings[1217] = L"Seconds of stream waiting to be sent to the backup server";
  strings[1220] = L"Frames dropped for the backup server";
}
