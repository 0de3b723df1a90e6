// The preset list when the page starts: the initialisation selects the second preset without
// applying it, and the start-up settings that follow (the defaults, or a profile) keep that
// choice unless they name a preset of their own.
#include <gtest/gtest.h>

#include <sstream>

#include "gui/settings/settings_model.h"
#include "settings_fake_host.h"

namespace {

using namespace vtl::gui::settings;

const wchar_t kTwoPresets[] =
    LR"(<vantrel_preset>
  <preset><name>Web VP6</name><video><format>VP6</format><size><width>640</width><height>480</height></size></video></preset>
  <preset><name>Web H.264</name><video><format>H.264</format><size><width>640</width><height>480</height></size></video></preset>
</vantrel_preset>)";
const wchar_t kOnePreset[] = LR"(<vantrel_preset><preset><name>Web VP6</name></preset></vantrel_preset>)";

TEST(PresetListAtStart, TheInitialisationsChoiceStaysUnlessTheStartUpSettingsNameAPreset) {
  struct Case {
    const char* name;
    const wchar_t* presets;  // null: no presets.xml
    const wchar_t* profile_preset;
    int selection;
    std::wstring text;
  };
  const Case cases[] = {
      {"defaults", kTwoPresets, L"", 1, L"Web H.264"},
      {"a profile naming a listed preset", kTwoPresets, L"Web VP6", 0, L"Web VP6"},
      {"a profile naming a preset not listed", kTwoPresets, L"Mine", -1, L"Mine"},
      {"one preset: listed, not selected", kOnePreset, L"", -1, L""},
      {"no presets.xml", nullptr, L"", -1, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeHost host;
    SettingsModel model(host);
    std::wistringstream presets(c.presets ? c.presets : L"");
    model.Initialise(c.presets ? &presets : nullptr);
    WindowedProfile p;
    SetWindowedDefaults(p, true, L"/videos");
    p.preset_name = c.profile_preset;
    p.video_device = L"Camera";
    p.audio_device = L"Microphone";
    model.ApplyProfile(p);
    const ListState& list = model.controls().list(kPresetList);
    EXPECT_EQ(list.selection, c.selection);
    EXPECT_EQ(list.Text(), c.text);
    // Shown, not applied: the video format is the start-up settings'.
    EXPECT_EQ(model.controls().list(kVideoCodecList).Text(), L"VP6");
    EXPECT_EQ(model.ProfileToSave().preset_name, c.text);
  }
}

}  // namespace
