/*
 * Checks conversions between UTF-8, UTF-16 and wide strings, folder and path queries, loading of
 * shared objects, and the clock. A wide character holds a whole code point here, and malformed
 * text is expected to turn into U+FFFD instead of failing. The folder tests work in a temporary
 * home and steer the answers through environment variables and files placed in it. The library
 * tests load a small plugin, call its one entry and then check that the freed handle is refused.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "vtl_testing/temp_home.h"
#include "win/clock.h"
#include "win/library.h"
#include "win/paths.h"
#include "win/text.h"

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Decodes) { EXPECT_EQ(vtl::win::FromUtf8(GetParam().utf8), GetParam().wide); }

// Malformed input gives one U+FFFD per byte here: the two bytes of a cut-off sequence give two,
// the five overlong bytes give five and an encoded surrogate gives three. In above_max the four
// bytes would stand for U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Test,
    ::testing::Values(Utf8Case{"ascii", "abc", L"abc"},
                      Utf8Case{"two_three_four", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", L"\u00E9\u20AC\U0001F3A5"},
                      Utf8Case{"lone_continuation",
                               "a\x80"
                               "b",
                               L"a\uFFFDb"},
                      Utf8Case{"truncated_sequence",
                               "\xE2\x82"
                               "z",
                               L"\uFFFD\uFFFDz"},
                      Utf8Case{"truncated_at_end", "x\xF0\x9F", L"x\uFFFD\uFFFD"},
                      Utf8Case{"overlong", "\xC0\xAF\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"surrogate_encoded", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Read in parts, a character cut off by the end of what has come so far waits for the rest; one
// that breaks off, or the last part's end, gives its replacement for the lead alone.
TEST(Text, DecodeUtf8WaitsOnlyForACharacterCutOff) {
  // The flag says whether more bytes may follow, and a count of 0 means wait for them. E2 82 waits
  // if more may come, but as the last part it gives U+FFFD for one byte. E0 80 does not wait,
  // because no valid character starts that way.
  const struct {
    std::string_view bytes;
    bool more;
    size_t took;
    char32_t c;
  } cases[] = {
      {"\xE2\x82", true, 0, 0},      {"\xE2\x82", false, 1, 0xFFFD},
      {"\xE2(", true, 1, 0xFFFD},    {"\xF0\x9F\x8E\xA5", true, 4, 0x1F3A5},
      {"\xE0\x80", true, 1, 0xFFFD}, {"\xFF", true, 1, 0xFFFD},
      {"a\xE2", true, 1, 'a'},
  };
  for (const auto& c : cases) {
    char32_t got = 0;
    EXPECT_EQ(vtl::win::DecodeUtf8(c.bytes, c.more, &got), c.took) << ::testing::PrintToString(std::string(c.bytes));
    // With nothing consumed there is no character to compare.
    if (c.took) {
      EXPECT_EQ(got, c.c) << ::testing::PrintToString(std::string(c.bytes));
    }
  }
}

TEST(Text, Utf8PrefixNeverCutsACharacter) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5";  // 1 + 2 + 3 + 4 bytes
  // A limit of 5 falls inside the three-byte character that fills bytes 4 to 6, so the cut moves
  // back to 3. A limit of 9 moves back to 6 in the same way, and 99 keeps all 10 bytes.
  const struct {
    size_t max_bytes;
    size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cases) EXPECT_EQ(vtl::win::Utf8Prefix(text, c.max_bytes).size(), c.kept) << c.max_bytes;
}

TEST(Text, Utf8RoundTripAndBadWideCharacters) {
  std::wstring w = L"Vid\u00E9o \u65E5\u672C \U0001F3A5";
  EXPECT_EQ(vtl::win::FromUtf8(vtl::win::ToUtf8(w)), w);
  // A lone surrogate and the value just past U+10FFFF have no UTF-8 form; each comes out as EF BF
  // BD, the encoding of U+FFFD.
  std::wstring bad(1, static_cast<wchar_t>(0xD800));
  bad += static_cast<wchar_t>(0x110000);
  EXPECT_EQ(vtl::win::ToUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

struct Utf16Case {
  const char* name;
  std::string bytes;
  std::wstring wide;
  // False for malformed input: once U+FFFD has replaced a unit, the original bytes cannot be
  // rebuilt.
  bool round_trip;
};

class Utf16Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Test, DecodesLittleEndian) {
  const auto& c = GetParam();
  EXPECT_EQ(vtl::win::DecodeUtf16LE(c.bytes), c.wide);
  if (c.round_trip) {
    EXPECT_EQ(vtl::win::EncodeUtf16LE(c.wide), c.bytes);
  }
}

// The explicit lengths keep the NUL bytes inside the strings. In the pair case the units D83C and
// DFA5 combine as 0x10000 + (0x3C << 10) + 0x3A5 = 0x1F3A5, one wide character. A single byte left
// at the end gives one U+FFFD.
INSTANTIATE_TEST_SUITE_P(Text, Utf16Test,
                         ::testing::Values(Utf16Case{"ascii", std::string("a\0#\0", 4), L"a#", true},
                                           Utf16Case{"bmp", std::string("\xAC\x20", 2), L"\u20AC", true},
                                           Utf16Case{"pair", std::string("\x3C\xD8\xA5\xDF", 4), L"\U0001F3A5", true},
                                           Utf16Case{"lone_high",
                                                     std::string("\x3C\xD8"
                                                                 "a\0",
                                                                 4),
                                                     L"\uFFFDa", false},
                                           Utf16Case{"lone_low", std::string("\xA5\xDF", 2), L"\uFFFD", false},
                                           Utf16Case{"odd_byte", std::string("a\0b", 3), L"a\uFFFD", false},
                                           Utf16Case{"empty", std::string(), L"", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Text, Win32ConversionLengthsAndShortBuffers) {
  // A length of -1 means up to and including the NUL, and a zero-sized buffer asks only for the
  // size needed.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);  // h, e-acute, NUL
  wchar_t w[3];
  // CP_ACP is expected to decode as UTF-8 too: the two bytes C3 A9 become one character.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, w, 3), 3);
  EXPECT_EQ(std::wstring(w), L"h\u00E9");
  // Four characters do not fit into three, so the result is 0 with an error and not a shortened
  // text.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", 4, w, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // With an explicit length no NUL is counted, hence 2 bytes here and 3 in the call with -1 below.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00E9", 1, nullptr, 0, nullptr, nullptr), 2);
  char n[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u00E9", -1, n, 8, nullptr, nullptr), 3);
  EXPECT_STREQ(n, "\xC3\xA9");
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, w, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class Folders : public TempHome {};

TEST_F(Folders, XdgDefaultsAndOverrides) {
  std::wstring home = vtl::win::FromUtf8(dir_);
  EXPECT_EQ(vtl::win::UserConfigFolder(), home + L"/.config");
  EXPECT_EQ(vtl::win::CommonStateFolder(), home + L"/.local/state");
  EXPECT_EQ(vtl::win::MyVideosFolder(), home + L"/Videos");
  // The folders are looked up again on each call, so a changed variable takes effect at once.
  setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir_ + "/st").c_str(), 1);
  EXPECT_EQ(vtl::win::UserConfigFolder(), home + L"/cfg");
  EXPECT_EQ(vtl::win::CommonStateFolder(), home + L"/st");
  // A relative path is ignored, as the XDG rules ask, and the default under the home folder
  // applies again.
  setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(vtl::win::CommonStateFolder(), home + L"/.local/state");
}

TEST_F(Folders, MyVideosFromUserDirsFile) {
  mkdir((dir_ + "/.config").c_str(), 0700);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the lookup. The comment and the music entry must be skipped and $HOME replaced by the
  // home folder.
  std::ofstream(dir_ + "/.config/user-dirs.dirs") << "# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                  << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(vtl::win::MyVideosFolder(), vtl::win::FromUtf8(dir_) + L"/Filme");
  // The environment variable wins over the file.
  setenv("XDG_VIDEOS_DIR", "/srv/videos", 1);
  EXPECT_EQ(vtl::win::MyVideosFolder(), L"/srv/videos");
}

TEST_F(Folders, ShellFolderCreatesPrivateFolders) {
  wchar_t path[MAX_PATH];
  // Without the create flag a missing folder is reported and not made.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::wstring(path), vtl::win::FromUtf8(dir_) + L"/.local/state");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/.local/state").c_str(), &st), 0);
  // Only the owner may enter: the permission bits must be exactly 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The leading backslash must not double the separator, and the joined path uses forward slashes.
  EXPECT_TRUE(PathAppendW(path, L"\\Morvane"));
  EXPECT_TRUE(PathAppendW(path, L"Vantrel 2.5"));
  EXPECT_EQ(std::wstring(path), vtl::win::FromUtf8(dir_) + L"/.local/state/Morvane/Vantrel 2.5");
  // CreateDirectoryW makes only the last part, and its parent Morvane does not exist yet.
  // CreateFolders makes the whole chain, after which the same call reports that the folder already
  // exists.
  EXPECT_FALSE(CreateDirectoryW(path, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(vtl::win::CreateFolders(path));
  EXPECT_FALSE(CreateDirectoryW(path, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(vtl::win::DirectoryExists(path));
  EXPECT_FALSE(vtl::win::FileExists(path));
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x1234, nullptr, 0, path), E_INVALIDARG);
  // MAX_PATH characters alone fill the buffer, leaving no room for the existing path or the NUL.
  std::wstring longer(MAX_PATH, L'x');
  EXPECT_FALSE(PathAppendW(path, longer.c_str()));
}

TEST_F(Folders, FreeSpaceAndFileQueries) {
  uint64_t total_free = 0, avail = 0;
  ASSERT_TRUE(vtl::win::FreeDiskSpace(vtl::win::FromUtf8(dir_), &total_free, &avail));
  EXPECT_GT(total_free, 0u);
  // Free space can include blocks reserved by the file system, so the share open to this user may
  // be smaller but not larger.
  EXPECT_GE(total_free, avail);
  ULARGE_INTEGER a, t, f;
  ASSERT_TRUE(GetDiskFreeSpaceExW(vtl::win::FromUtf8(dir_).c_str(), &a, &t, &f));
  EXPECT_GE(t.QuadPart, f.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"/no/such/folder", &a, &t, &f));
  EXPECT_FALSE(vtl::win::FreeDiskSpace(L"/no/such/folder", &total_free, &avail));
  EXPECT_EQ(GetFileAttributesW(L"/no/such/file"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::ofstream(dir_ + "/f.txt") << "x";
  EXPECT_TRUE(PathFileExistsW((vtl::win::FromUtf8(dir_) + L"/f.txt").c_str()));
  EXPECT_TRUE(vtl::win::FileExists(vtl::win::FromUtf8(dir_) + L"/f.txt"));
}

struct FullPathCase {
  const wchar_t* name;
  const wchar_t* base;
  const wchar_t* full;
};

class FullPathTest : public ::testing::TestWithParam<FullPathCase> {};

TEST_P(FullPathTest, Normalises) { EXPECT_EQ(vtl::win::FullPath(GetParam().name, GetParam().base), GetParam().full); }

// The base counts only for relative names: ../a/./b on /x/y/ steps up to /x and gives /x/a/b,
// while /abs//p/../q ignores it. Stepping up past the root stays at the root.
INSTANTIATE_TEST_SUITE_P(Paths, FullPathTest,
                         ::testing::Values(FullPathCase{L"clip.zkt", L"/home/u/Videos", L"/home/u/Videos/clip.zkt"},
                                           FullPathCase{L"../a/./b", L"/x/y/", L"/x/a/b"},
                                           FullPathCase{L"/abs//p/../q", L"/ignored", L"/abs/q"},
                                           FullPathCase{L"../../..", L"/x", L"/"}));

TEST(Module, ProgramFileIsThisExecutable) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::wstring(buf, n), vtl::win::ProgramFile());
  EXPECT_NE(vtl::win::ProgramFile().find(L"platform_win_tests"), std::wstring::npos);
  EXPECT_EQ(vtl::win::ProgramFolder().back(), L'/');
  wchar_t small[5];
  // A buffer that is too small returns its own size, 5, and holds four characters and a NUL.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[4], L'\0');
  char narrow[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, MAX_PATH), n);
}

TEST(Library, LoadsCallsAndFreesAPlugin) {
  HMODULE m = LoadLibraryA(VTL_TEST_PLUGIN);
  ASSERT_NE(m, nullptr) << vtl::win::LastLoadError();
  auto fn = vtl::win::GetProc<int (*)(int)>(m, "vtl_test_plugin_answer");
  ASSERT_NE(fn, nullptr);
  // The plugin returns x * 2 + 1, so 20 gives 41. The pointer is valid only until the library is
  // freed.
  EXPECT_EQ(fn(20), 41);
  EXPECT_EQ(GetProcAddress(m, "no_such_entry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
  EXPECT_EQ(std::wstring(path), vtl::win::FullPath(vtl::win::FromUtf8(VTL_TEST_PLUGIN)));
  EXPECT_TRUE(FreeLibrary(m));
  // The handle is stale after the first free: freeing it again and looking up an entry must both
  // fail.
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(m, "vtl_test_plugin_answer"), nullptr);
}

TEST(Library, MissingOrBrokenFilesFailWithText) {
  EXPECT_EQ(LoadLibraryW(L"/no/such/plugin.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(vtl::win::LastLoadError().empty());
  // A writable array, because mkstemp replaces the X characters with the name it chose.
  char tmpl[] = "/tmp/vtl-notso-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "not an elf file", 15), 15);
  close(fd);
  // An existing file that is not a library reports the same error as a missing one; LastLoadError
  // holds the text.
  EXPECT_EQ(LoadLibraryA(tmpl), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  unlink(tmpl);
}

TEST(Clock, LocalTimeFormatsInTheCLocale) {
  std::string day = vtl::win::FormatLocalTime("%a");
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  EXPECT_NE(std::find(std::begin(days), std::end(days), day), std::end(days)) << day;
  SYSTEMTIME st;
  GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2024);
  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
  FILETIME k, u;
  // The creation and exit times are not wanted, so null is passed for both.
  EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), nullptr, nullptr, &k, &u));
}

}  // namespace
