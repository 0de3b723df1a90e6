// Registrations for start at logon: the file OsLaunch.dat, one line per registered session,
// "key#command line". The key names what the session produces (primary URL + "+" + stream
// name, or the output file's full path); the command line is the registering process's
// argument vector without its /r, quoted so that any path survives (QuoteArguments).
//
// The file is private to the user (mode 0600: command lines may hold /ap and /ab credentials).
// Editors take an exclusive flock on "OsLaunch.dat.lock" beside it for each read-modify-write,
// the launcher a shared one for reading; a save writes a temporary file and renames it over the
// old one, so a reader never sees half a file. Keys compare exactly (case-sensitive)
// everywhere: URL paths and file names are case-sensitive on the servers and file systems this
// runs with.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "profile/encoding_profile.h"

namespace vtl::console {

// One argument vector as one line: every argument in single quotes, a quote inside written
// '\'' ; SplitArguments reads it back exactly. Line breaks inside arguments are kept escaped
// as \n (and a backslash as \\) so the line stays one line.
std::wstring QuoteArguments(const std::vector<std::wstring>& args);
// False for text that QuoteArguments cannot have written.
bool SplitArguments(const std::wstring& line, std::vector<std::wstring>& args);

class KeyValueFile {
 public:
  explicit KeyValueFile(std::string path) : path_(std::move(path)) {}

  // Re-reads the file. A missing file is empty. A line without "#" ends the entries: it is
  // reported in `error` ("File <path> contains invalid entry.\n"), and it and every line after
  // it are kept aside, unchanged, for the next save. False when an invalid line was seen.
  bool Load(std::wstring& error);
  // Rewrites the file from the list (invalid lines kept where they were). False on a write
  // error.
  bool Save();
  // A new entry goes after the last one read, before a line that ends the entries.
  bool Add(const std::wstring& key, const std::wstring& value);
  bool Remove(const std::wstring& key);
  std::wstring ListKeys();
  // Iteration over the entries; the first call loads. When the load found nothing (and no
  // error) "No entry found.\n" is appended to `error`; at the end a load error replaces it.
  bool Next(std::wstring& key, std::wstring& value, std::wstring& error);
  // The same iteration over the values only.
  bool NextValue(std::wstring& value, std::wstring& error);
  bool Find(const std::wstring& key, std::wstring& value);

 private:
  struct Line {
    std::wstring key, value;
    bool valid = true;
    std::string raw;  // an invalid line as it stood
  };
  std::string path_;
  std::list<Line> lines_;
  bool iterating_ = false;
  std::list<Line>::const_iterator cursor_;
  std::wstring last_error_;
};

// Holds flock on the registrations' lock file for one operation.
class NamedMutexLock {
 public:
  NamedMutexLock(const std::wstring& data_file, bool exclusive);
  ~NamedMutexLock();
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

 private:
  int fd_ = -1;
};

class OsLaunchRegistry {
 public:
  // `command_line` is the argument vector to store (already without /r).
  explicit OsLaunchRegistry(std::vector<std::wstring> command_line);

  bool SetProfilePath(const std::wstring& path);
  std::wstring ProfilePath() const;
  std::wstring DataFilePath() const { return data_file_; }

  bool Register(std::wstring& error);
  bool Unregister(const std::wstring& key, std::wstring& error);
  std::wstring List(std::wstring& error);

  // URL + "+" + stream name when the profile publishes (false when either is empty); else the
  // output file's full path taken relative to My Videos; else false.
  static bool RegistrationKey(const EncodingProfile& profile, std::wstring& key);

 private:
  std::vector<std::wstring> command_line_;
  std::wstring profile_path_;
  std::wstring data_file_;
};

}  // namespace vtl::console
