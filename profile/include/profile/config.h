// Where the system keeps its files, and the configuration file "config.xml".
//   per-user settings folder: the user's configuration folder + "Morvane" + "Vantrel 2.5"
//   common settings folder:   the common state folder + "Morvane" + "Vantrel 2.5"
//   program folder:           the folder of the running program; holds "presets.xml" and
//                             "conf/config.xml"
// A folder that cannot be had gives an empty path; the later open then fails.
#pragma once

#include <string>

// Per-user settings folder + "startup.xml"; with create_folders the two settings folders are
// created on the way (creation errors are ignored).
void startup_profile_path(std::wstring& out, bool create_folders);
// Common settings folder + "vtlsessions.dat".
void session_table_path(std::wstring& out, bool create_folders);
// OsLaunch.dat, the registrations for start at logon, beside the session table.
void os_launch_path(std::wstring& out, bool create_folders);
// Program folder + "conf" + "config.xml".
void config_xml_path(std::wstring& out);
// Program folder + "presets.xml".
void presets_xml_path(std::wstring& out);
// True and the gap-filler length in seconds when "config.xml" has a "filler" (milliseconds)
// above 0 directly under a well-formed "vantrel_config" root; false otherwise, out untouched.
bool read_filler_interval(double& seconds);
// The same from a configuration file at `path`.
bool read_filler_interval_from(const std::wstring& path, double& seconds);
