/*
 * Ties the windows of the settings page to a SettingsModel, which holds the state and the rules. A
 * control's notification goes to a small handler that calls Run: Pull copies the windows into the
 * model's control table, a model method works on that table, and Push writes the result back and
 * tells the host. Two flags guard this path: initialised_ holds notifications off until
 * OnInitDialog has filled the model, and pushing_ discards those that Push itself sets off. The
 * host may also call in from outside a notification, to open a profile, show a connection state or
 * drop sample rates, and running_ tells such calls whether a handler is still going to write back.
 */
#include "gui/settings/settings_page.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gui/dialogs/message_box.h"
#include "gui/settings/controller_host.h"
#include "gui/settings/profile_files.h"
#include "gui/settings/property_pages.h"
#include "profile/values.h"
#include "profile/xml.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::gui::settings {

namespace {

// The page's controls by kind (template 135).
constexpr int kDarkLists[] = {kVideoDeviceList, kAudioDeviceList, kVideoSizeList,    kFrameRateList,   kAudioFormatList,
                              kSampleRateList,  kChannelsList,    kAudioBitRateList, kVideoBitRateList};
// The array an id stands in decides which wrapper the constructor makes for it, and for lists also
// the flag the wrapper gets. DoDataExchange, Pull, Push and WriteControlMap walk the resulting
// maps, so those loops pass over an id that is in none of these arrays.
constexpr int kLightLists[] = {kPresetList, kOutputViewList, kVideoCodecList};
constexpr int kChecks[] = {kVideoCheck, kAudioCheck,  kStreamCheck,   kFileCheck, kDeinterlaceCheck, kAutoAdjustCheck,
                           kCropCheck,  kResizeCheck, kTimecodeCheck, kBurnCheck, kKeepAspectCheck};
constexpr int kEdits[] = {kCropLeftEdit,     kCropTopEdit,   kCropRightEdit, kCropBottomEdit, kResizeWidthEdit,
                          kResizeHeightEdit, kServerUrlEdit, kBackupUrlEdit, kStreamNameEdit, kOutputFileEdit};
constexpr int kSpins[] = {kCropLeftSpin,   kCropTopSpin,     kCropRightSpin,
                          kCropBottomSpin, kResizeWidthSpin, kResizeHeightSpin};
constexpr int kBitmapButtons[] = {kVideoDeviceSettingsButton, kAudioDeviceSettingsButton, kVideoAdvancedButton,
                                  kTimecodeSettingsButton, kAutoAdjustSettingsButton};
// The labels have no wrapper objects: Push looks them up by id and sets only whether they are
// visible.
constexpr int kLabels[] = {kServerUrlLabel, kBackupUrlLabel, kStreamNameLabel};

// Acts only on a difference, because Push runs after each handled notification and would otherwise
// touch every window on every keystroke.
void ShowIf(CWnd& w, bool shown) {
  if ((w.IsWindowVisible() != FALSE) != shown) w.ShowWindow(shown ? SW_SHOW : SW_HIDE);
}

void EnableIf(CWnd& w, bool enabled) {
  if ((w.IsWindowEnabled() != FALSE) != enabled) w.EnableWindow(enabled);
}

std::wstring TextOf(const CWnd& w) {
  CString text;
  w.GetWindowText(text);
  return text.str();
}

// The comparison matters while the user types: setting the text of an edit moves its caret to the
// start and sends change notifications, so text that is already right must be left alone.
void SetTextIf(CWnd& w, const std::wstring& text) {
  if (TextOf(w) != text) w.SetWindowText(text.c_str());
}

}  // namespace

IMPLEMENT_DYNAMIC(CTabSettings, SettingsDialog)

BEGIN_MESSAGE_MAP(CTabSettings, SettingsDialog)
ON_WM_PAINT()
ON_WM_HSCROLL()
ON_WM_CLOSE()
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &CTabSettings::OnToolTipNeedText)
ON_BN_CLICKED(kVideoDeviceSettingsButton, &CTabSettings::OnBnClickedVideoDeviceSettings)
ON_BN_CLICKED(kAudioDeviceSettingsButton, &CTabSettings::OnBnClickedAudioDeviceSettings)
ON_CBN_SELCHANGE(kVideoDeviceList, &CTabSettings::OnCbnSelchangeVideoDevice)
ON_CBN_SELCHANGE(kVideoSizeList, &CTabSettings::OnCbnSelchangeVideoSize)
ON_CBN_SELCHANGE(kFrameRateList, &CTabSettings::OnCbnSelchangeFrameRate)
ON_CBN_SELCHANGE(kVideoBitRateList, &CTabSettings::OnCbnSelchangeVideoBitRate)
ON_CBN_SELCHANGE(kVideoCodecList, &CTabSettings::OnCbnSelchangeVideoCodec)
ON_CBN_DROPDOWN(kVideoDeviceList, &CTabSettings::OnCbnDropdownVideoDevice)
ON_CBN_DROPDOWN(kVideoSizeList, &CTabSettings::OnCbnDropdownVideoSize)
ON_CBN_EDITCHANGE(kVideoBitRateList, &CTabSettings::OnCbnEditchangeVideoBitRate)
ON_EN_CHANGE(kCropLeftEdit, &CTabSettings::OnEnChangeCropLeft)
ON_EN_CHANGE(kCropTopEdit, &CTabSettings::OnEnChangeCropTop)
ON_EN_CHANGE(kCropRightEdit, &CTabSettings::OnEnChangeCropRight)
ON_EN_CHANGE(kCropBottomEdit, &CTabSettings::OnEnChangeCropBottom)
ON_EN_KILLFOCUS(kCropLeftEdit, &CTabSettings::OnEnKillfocusCropLeft)
ON_EN_KILLFOCUS(kCropTopEdit, &CTabSettings::OnEnKillfocusCropTop)
ON_EN_KILLFOCUS(kCropRightEdit, &CTabSettings::OnEnKillfocusCropRight)
ON_EN_KILLFOCUS(kCropBottomEdit, &CTabSettings::OnEnKillfocusCropBottom)
ON_EN_CHANGE(kResizeWidthEdit, &CTabSettings::OnEnChangeResizeWidth)
ON_EN_CHANGE(kResizeHeightEdit, &CTabSettings::OnEnChangeResizeHeight)
ON_EN_UPDATE(kResizeWidthEdit, &CTabSettings::OnEnUpdateResizeWidth)
ON_EN_UPDATE(kResizeHeightEdit, &CTabSettings::OnEnUpdateResizeHeight)
ON_EN_KILLFOCUS(kResizeWidthEdit, &CTabSettings::OnEnKillfocusResizeWidth)
ON_EN_KILLFOCUS(kResizeHeightEdit, &CTabSettings::OnEnKillfocusResizeHeight)
ON_NOTIFY(UDN_DELTAPOS, kCropLeftSpin, &CTabSettings::OnDeltaposCropLeft)
ON_NOTIFY(UDN_DELTAPOS, kCropTopSpin, &CTabSettings::OnDeltaposCropTop)
ON_NOTIFY(UDN_DELTAPOS, kCropRightSpin, &CTabSettings::OnDeltaposCropRight)
ON_NOTIFY(UDN_DELTAPOS, kCropBottomSpin, &CTabSettings::OnDeltaposCropBottom)
ON_NOTIFY(UDN_DELTAPOS, kResizeWidthSpin, &CTabSettings::OnDeltaposResizeWidth)
ON_NOTIFY(UDN_DELTAPOS, kResizeHeightSpin, &CTabSettings::OnDeltaposResizeHeight)
ON_BN_CLICKED(kVideoCheck, &CTabSettings::OnBnClickedVideo)
ON_BN_CLICKED(kVideoAdvancedButton, &CTabSettings::OnBnClickedVideoAdvanced)
ON_BN_CLICKED(kCropCheck, &CTabSettings::OnBnClickedCrop)
ON_BN_CLICKED(kResizeCheck, &CTabSettings::OnBnClickedResize)
ON_BN_CLICKED(kKeepAspectCheck, &CTabSettings::OnBnClickedKeepAspect)
ON_BN_CLICKED(kDeinterlaceCheck, &CTabSettings::OnBnClickedDeinterlace)
ON_CBN_SELCHANGE(kAudioDeviceList, &CTabSettings::OnCbnSelchangeAudioDevice)
ON_CBN_SELCHANGE(kAudioFormatList, &CTabSettings::OnCbnSelchangeAudioFormat)
ON_CBN_SELCHANGE(kSampleRateList, &CTabSettings::OnCbnSelchangeAudioSampleRate)
ON_CBN_SELCHANGE(kChannelsList, &CTabSettings::OnCbnSelchangeAudioChannels)
ON_CBN_SELCHANGE(kAudioBitRateList, &CTabSettings::OnCbnSelchangeAudioBitRate)
ON_CBN_DROPDOWN(kAudioDeviceList, &CTabSettings::OnCbnDropdownAudioDevice)
ON_BN_CLICKED(kAudioCheck, &CTabSettings::OnBnClickedAudio)
ON_BN_CLICKED(kStreamCheck, &CTabSettings::OnBnClickedStreamToServer)
ON_BN_CLICKED(kFileCheck, &CTabSettings::OnBnClickedSaveToFile)
ON_BN_CLICKED(kBrowseButton, &CTabSettings::OnBnClickedBrowseOutputFile)
ON_BN_CLICKED(kConnectButton, &CTabSettings::OnBnClickedConnect)
ON_BN_CLICKED(kTimecodeCheck, &CTabSettings::OnBnClickedTimecode)
ON_BN_CLICKED(kBurnCheck, &CTabSettings::OnBnClickedTimecodeBurn)
ON_BN_CLICKED(kTimecodeSettingsButton, &CTabSettings::OnBnClickedTimecodeSettings)
ON_BN_CLICKED(kAutoAdjustCheck, &CTabSettings::OnBnClickedAutoAdjust)
ON_BN_CLICKED(kAutoAdjustSettingsButton, &CTabSettings::OnBnClickedAutoAdjustSettings)
ON_CBN_SELCHANGE(kPresetList, &CTabSettings::OnCbnSelchangePreset)
ON_CBN_SELCHANGE(kOutputViewList, &CTabSettings::OnCbnSelchangeOutputView)
ON_EN_CHANGE(kServerUrlEdit, &CTabSettings::OnEnChangeText)
ON_EN_CHANGE(kBackupUrlEdit, &CTabSettings::OnEnChangeText)
ON_EN_CHANGE(kStreamNameEdit, &CTabSettings::OnEnChangeText)
ON_EN_CHANGE(kOutputFileEdit, &CTabSettings::OnEnChangeText)
END_MESSAGE_MAP()

CTabSettings::CTabSettings(SettingsHost& host, CWnd* parent, std::function<void(SettingsModel&)> connect)
    : SettingsDialog(kTemplate, parent, DialogColours::Rule::kSettingsPage, look::kSurface),
      m_pApplication(&host),
      model_(host),
      connect_(std::move(connect)),
      m_dialogMetadata(model_.metadata(), this) {
  // The wrappers are made before any window exists; DoDataExchange attaches them later. The
  // metadata dialog in the initialiser list is built on model_.metadata(), so model_ has to be
  // declared ahead of m_dialogMetadata, since members are constructed in declaration order.
  for (int id : kDarkLists) lists_[id] = std::make_unique<CComboBoxRounded>(true);
  for (int id : kLightLists) lists_[id] = std::make_unique<CComboBoxRounded>(false);
  for (int id : kChecks) checks_[id] = std::make_unique<CheckBox>();
  for (int id : kEdits) edits_[id] = std::make_unique<CEditRounded>();
  for (int id : kSpins) spins_[id] = std::make_unique<CSpinControl>();
  for (int id : kBitmapButtons) bitmap_buttons_[id] = std::make_unique<BitmapButton>();
}

CTabSettings::~CTabSettings() = default;

// Attaches wrappers to the template's controls and transfers no values. Values travel through Pull
// and Push alone, so a DDX value line added here would make a second path beside the model's
// table.
void CTabSettings::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  for (auto& [id, w] : lists_) DDX_Control(dx, id, *w);
  for (auto& [id, w] : checks_) DDX_Control(dx, id, *w);
  for (auto& [id, w] : edits_) DDX_Control(dx, id, *w);
  for (auto& [id, w] : spins_) DDX_Control(dx, id, *w);
  for (auto& [id, w] : bitmap_buttons_) DDX_Control(dx, id, *w);
  DDX_Control(dx, kConnectButton, connect_button_);
  DDX_Control(dx, kBrowseButton, browse_button_);
  DDX_Control(dx, kVolumeSlider, volume_);
}

BOOL CTabSettings::OnInitDialog() {
  DialogLayoutScope layout;
  CDialog::OnInitDialog();
  EnableToolTips(TRUE);
  // An edit in the metadata list does not pass through Run. The rows belong to the model's
  // metadata, which the dialog was given at construction, so there is nothing to pull or push and
  // only the host and the control map need to hear of it.
  m_dialogMetadata.list().changed = [this] {
    m_pApplication->SettingsChanged(model_);
    WriteControlMap();
  };
  // The position is in dialog units, which MapDialogRect turns into pixels for the current font.
  // The width and height passed are ignored because of SWP_NOSIZE. The pane starts hidden, and
  // Push shows it once the model's m_bMetadataShown is set.
  if (m_dialogMetadata.Create(138, this)) {
    CRect at(409, 22, 409, 22);
    MapDialogRect(&at);
    m_dialogMetadata.SetWindowPos(nullptr, at.left, at.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    m_dialogMetadata.ShowWindow(SW_HIDE);
  }
  for (auto& [id, w] : bitmap_buttons_) w->SetBitmaps(206, 207, 208, 209);
  // Presets beside the program; without the file the list stays empty.
  std::ifstream file(vtl::path_from_wide(vtl::win::ProgramFolder() + L"presets.xml"), std::ios::binary);
  if (file) {
    // The XML stream reads through the file's own buffer, so file has to be declared first and
    // outlive presets.
    vtl::XmlIStream presets(file.rdbuf());
    model_.Initialise(&presets);
  } else {
    model_.Initialise(nullptr);
  }
  // The groups whose boxes start clear start disabled: the enabling rules leave a clear group
  // as it is.
  model_.EnableCropControls(false);
  model_.EnableResizeControls(false);
  model_.EnableTimecodeControls(false);
  model_.EnableAutoAdjustSettings(false);
  // From here on Run accepts notifications. The flag must follow Initialise, or a Pull set off by
  // an early notification would copy the still empty windows over the model. The Push below may
  // come after it, since pushing_ covers the notifications that Push causes.
  initialised_ = true;
  Push();
  return TRUE;
}

// ---------------------------------------------------------------- the binding

void CTabSettings::Pull() {
  // Takes in only what a user can change: selections, typed text, checks and the volume position.
  // Enabled and visible states, list items and ranges go the other way only, from the model to the
  // windows in Push.
  ControlTable& t = model_.controls();
  for (auto& [id, w] : lists_) {
    ListState& l = t.list(id);
    const int selection = w->GetCurSel();
    if (l.editable) {
      // A typed value that is no longer the selected item's text is the list's own text.
      const std::wstring typed = TextOf(*w);
      // Say the items are "500" and "800" and the box still reports item 0. Typing "800" finds
      // item 1 and selects it; typing "650" finds nothing, so the selection becomes -1 and the
      // text lives in l.edit. The box's own selection is tried first, so that among items with
      // equal text the chosen one is kept. A hit from FindExact counts only if the item equals the
      // typed text character for character.
      const int exact = l.FindExact(typed);
      if (selection >= 0 && selection < l.Count() && l.items[static_cast<size_t>(selection)] == typed)
        l.selection = selection;
      else
        l.selection = exact >= 0 && l.items[static_cast<size_t>(exact)] == typed ? exact : -1;
      l.edit = typed;
    } else {
      // An index the model's items do not cover becomes -1, so model code can test for a negative
      // selection before it uses the index.
      l.selection = selection >= 0 && selection < l.Count() ? selection : -1;
    }
  }
  for (auto& [id, w] : checks_) t.control(id).check = w->GetCheck();
  for (auto& [id, w] : edits_) t.control(id).text = TextOf(*w);
  t.control(kVolumeSlider).position = volume_.GetPos();
}

// Makes the windows match the model, writing a value only where it differs. It does not read the
// user's input, so anything not yet pulled is overwritten; callers that need the windows' values
// must call Pull first, as Run does.
void CTabSettings::Push() {
  // Whatever the page shows now is what the next session runs on.
  m_pApplication->SettingsChanged(model_);
  // The host has been told by this point, so a change to the model reaches it even while the page
  // has no window.
  if (!GetSafeHwnd()) return;
  // Setting the text of an edit sends its change notification at once, in the middle of this
  // function. While the flag is set Run drops such calls; without it a handler would pull a
  // half-written page into the model. No path may leave between here and the reset below, or the
  // page would stop answering.
  pushing_ = true;
  const ControlTable& t = model_.controls();
  auto common = [&](int id, CWnd& w) {
    EnableIf(w, t.IsEnabled(id));
    ShowIf(w, t.control(id).visible);
  };
  for (auto& [id, w] : lists_) {
    const ListState& l = t.list(id);
    std::vector<std::wstring>& shown = shown_items_[id];
    // shown_items_ remembers what was last written, so a list is refilled only when its items
    // changed or the box's count disagrees. Items are added in the model's order, and the
    // selection index is shared by both sides, so the boxes must not sort their contents.
    // Refilling clears the selection, which is why it is set afterwards.
    if (shown != l.items || w->GetCount() != l.Count()) {
      w->ResetContent();
      for (const std::wstring& item : l.items) w->AddString(item.c_str());
      shown = l.items;
    }
    if (w->GetCurSel() != l.selection) w->SetCurSel(l.selection);
    // This has to follow SetCurSel, because setting the selection to -1 clears the text of an
    // editable box. With "650" typed and no such item, the box is first cleared and then given
    // "650" again from l.edit.
    if (l.editable && l.selection < 0) SetTextIf(*w, l.edit);
    common(id, *w);
  }
  for (auto& [id, w] : checks_) {
    if (w->GetCheck() != t.control(id).check) w->SetCheck(t.control(id).check);
    common(id, *w);
  }
  for (auto& [id, w] : edits_) {
    SetTextIf(*w, t.control(id).text);
    common(id, *w);
  }
  for (auto& [id, w] : spins_) {
    const ControlState& c = t.control(id);
    int low = 0, high = 0;
    w->GetRange32(low, high);
    if (low != c.low || high != c.high) w->SetRange32(c.low, c.high);
    common(id, *w);
  }
  for (auto& [id, w] : bitmap_buttons_) common(id, *w);
  // An empty text in the model means that no caption has been set, and the window keeps the one it
  // has. The total bit rate below is treated the same way.
  const std::wstring& caption = t.control(kConnectButton).text;
  if (!caption.empty()) SetTextIf(connect_button_, caption);
  common(kConnectButton, connect_button_);
  common(kBrowseButton, browse_button_);
  for (int id : kLabels)
    if (CWnd* label = GetDlgItem(id)) ShowIf(*label, t.control(id).visible);
  if (CWnd* total = GetDlgItem(kTotalBitRateText)) {
    if (!t.control(kTotalBitRateText).text.empty()) SetTextIf(*total, t.control(kTotalBitRateText).text);
  }
  // The range goes before the position, so that the position is set against the new limits and not
  // the old ones.
  if (volume_.GetRangeMax() != t.control(kVolumeSlider).high) volume_.SetRange(0, t.control(kVolumeSlider).high, TRUE);
  if (volume_.GetPos() != t.control(kVolumeSlider).position) volume_.SetPos(t.control(kVolumeSlider).position);
  EnableIf(volume_, t.IsEnabled(kVolumeSlider));
  if (m_dialogMetadata.GetSafeHwnd()) {
    ShowIf(m_dialogMetadata, model_.m_bMetadataShown);
    m_dialogMetadata.EnableItems(model_.metadata_enabled());
  }
  pushing_ = false;
  WriteControlMap();
}

// Every handler that changes the model goes through here. The handler is called before Run
// returns, so its lambda may capture locals by reference. running_ is a counter and not a flag
// because a handler can open a modal dialog, whose message loop may deliver another notification:
// the inner Run takes it from 1 to 2 and back to 1, and the outer handler still counts as running.
void CTabSettings::Run(const std::function<void()>& handler) {
  if (pushing_ || !initialised_) return;
  Pull();
  ++running_;
  handler();
  --running_;
  Push();
}

// For changes made to the model from outside a handler. Push does not refill the metadata rows, so
// they are refreshed separately.
void CTabSettings::Refresh() {
  m_dialogMetadata.Refresh();
  Push();
}

void CTabSettings::RemoveSampleRates(const std::vector<int>& rates) {
  model_.RemoveSampleRates(rates);
  // Inside a handler (a rebuild it asked for) its own write-back shows the list.
  if (running_ == 0) Push();
}

void CTabSettings::ShowConnectionState(bool session_running) {
  model_.ShowConnectionState(session_running);
  // Inside a handler its own write-back shows it. Otherwise only these controls are written:
  // the status comes every second during a session, whose settings must stay as they are.
  if (running_ > 0 || !GetSafeHwnd()) return;
  pushing_ = true;
  const ControlTable& t = model_.controls();
  SetTextIf(connect_button_, t.control(kConnectButton).text);
  // The lookup uses find because operator[] would add an empty pointer to the map for a missing
  // id, and the loops over the maps dereference each entry.
  if (auto check = checks_.find(kStreamCheck); check != checks_.end())
    EnableIf(*check->second, t.IsEnabled(kStreamCheck));
  for (int id : {kServerUrlEdit, kBackupUrlEdit})
    if (auto edit = edits_.find(id); edit != edits_.end()) EnableIf(*edit->second, t.IsEnabled(id));
  pushing_ = false;
  WriteControlMap();
}

void CTabSettings::ShowAudioDevicePages() {
  Run([&] { ShowDevicePropertyPages(false); });
}

// ---------------------------------------------------------------- the page's services

HRESULT CTabSettings::OpenProfile(const std::wstring& path, std::wstring& warnings,
                                  const std::wstring& default_log_folder) {
  // Typed values go into the model before the file is applied. Before OnInitDialog has finished
  // there is nothing to read from the windows, so the step is skipped. The page is refreshed even
  // when loading fails, so it shows what the model holds whatever hr says.
  if (initialised_) Pull();
  const HRESULT hr = OpenProfileFile(model_, path, warnings, default_log_folder);
  Refresh();
  return hr;
}

void CTabSettings::ApplyDefaults(bool on, const std::wstring& log_folder) {
  // Applied as a profile is, so that every list is filled for the devices there are.
  WindowedProfile defaults = model_.ProfileToSave();
  // The defaults are laid over the model's current settings, so a field that SetWindowedDefaults
  // leaves alone is applied again with the value it had.
  SetWindowedDefaults(defaults, on, log_folder);
  model_.ApplyProfile(defaults);
  Refresh();
}

void CTabSettings::StartUp() {
  // The rows are edited in a copy and take effect only with SetItems. This stays outside Run,
  // since metadata is not among the controls that Pull reads.
  MetadataRowMap items = m_dialogMetadata.GetItems();
  for (const wchar_t* key : {L"title", L"author", L"copyright", L"description", L"keywords", L"rating"})
    EnsureMetadataRow(items, key);
  m_dialogMetadata.SetItems(items);
  // Run does nothing until OnInitDialog has finished, so StartUp has to be called after the window
  // has been created; earlier, only the metadata rows would be set.
  Run([&] {
    model_.SwitchOffMissingDevices();
    // The video controls follow the capture graph's source, so the graph comes first.
    m_pApplication->RebuildCaptureGraph();
    model_.EnableControls(true);
  });
}

bool CTabSettings::SaveProfile(const std::wstring& path) {
  // Every notification has already brought the controls' state into the model, so the save
  // reads no window (the windows may be going when the main window closes).
  return SaveProfileFile(model_, path);
}

// This and the next two are called by the program and not by a control. They still use Run, so
// input present in the windows is pulled before the model changes, and a call made before the page
// is initialised has no effect.
void CTabSettings::EnableControls(bool enable) {
  Run([&] { model_.EnableControls(enable); });
}

void CTabSettings::ShowCropMargins(int left, int top, int right, int bottom) {
  Run([&] { model_.SetCropRectangle(left, top, right, bottom); });
}

void CTabSettings::ShowOutputFileInUse(const std::wstring& path) {
  Run([&] { model_.ShowOutputFileInUse(path); });
}

void CTabSettings::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  dc.FillSolidRect(&client, look::kPanel);
  const COLORREF panel = look::kSurface;
  // The left panel has a fixed width, from 2 to 608, and the right one takes what remains after a
  // gap of 6. In a client area 1000 wide the right panel runs from 614 to 997. At 600 it would end
  // at 597, left of its own start, and the test below leaves it out.
  const CRect left(2, kPagePanelsTop, 608, client.bottom - 3);
  const CRect right(left.right + 6, kPagePanelsTop, client.right - 3, client.bottom - 3);
  FilledShape(&dc, left, 0, panel, panel, 16);
  if (right.right > right.left) FilledShape(&dc, right, 0, panel, panel, 16);
  // Windows can move or appear without a Push, so a repaint also refreshes the map. When nothing
  // differs, WriteControlMap returns before it touches the file.
  WriteControlMap();
}

void CTabSettings::WriteControlMap() {
  // The map is written only when this variable holds a path. With "/tmp/s" the text goes to
  // "/tmp/s.page.new", which is then renamed to "/tmp/s.page". In ordinary use the function ends
  // here, which keeps the calls from Push and OnPaint cheap.
  const char* state = std::getenv("VTL_GUI_TEST_STATE");
  if (!state || !*state) return;
  CWnd* top = GetTopLevelParent();
  if (!top) return;
  CRect origin;
  top->GetWindowRect(&origin);
  std::ostringstream out;
  // One line per visible control: id, place in the top-level window, enabled, check, text.
  auto line = [&](CWnd* w) {
    if (!w->IsWindowVisible()) return;
    const int id = w->GetDlgCtrlID();
    // Controls without an id of their own, such as static text with the customary -1 (0xFFFF in 16
    // bits), could not be told apart by a reader and are left out.
    if (id <= 0 || id == 0xFFFF) return;
    CRect r;
    w->GetWindowRect(&r);
    // Stays at -1 for anything that is not a check box, so that the column is present on each
    // line.
    int check = -1;
    if (auto* box = dynamic_cast<CheckBox*>(w)) check = box->GetCheck();
    // The text comes last because it may contain spaces: a reader takes seven numbers and then the
    // rest of the line. A control whose left edge is at 150 on the screen, in a window starting at
    // 100, is written with 50.
    out << id << ' ' << r.left - origin.left << ' ' << r.top - origin.top << ' ' << r.Width() << ' ' << r.Height()
        << ' ' << (w->IsWindowEnabled() ? 1 : 0) << ' ' << check << ' ' << vtl::win::ToUtf8(TextOf(*w)) << '\n';
  };
  for (auto& [id, w] : lists_) {
    // line() leaves out a hidden list, but the "list" entry that follows is written all the same,
    // so contents can be read for lists that are not on view.
    line(w.get());
    // And the list's selection and items: "list id selection item|item|...".
    out << "list " << id << ' ' << w->GetCurSel() << ' ';
    for (int i = 0; i < w->GetCount(); ++i) {
      CString item;
      w->GetLBText(i, item);
      out << (i ? "|" : "") << vtl::win::ToUtf8(item.str());
    }
    out << '\n';
  }
  for (auto& [id, w] : checks_) line(w.get());
  for (auto& [id, w] : edits_) line(w.get());
  for (auto& [id, w] : spins_) line(w.get());
  for (auto& [id, w] : bitmap_buttons_) line(w.get());
  line(&connect_button_);
  line(&browse_button_);
  // The volume slider: "volume position thumb-left thumb-width" (thumb in the slider).
  if (volume_.GetSafeHwnd() && volume_.IsWindowVisible()) {
    line(&volume_);
    out << "volume " << volume_.GetPos() << ' ' << volume_.ThumbLeft() << ' ' << volume_.thumb().Width() << '\n';
  }
  if (CWnd* total = GetDlgItem(kTotalBitRateText)) line(total);
  if (m_dialogMetadata.GetSafeHwnd() && m_dialogMetadata.IsWindowVisible()) {
    for (int id : {1144, 1145})
      if (CWnd* w = m_dialogMetadata.GetDlgItem(id)) line(w);
    if (CWnd* bar = m_dialogMetadata.list().GetDlgItem(DialogMetadataList::kScrollBarId)) line(bar);
    for (const auto& [upper, row] : model_.metadata().items())
      if (CWnd* w = m_dialogMetadata.list().GetDlgItem(row.control_id)) line(w);
  }
  // Compared with the last text written, so repeated paints and pushes cause no file traffic.
  if (out.str() == control_map_) return;
  control_map_ = out.str();
  // Written whole under another name, then renamed, so a reader never sees half a map.
  const std::string path = std::string(state) + ".page";
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before the
    // rename makes it visible under its final name.
    std::ofstream file(path + ".new", std::ios::trunc);
    file << control_map_;
  }
  std::rename((path + ".new").c_str(), path.c_str());
}

// Horizontal scroll messages reach the page from whichever control sends them, so the sender's
// handle is compared with the slider's. The model gets the slider's current position and not the
// message's arguments.
void CTabSettings::OnHScroll(UINT, UINT, CScrollBar* bar) {
  if (bar && bar->GetSafeHwnd() == volume_.GetSafeHwnd()) Run([&] { model_.OnVolume(volume_.GetPos()); });
}

BOOL CTabSettings::OnToolTipNeedText(UINT, NMHDR* header, LRESULT*) {
  auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
  // With TTF_IDISHWND set, idFrom is a window handle and not a control id, and it has to be turned
  // into an id before the model can look it up. Returning FALSE leaves the notification to other
  // handlers.
  if (!info || !(info->uFlags & TTF_IDISHWND)) return FALSE;
  const int id = model_.ToolTipId(::GetDlgCtrlID(reinterpret_cast<HWND>(info->hdr.idFrom)));
  if (id == 0) return FALSE;
  // The text is given as a string resource number in the pointer's place; together with hinst it
  // makes the tooltip load the string itself, so no buffer has to be kept alive here.
  info->lpszText = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(id));
  info->hinst = AfxGetResourceHandle();
  return TRUE;
}

// ---------------------------------------------------------------- handlers

void CTabSettings::OnCbnSelchangeVideoDevice() {
  // Handlers that only name a model method pass no values along: Run has already pulled the new
  // selection or text into the control table, where the model reads it.
  Run([&] { model_.OnSelchangeVideoDevice(); });
}
// The drop-down notification arrives before the list opens, so items the model changes here are in
// the box by the time the user sees it.
void CTabSettings::OnCbnDropdownVideoDevice() {
  Run([&] { model_.OnDropdownVideoDevice(); });
}
void CTabSettings::OnCbnSelchangeVideoSize() {
  Run([&] { model_.OnSelchangeVideoSize(); });
}
void CTabSettings::OnCbnSelchangeFrameRate() {
  Run([&] { model_.OnSelchangeFrameRate(); });
}
void CTabSettings::OnCbnSelchangeVideoBitRate() {
  Run([&] { model_.OnSelchangeVideoBitRate(); });
}
void CTabSettings::OnCbnEditchangeVideoBitRate() {
  Run([&] { model_.OnEditchangeVideoBitRate(); });
}
void CTabSettings::OnCbnSelchangeVideoCodec() {
  Run([&] { model_.OnSelchangeVideoCodec(); });
}
void CTabSettings::OnBnClickedVideo() {
  Run([&] { model_.OnClickedVideo(); });
}

void CTabSettings::OnBnClickedVideoAdvanced() {
  Run([&] {
    // The dialog edits a separate ListDialogModel, which goes back into the settings on OK alone,
    // so cancelling needs no undo. The timecode and auto-adjust dialogs work the same way. While
    // the dialog is open running_ stays above zero, so a connection state arriving meanwhile
    // changes only the model, and the final Push shows it.
    ListDialogModel dialog = model_.AdvancedDialog();
    if (RunListForm(dialog, this) == IDOK) model_.EndAdvancedDialog(dialog);
  });
}

void CTabSettings::OnBnClickedVideoDeviceSettings() {
  Run([&] { ShowDevicePropertyPages(true); });
}

void CTabSettings::OnBnClickedAudioDeviceSettings() {
  Run([&] { ShowDevicePropertyPages(false); });
}

// Offers the capture driver's own format dialog in place of the list, for a source that has one.
// The checks and the question come before Run, so declining leaves the model and the graph as they
// were.
void CTabSettings::OnCbnDropdownVideoSize() {
  if (pushing_ || !initialised_ || model_.controls().list(kVideoSizeList).selection < 0) return;
  // When no device_filter has been set the source is null. The ComPtr holds the filter through the
  // question and the driver's dialog, even though the graph is stopped in between.
  ComPtr<IBaseFilter> source = device_filter ? device_filter(L"SOURCE") : ComPtr<IBaseFilter>();
  if (!HasFormatDialog(source.get())) return;
  // The look's box reads YES and NO; the platform chooses its owner.
  CVMSG ask(L"Select video size",
            L"This will take you to the Advanced Settings Property Page.\n\t      Click Yes to select video "
            L"size. \n\n\n\n\n Note: Frame rate selected in encoder's fps combo box will be\n           used "
            L"for encoding.",
            MB_OKCANCEL | MB_ICONINFORMATION);
  const INT_PTR answer = ask.DoModal();
  if (answer == -1) AfxMessageBox(L"Dialog box could not be created!");
  // Cancel and a message box that failed to open (-1) both end here, before the graph is stopped.
  if (answer != IDOK) return;
  Run([&] {
    m_pApplication->StopGraph();
    ComPtr<IAMVfwCaptureDialogs> dialogs;
    int width = 0, height = 0;
    if (FAILED(source->QueryInterface(IID_IAMVfwCaptureDialogs, dialogs.put_void())) || !dialogs ||
        FAILED(dialogs->ShowDialog(VfwCaptureDialog_Format, GetSafeHwnd())))
      m_pApplication->ReportError(-118);
    else if (m_pApplication->CaptureFormatSize(source.get(), width, height))
      model_.ShowDialogSize(width, height);
    // Runs whether or not the driver's dialog succeeded; after a failure it works on the size that
    // was already selected. The graph is then rebuilt only if it is still stopped.
    model_.OnSelchangeVideoSize();
    if (m_pApplication->GraphStopped()) m_pApplication->RebuildCaptureGraph();
  });
}

// Returns true only when the property sheet was opened. The driver-dialog branch returns false
// even after a successful dialog, so false does not mean failure. Callers wrap this in Run,
// because it reads the device names from the control table and the page has to be written back
// afterwards.
bool CTabSettings::ShowDevicePropertyPages(bool video) {
  const ControlTable& t = model_.controls();
  const std::wstring video_device = t.list(kVideoDeviceList).Text(), audio_device = t.list(kAudioDeviceList).Text();
  const std::wstring name = video ? std::wstring(L"SOURCE")
                                  : AudioSettingsFilterName(t.checked(kVideoCheck), video_device,
                                                            m_pApplication->IsDvSource(video_device), audio_device,
                                                            m_pApplication->IsDvSource(audio_device));
  ComPtr<IBaseFilter> filter = device_filter ? device_filter(name) : ComPtr<IBaseFilter>();
  if (!filter) {
    m_pApplication->ReportMessage(L"Device not connected",
                                  L"Please make sure that the selected device is properly connected.",
                                  MB_ICONINFORMATION);
    return false;
  }
  constexpr wchar_t kNoPagesTitle[] = L"Device Settings";
  constexpr wchar_t kNoPagesText[] = L"Selected device does not expose any property pages.";
  // The window layer makes the frames a device's own dialog is shown in.
  vtl::afx::RegisterDeviceSettingsClasses();
  ComPtr<IAMVfwCaptureDialogs> driver;
  if (SUCCEEDED(filter->QueryInterface(IID_IAMVfwCaptureDialogs, driver.put_void())) && driver) {
    // The driver's dialogs stand for its pages. Its source dialog opens only while the device
    // is not capturing: the graph stops around it and runs again on what the device delivers.
    if (driver->HasDialog(VfwCaptureDialog_Source) != S_OK) {
      // Only S_OK counts as having the dialog. S_FALSE is also a success code, so a SUCCEEDED test
      // would go on to open a dialog the driver does not have.
      m_pApplication->ReportMessage(kNoPagesTitle, kNoPagesText, MB_ICONINFORMATION);
      return false;
    }
    constexpr HRESULT kCameraSettingsError = -105, kAudioDeviceError = -119;
    m_pApplication->StopGraph();
    const HRESULT shown = driver->ShowDialog(VfwCaptureDialog_Source, GetSafeHwnd());
    // The graph is started again before either error is reported, so it does not stand still
    // behind a message box. Both results are kept because both steps can fail, and then two errors
    // are shown. An unset run_graph counts as success.
    const HRESULT ran = run_graph ? run_graph() : S_OK;
    if (FAILED(shown)) m_pApplication->ReportError(video ? kCameraSettingsError : kAudioDeviceError);
    if (FAILED(ran)) m_pApplication->ReportError(ran);
    // The dialog chooses the device's source, not its formats: nothing is probed again.
    return false;
  }
  // The device's pages, and those of the crossbar and tuner in front of it, in one sheet.
  COlePropSheet sheet(L"Settings", this);
  sheet.report = [this](const std::wstring& text) {
    m_pApplication->ReportMessage(L"Device Settings", text, MB_ICONEXCLAMATION);
  };
  bool added = sheet.AddPages(filter.get());
  // AddPages stands to the left of the || on purpose: the other way round, the first success would
  // short-circuit the rest and their pages would be missing. One companion with pages is enough to
  // open the sheet, even if the device itself has none.
  for (const ComPtr<IUnknown>& companion : m_pApplication->DeviceCompanions(filter.get()))
    added = sheet.AddPages(companion.get()) || added;
  if (!added) {
    m_pApplication->ReportMessage(kNoPagesTitle, kNoPagesText, MB_ICONINFORMATION);
    return false;
  }
  // The sheet's result is not examined: property pages apply their changes to the device
  // themselves, so a sheet closed with Cancel may already have altered it, and the follow-up below
  // is needed either way.
  sheet.DoModal();
  // The crossbar's routing as the pages left it goes into the next graphs.
  int video_input = 0, audio_input = 0;
  if (m_pApplication->ReadCrossbarRoute(video_input, audio_input)) {
    // Reached only when a route was read, so a device without one leaves the stored routing as it
    // was.
    model_.options().crossbar_video = video_input;
    model_.options().crossbar_audio = audio_input;
    m_pApplication->OptionsChanged(model_.options());
  }
  // The video pages may have changed what the device delivers; the audio pages may have moved
  // the input level, which the volume slider shows.
  if (video)
    model_.VideoDevicePagesClosed();
  else
    model_.AudioDevicePagesClosed();
  return true;
}

// Takes the model method and the side as arguments, so one body serves each pairing of crop
// notification and edge.
void CTabSettings::Crop(void (SettingsModel::*handler)(CropSide), CropSide side) {
  Run([&] { (model_.*handler)(side); });
}

void CTabSettings::CropSpin(CropSide side, NMHDR* header, LRESULT* result) {
  const int delta = reinterpret_cast<NMUPDOWN*>(header)->iDelta;
  Run([&] { model_.OnDeltaposCrop(side, delta); });
  // The margin is the edit's, moved by the model in even steps; the spin keeps no position.
  *result = 1;
}

// As in CropSpin, the nonzero result refuses the control's own change of position, and the model
// alone moves the number in the edit.
void CTabSettings::ResizeSpin(bool width, NMHDR* header, LRESULT* result) {
  const int delta = reinterpret_cast<NMUPDOWN*>(header)->iDelta;
  Run([&] { model_.OnDeltaposResize(width, delta); });
  *result = 1;
}

// The update notification comes before the edit draws its new text and the change notification
// after it, so text the model corrects here is replaced before the rejected version appears.
// Writing the correction sends further notifications, which pushing_ discards.
void CTabSettings::OnEnUpdateResizeWidth() {
  Run([&] { model_.OnUpdateResizeWidth(); });
}
void CTabSettings::OnEnUpdateResizeHeight() {
  Run([&] { model_.OnUpdateResizeHeight(); });
}
// The flag names the edit being left: true for the width, false for the height, as in ResizeSpin.
void CTabSettings::OnEnKillfocusResizeWidth() {
  Run([&] { model_.OnKillfocusResize(true); });
}
void CTabSettings::OnEnKillfocusResizeHeight() {
  Run([&] { model_.OnKillfocusResize(false); });
}
void CTabSettings::OnBnClickedCrop() {
  Run([&] { model_.OnClickedCrop(); });
}
void CTabSettings::OnBnClickedResize() {
  Run([&] { model_.OnClickedResize(); });
}
void CTabSettings::OnBnClickedKeepAspect() {
  Run([&] { model_.OnClickedKeepAspect(); });
}
// The empty handler is enough: Pull stores the check in the model and Push reports the settings to
// the host. No other control is worked out from this box here.
void CTabSettings::OnBnClickedDeinterlace() {
  Run([] {});
}

void CTabSettings::OnCbnSelchangeAudioDevice() {
  Run([&] { model_.OnSelchangeAudioDevice(); });
}
void CTabSettings::OnCbnDropdownAudioDevice() {
  Run([&] { model_.OnDropdownAudioDevice(); });
}
void CTabSettings::OnCbnSelchangeAudioFormat() {
  Run([&] { model_.OnSelchangeAudioFormat(); });
}
void CTabSettings::OnCbnSelchangeAudioSampleRate() {
  Run([&] { model_.OnSelchangeAudioSampleRate(); });
}
void CTabSettings::OnCbnSelchangeAudioChannels() {
  Run([&] { model_.OnSelchangeAudioChannels(); });
}
void CTabSettings::OnCbnSelchangeAudioBitRate() {
  Run([&] { model_.OnSelchangeAudioBitRate(); });
}
void CTabSettings::OnBnClickedAudio() {
  Run([&] { model_.OnClickedAudio(); });
}

void CTabSettings::OnBnClickedStreamToServer() {
  Run([&] { model_.OnClickedStreamToServer(); });
}
void CTabSettings::OnBnClickedSaveToFile() {
  Run([&] { model_.OnClickedSaveToFile(); });
}

void CTabSettings::OnBnClickedBrowseOutputFile() {
  Run([&] {
    // The picker starts in the Videos folder, at the file named in the edit (a bare name is
    // taken there, as a session takes it); the extension is the settings' after the choice.
    std::wstring folder = vtl::win::MyVideosFolder();
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    // With a videos folder of "/v", a typed "a.zkt" becomes "/v/a.zkt", while "/tmp/a.zkt"
    // contains a slash and is used as it stands. If the folder is empty no slash is added, and the
    // typed name is passed on alone.
    const std::wstring typed = model_.controls().control(kOutputFileEdit).text;
    const std::wstring initial = typed.find(L'/') != std::wstring::npos ? typed : folder + typed;
    const std::wstring ext = model_.OutputFileExtension();
    // The + 1 skips the leading dot, so ".zkt" is passed as "zkt"; OutputFileExtension therefore
    // has to return at least the dot. FALSE asks for a save dialog.
    CFileDialog dialog(FALSE, ext.c_str() + 1, initial.c_str(), OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       L"ZKT Files (*.zkt)|*.zkt|ZKM Files (*.zkm)|*.zkm|", this);
    // The dialog keeps only this pointer, so folder must stay unchanged until DoModal has
    // returned.
    dialog.m_ofn.lpstrInitialDir = folder.c_str();
    if (dialog.DoModal() == IDOK) model_.ApplyBrowsedOutputFile(dialog.GetPathName().str(), vtl::win::MyVideosFolder());
  });
}

// The focus is set after Run has finished, because Push has then written the edits' enabled state,
// and a disabled edit cannot take the focus.
void CTabSettings::OnBnClickedConnect() {
  // Connecting can take a while (name lookup, the server's answer): the wait cursor says so.
  CWaitCursor wait;
  // What the button does is decided by the connection state inside `connect_`, never by its
  // caption.
  Run([&] {
    // The callback gets the model by reference, so what it changes there is shown by the Push that
    // ends Run. Without a callback the click only pulls and pushes.
    if (connect_) connect_(model_);
  });
  // A refused URL is corrected where it was typed.
  if (const int id = model_.TakeRefusedFocus())
    if (CWnd* edit = GetDlgItem(id)) edit->SetFocus();
}

void CTabSettings::OnBnClickedTimecode() {
  Run([&] { model_.OnClickedTimecode(); });
}
void CTabSettings::OnBnClickedTimecodeBurn() {
  Run([&] { model_.OnClickedTimecodeBurn(); });
}

void CTabSettings::OnBnClickedTimecodeSettings() {
  Run([&] {
    ListDialogModel dialog = model_.TimecodeDialog();
    if (RunListForm(dialog, this) == IDOK) model_.EndTimecodeDialog(dialog);
  });
}

void CTabSettings::OnBnClickedAutoAdjust() {
  Run([&] { model_.OnClickedAutoAdjust(); });
}

void CTabSettings::OnBnClickedAutoAdjustSettings() {
  Run([&] {
    ListDialogModel dialog = model_.AutoAdjustDialog();
    if (RunListForm(dialog, this) == IDOK) model_.EndAutoAdjustDialog(dialog);
  });
}

void CTabSettings::OnCbnSelchangePreset() {
  Run([&] { model_.OnSelchangePreset(); });
}

void CTabSettings::OnCbnSelchangeOutputView() {
  Run([&] { model_.OnSelchangeOutputView(); });
  // Push shows or hides the metadata pane but does not refill its rows, so they are refreshed
  // here. The test comes after Run because the handler may just have changed which view is shown.
  if (model_.m_bMetadataShown) m_dialogMetadata.Refresh();
}

}  // namespace vtl::gui::settings
