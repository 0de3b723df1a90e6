/*
 * Checks the Win32-style file, move and mapping calls, and the functions that open output files,
 * against real files in a temporary folder. The tests work from both sides: they act through
 * handles or descriptors, then look at the result with stat or a plain stream. Two tables drive
 * the parameterised tests, one for creation dispositions and one for what may already stand at an
 * output name. Error codes are read straight after the call they belong to, because a later call
 * may replace them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vtl_testing/temp_home.h"
#include "win/file.h"
#include "win/output_file.h"
#include "win/paths.h"
#include "win/text.h"

namespace {

class Files : public TempHome {
 protected:
  // dir_ is narrow text, which the plain streams and stat use as it is; the wide calls need it
  // converted.
  std::wstring Path(const char* name) { return vtl::win::FromUtf8(dir_ + "/" + name); }
};

// One row of the table: the state before the call, the disposition, and the handle, error and file
// size expected afterwards.
struct DispositionCase {
  const char* name;
  bool exists_before;
  DWORD disposition;
  bool opens;
  DWORD error;      // GetLastError after the call
  long size_after;  // of the 3-byte file, -1 when no file
};

class DispositionTest : public Files, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(DispositionTest, OpensCreatesOrFailsAsWin32) {
  const auto& c = GetParam();
  std::wstring p = Path("f.bin");
  if (c.exists_before) std::ofstream(dir_ + "/f.bin") << "abc";
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
  // Checked on success too: opening a file that was already there can give a good handle together
  // with ERROR_ALREADY_EXISTS. It comes before CloseHandle and stat, which could change the value.
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  struct stat st;
  // The size tells a kept file (3) from a truncated or new one (0), and -1 shows that a failed
  // open created nothing.
  long size = stat((dir_ + "/f.bin").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  EXPECT_EQ(size, c.size_after);
}

// Each disposition is tried with and without the file. The last row passes a value that is no
// disposition and expects the existing 3 bytes to survive the refusal. The lambda turns the row's
// name into the test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, DispositionTest,
    ::testing::Values(DispositionCase{"new_absent", false, CREATE_NEW, true, ERROR_SUCCESS, 0},
                      DispositionCase{"new_present", true, CREATE_NEW, false, ERROR_FILE_EXISTS, 3},
                      DispositionCase{"always_absent", false, CREATE_ALWAYS, true, ERROR_SUCCESS, 0},
                      DispositionCase{"always_present", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0},
                      DispositionCase{"existing_absent", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
                      DispositionCase{"existing_present", true, OPEN_EXISTING, true, ERROR_SUCCESS, 3},
                      DispositionCase{"open_always_absent", false, OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
                      DispositionCase{"open_always_present", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 3},
                      DispositionCase{"truncate_absent", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, -1},
                      DispositionCase{"truncate_present", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, 0},
                      DispositionCase{"bad_disposition", true, 99, false, ERROR_INVALID_PARAMETER, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Files, WriteSeekTruncateRead) {
  std::wstring p = Path("data.bin");
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  LARGE_INTEGER d, pos;
  // Four back from the end of 10 bytes is position 6, and SetEndOfFile then cuts the file there.
  d.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 6);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 6);
  // The position is still 6, so moving by -7 would land at -1; this must be refused.
  d.QuadPart = -7;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  d.QuadPart = 2;
  ASSERT_TRUE(SetFilePointerEx(h, d, nullptr, FILE_BEGIN));
  // Zeroed so that the 4 bytes read, from position 2 of a 6-byte file, are followed by a
  // terminator for the string comparison.
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(buf, "2345");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file: success with nothing read";
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  // The handle value is stale now, and using it must give an error, not a write to some other
  // file.
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, FullDiskIsReportedNotIgnored) {
  // On Linux, writes to /dev/full fail with "no space left", which gives a full disk without
  // filling one.
  HANDLE h = CreateFileW(L"/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A non-zero start shows that a failed write sets the count to 0.
  DWORD n = 123;
  char block[4096] = {};
  EXPECT_FALSE(WriteFile(h, block, sizeof block, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

TEST_F(Files, PathErrorsAndFolders) {
  // A missing folder on the way gives a different error from a missing file in a folder that
  // exists, as the DeleteFileW check below shows.
  HANDLE h = CreateFileW(Path("no/such/dir/f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  h = CreateFileW(vtl::win::FromUtf8(dir_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "a folder is not a file";
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(Path("absent").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, SettingsFilesArePrivate) {
  std::wstring state = vtl::win::CommonStateFolder();
  ASSERT_TRUE(vtl::win::CreateFolders(state));
  HANDLE h = CreateFileW((state + L"/vtlsessions.dat").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(vtl::win::ToUtf8(state + L"/vtlsessions.dat").c_str(), &st), 0);
  // Only the owner may read and write. The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Files, MoveDoesNotReplaceUnlessAsked) {
  std::ofstream(dir_ + "/a") << "A";
  std::ofstream(dir_ + "/b") << "B";
  // The refused move must leave "a" in place, since the next move takes it from there.
  EXPECT_FALSE(MoveFileW(Path("a").c_str(), Path("b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileW(Path("a").c_str(), Path("c").c_str()));
  EXPECT_TRUE(MoveFileExW(Path("c").c_str(), Path("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  // The content went from a to c to b, so "b" now holds "A" and its own "B" is gone.
  std::ifstream in(dir_ + "/b");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "A");
  EXPECT_FALSE(MoveFileW(Path("a").c_str(), Path("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DeleteFileW(Path("b").c_str()));
}

TEST_F(Files, FileMappingWritesReachTheFileAndTwoMappingsShareBytes) {
  std::wstring p = Path("table.dat");
  HANDLE f = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // Size 0 asks for the file's current size, and an empty file has nothing to map.
  EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr) << "empty file, size 0";
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  // Two mappings under different names over one file: the bytes are shared through the file, not
  // through the name.
  HANDLE m1 = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 8192, L"MyFileMappingObject");
  HANDLE m2 = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 8192, L"SharedFile");
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(m2, nullptr);
  CloseHandle(f);  // the mappings keep the file
  auto* a = static_cast<char*>(MapViewOfFile(m1, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  // Length 0 maps everything up to the end of the mapping.
  auto* b = static_cast<char*>(MapViewOfFile(m2, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CloseHandle(m1);  // the view keeps its mapping
  std::strcpy(a, "k#1:0\n");
  EXPECT_STREQ(b, "k#1:0\n");
  // An address inside the view is accepted, not just its start.
  EXPECT_TRUE(FlushViewOfFile(a + 3, 0));
  EXPECT_TRUE(UnmapViewOfFile(a));
  // The address stopped being a view with the first call, so a second one must fail.
  EXPECT_FALSE(UnmapViewOfFile(a));
  EXPECT_TRUE(UnmapViewOfFile(b));
  CloseHandle(m2);
  // Read through an ordinary stream after all views and handles are gone, to show that the bytes
  // are in the file itself.
  std::ifstream in(dir_ + "/table.dat", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(s.size(), 8192u) << "grown to the mapping size";
  EXPECT_EQ(s.substr(0, 6), "k#1:0\n");
}

TEST_F(Files, MappingArgumentsAreChecked) {
  // With INVALID_HANDLE_VALUE the mapping is backed by memory, not by a file, so it needs a size
  // of its own; the size 0 call below fails for that reason.
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
  ASSERT_NE(m, nullptr);
  // A view may not ask for more access than its mapping was made with.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 100, 0), nullptr) << "unaligned offset";
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 8192), nullptr) << "past the end";
  void* v = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(v, nullptr);
  // The last byte of the 4096 is readable and zero.
  EXPECT_EQ(static_cast<char*>(v)[4095], 0);
  UnmapViewOfFile(v);
  CloseHandle(m);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, 0x40, 0, 4096, nullptr), nullptr);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"vtl-never-created"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // An address that belongs to no view must be refused.
  EXPECT_EQ(FlushViewOfFile(reinterpret_cast<void*>(16), 0), FALSE);
}

TEST_F(Files, NamedMemoryMappingStartsZeroedOnceNobodyHoldsIt) {
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, L"MyFileMappingObject");
  ASSERT_NE(m, nullptr);
  // The handle is valid whether the name was new or already in use; only the last error tells the
  // two apart.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::strcpy(p, "left over");
  // Opening the same name again joins the existing object, so the text written through p is still
  // there for q.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, L"MyFileMappingObject");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE opened = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"MyFileMappingObject");
  ASSERT_NE(opened, nullptr);
  auto* q = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  EXPECT_STREQ(q, "left over");
  // Both views and all three handles must go before the name is made again, because any one left
  // would keep the old bytes alive.
  UnmapViewOfFile(q);
  UnmapViewOfFile(p);
  CloseHandle(opened);
  CloseHandle(again);
  CloseHandle(m);
  m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, L"MyFileMappingObject");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  EXPECT_EQ(p[0], 0);
  UnmapViewOfFile(p);
  CloseHandle(m);
}

}  // namespace

// ---- the files this program writes ----

namespace {

// One row: what stands at the output name before the open, how an existing file is to be treated,
// and the errno and content expected afterwards.
struct OutputCase {
  const char* what;
  const char* existing;  // "" nothing, "file", "link to file", "dangling link", "fifo", "folder"
  vtl::win::IfExists if_exists;
  int error;            // 0: opens
  const char* content;  // of the name afterwards ("-": not a regular file)
};

class OutputFiles : public Files, public ::testing::WithParamInterface<OutputCase> {};

// A name is never opened through a symbolic link, nor as a FIFO (opening one never blocks),
// and a new file gets the mode asked for.
TEST_P(OutputFiles, OpenWithoutFollowingLinks) {
  const OutputCase& c = GetParam();
  const std::string name = dir_ + "/out.bin", target = dir_ + "/target.bin";
  const std::string existing = c.existing;
  if (existing == "file") std::ofstream(name) << "old";
  if (existing == "link to file") std::ofstream(target) << "theirs";
  // The target is written only for "link to file", so in the other case the link points at
  // nothing.
  if (existing == "link to file" || existing == "dangling link") {
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  }
  if (existing == "fifo") {
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  }
  if (existing == "folder") {
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  }
  const int fd = vtl::win::OpenOutputFile(name.c_str(), O_WRONLY, c.if_exists, 0600);
  // errno is saved at once, before the message text and the later calls can overwrite it.
  const int error = fd < 0 ? errno : 0;
  EXPECT_EQ(error, c.error) << c.what << ": " << vtl::win::OutputFileErrorText(error);
  if (fd >= 0) {
    // Three bytes over the three of "old", so kKeep and kTruncate both leave exactly "new".
    EXPECT_EQ(write(fd, "new", 3), 3);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The mode applies only when the open creates the file; an existing one keeps its own.
    if (existing.empty()) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    }
    close(fd);
  }
  // Skipped for "-": opening a FIFO to read would block with no writer. In the link-to-file row
  // this read does follow the link, so it shows the target's text.
  if (std::string(c.content) != "-") {
    std::ifstream in(name);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, c.content) << c.what;
  }
  // What a link pointed at is untouched, and nothing is made where a dangling one pointed.
  if (existing == "dangling link") {
    EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
  }
  if (existing == "link to file") {
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "theirs") << c.what;
  }
}

using vtl::win::IfExists;
// ELOOP is the answer for a symbolic link that must not be followed, and ENXIO for a FIFO opened
// write-only without blocking while nobody reads it.
INSTANTIATE_TEST_SUITE_P(Cases, OutputFiles,
                         ::testing::Values(OutputCase{"new name", "", IfExists::kFail, 0, "new"},
                                           OutputCase{"existing file kept", "file", IfExists::kKeep, 0, "new"},
                                           OutputCase{"existing file truncated", "file", IfExists::kTruncate, 0, "new"},
                                           OutputCase{"existing file refused", "file", IfExists::kFail, EEXIST, "old"},
                                           OutputCase{"link to a file", "link to file", IfExists::kTruncate, ELOOP,
                                                      "theirs"},
                                           OutputCase{"dangling link", "dangling link", IfExists::kKeep, ELOOP, "-"},
                                           OutputCase{"fifo", "fifo", IfExists::kKeep, ENXIO, "-"},
                                           OutputCase{"folder", "folder", IfExists::kKeep, EISDIR, "-"}));

// A writer's mark tells another session the file is in use; it ends with the descriptor.
TEST_F(Files, AFileBeingWrittenIsKnownAsSuch) {
  const std::string name = dir_ + "/rec.zkt";
  const int fd = vtl::win::OpenOutputFile(name.c_str(), O_RDWR, IfExists::kTruncate, 0644);
  ASSERT_GE(fd, 0);
  // Opening for writing is not enough; the file counts as in use only once it is marked.
  EXPECT_FALSE(vtl::win::FileBeingWritten(name));
  vtl::win::MarkFileBeingWritten(fd);
  EXPECT_TRUE(vtl::win::FileBeingWritten(name));
  close(fd);
  // Closing is all it takes to drop the mark, so no separate call is needed. A missing file counts
  // as not in use.
  EXPECT_FALSE(vtl::win::FileBeingWritten(name));
  EXPECT_FALSE(vtl::win::FileBeingWritten(dir_ + "/missing"));
}

}  // namespace
