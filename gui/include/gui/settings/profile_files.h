// The settings page's profile files: File Open and File Save of the main window, and the
// start-up profile written when the window closes.
#pragma once

#include <string>

#include "gui/settings/settings_model.h"

namespace vtl::gui::settings {

inline constexpr wchar_t kProfileNotFound[] = L"The application cannot find the specified profile.";

// Reads the file into the page. A file that cannot be opened or is no profile leaves every
// setting as it was and is reported (title "Invalid Profile"); the result is then a failure.
HRESULT OpenProfileFile(SettingsModel& page, const std::wstring& path, std::wstring& warnings,
                        const std::wstring& default_log_folder);
// The name File Save writes: trimmed, with ".xml" appended unless it ends so (in any case).
std::wstring ProfileSavePath(const std::wstring& chosen);
// Writes the page's profile (ProfileToSave) as UTF-8. The file is replaced only once the whole
// document is written, so a failed save leaves the previous file; false on failure.
bool SaveProfileFile(const SettingsModel& page, const std::wstring& path);

}  // namespace vtl::gui::settings
