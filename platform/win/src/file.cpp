/*
 * Implements the Win32 file and file-mapping calls on Linux descriptors. A handle resolves through
 * the shared handle table to an object that owns a descriptor, and the handle-based file calls
 * work on a short-lived duplicate, so the table lock is not held during I/O. Duplicates share one
 * file offset, which is how a seek in one call decides where the next read or write happens.
 * Mappings keep a descriptor of their own, and mapped views are recorded by base address so that
 * unmapping and flushing can find their length. Failures are reported through the thread's last
 * error.
 */
#include "win/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "kernel.h"
#include "win/paths.h"
#include "win/text.h"

using namespace vtl::win::detail;

namespace {

// Owns the descriptor: it is closed when the last reference goes, which may be later than
// CloseHandle if another call still holds the object.
class FileObject final : public Object {
 public:
  explicit FileObject(int fd) : fd_(fd) {}
  ~FileObject() override { ::close(fd_); }
  int fd_;
};

class MappingObject final : public Object {
 public:
  MappingObject(int fd, uint64_t size, bool writable) : fd_(fd), size_(size), writable_(writable) {}
  ~MappingObject() override { ::close(fd_); }  // also drops the presence lock of a named one
  int fd_;
  uint64_t size_;
  bool writable_;
};

// Takes the dispatcher lock itself, so the caller must not hold it. A handle of another kind, such
// as an event, fails the cast and gives -1 just like an unknown handle.
int FdOf(HANDLE h) {
  std::lock_guard<std::mutex> lk(DispatchLock());
  auto f = std::dynamic_pointer_cast<FileObject>(LookupLocked(h));
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return ::dup(f->fd_);  // the caller's own descriptor: safe against a concurrent CloseHandle
}

// Closes the duplicate descriptor that FdOf handed out.
struct Fd {
  explicit Fd(HANDLE h) : fd(FdOf(h)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Returns false so that a caller can record the error and leave in one statement. Pass errno
// straight away, before another call can change it.
bool Fail(int err) {
  SetLastError(Win32ErrorFromErrno(err));
  return false;
}

// The separator check keeps siblings out: with folder /a/b, the path /a/b/c matches but /a/bc does
// not. The folder itself does not match either, because the path must be longer.
bool UnderFolder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty()) return false;
  std::wstring f = vtl::win::FullPath(folder);
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == L'/';
}

// ENOENT means a missing file, or a missing folder on the way (ERROR_PATH_NOT_FOUND).
DWORD MissingError(const std::wstring& full) {
  // Expects a full path with a slash in it. For "/x" the slash is at 0 and the parent is "/",
  // since an empty substring would not name the root.
  size_t slash = full.rfind(L'/');
  std::wstring parent = slash == 0 ? L"/" : full.substr(0, slash);
  return vtl::win::DirectoryExists(parent) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring full = vtl::win::FullPath(path);
  std::string p = vtl::win::ToUtf8(full);
  int oflags = O_CLOEXEC;
  // With neither access bit set the file is opened read-only, because a descriptor needs some
  // access mode.
  bool r = access & GENERIC_READ, w = access & GENERIC_WRITE;
  oflags |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  struct stat st;
  // Must be asked before open: once O_CREAT has run, the file exists either way, and the last
  // error below could no longer tell a new file from an old one.
  const bool existed = ::stat(p.c_str(), &st) == 0;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // The mode matters just when open creates the file, and the umask still applies to it. Files
  // below the user configuration or common state folder get no group or other access.
  const bool private_file = UnderFolder(full, vtl::win::UserConfigFolder()) ||
                            UnderFolder(full, vtl::win::CommonStateFolder());
  int fd = ::open(p.c_str(), oflags, private_file ? 0600 : 0666);
  if (fd < 0) {
    int e = errno;
    // EEXIST is mapped here because the general table turns it into ERROR_ALREADY_EXISTS, which
    // this function keeps for a successful open of an existing file.
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : e == ENOENT ? MissingError(full) : Win32ErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  // Linux lets a directory be opened read-only, so it has to be turned away after the open.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = Register(std::make_shared<FileObject>(fd));
  // The last error is set on success too: callers read ERROR_ALREADY_EXISTS together with a valid
  // handle to learn that the file was there before.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return h;
}

BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, void*) {
  if (written) *written = 0;
  if (!data && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Fd fd(file);
  if (fd.fd < 0) return FALSE;
  DWORD done = 0;
  const char* p = static_cast<const char*>(data);
  // One write may take fewer bytes than asked, so the loop goes on from where it stopped. With
  // size 0 it does not run and the call succeeds.
  while (done < size) {
    ssize_t n = ::write(fd.fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes would repeat forever, so it ends the loop and is reported as a full
    // disk. The caller still learns how many bytes went out before the failure.
    if (n <= 0) {
      if (written) *written = done;
      return Fail(n == 0 ? ENOSPC : errno);
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD read, void*) {
  if (read) *read = 0;
  if (!data && size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Fd fd(file);
  if (fd.fd < 0) return FALSE;
  DWORD done = 0;
  char* p = static_cast<char*>(data);
  while (done < size) {
    ssize_t n = ::read(fd.fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (read) *read = done;
      return Fail(errno);
    }
    // End of file is a success with a short count: asking for 100 bytes with 30 left returns TRUE
    // and 30, and the next call returns TRUE and 0.
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

// Turns each method into an absolute target first, so that a position before the start can be
// reported as ERROR_NEGATIVE_SEEK. In a file of 100 bytes, FILE_END with -20 gives 80, while
// FILE_END with -120 gives -20 and fails without moving the offset.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method) {
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Fd fd(file);
  if (fd.fd < 0) return FALSE;
  off_t cur = ::lseek(fd.fd, 0, SEEK_CUR);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cur : 0;
  if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return Fail(errno);
    base = st.st_size;
  }
  if (base + distance.QuadPart < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  // Moving the duplicate moves the handle's own position, because both refer to the same open
  // file.
  off_t pos = ::lseek(fd.fd, base + distance.QuadPart, SEEK_SET);
  if (pos < 0) return Fail(errno);
  if (new_position) new_position->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  Fd fd(file);
  if (fd.fd < 0) return FALSE;
  // The new end is the current position, so callers seek first. A position past the old end makes
  // the file longer, filled with zeros.
  off_t pos = ::lseek(fd.fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(fd.fd, pos) != 0) return Fail(errno);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Fd fd(file);
  if (fd.fd < 0) return FALSE;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return Fail(errno);
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  Fd fd(file);
  if (fd.fd < 0) return FALSE;
  if (::fsync(fd.fd) != 0) return Fail(errno);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string p = path ? vtl::win::ToUtf8(path) : std::string();
  if (!path || p.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (::unlink(p.c_str()) != 0) {
    // errno is saved because the folder lookup in MissingError makes further system calls that can
    // overwrite it.
    int e = errno;
    SetLastError(e == EISDIR   ? ERROR_ACCESS_DENIED
                 : e == ENOENT ? MissingError(vtl::win::FullPath(path))
                               : Win32ErrorFromErrno(e));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!from || !to || !*from || !*to) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string a = vtl::win::ToUtf8(from), b = vtl::win::ToUtf8(to);
  int r;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    r = ::rename(a.c_str(), b.c_str());
  } else {
    // The kernel checks the target and renames in one step, failing with EEXIST if the target is
    // there.
    r = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {  // a file system without no-replace renames
      struct stat st;
      // lstat looks at the name itself, so a dangling link counts as an existing target. In that
      // case r keeps its failure value and the EEXIST set here is reported below.
      if (::lstat(b.c_str(), &st) == 0) {
        errno = EEXIST;
      } else {
        r = ::rename(a.c_str(), b.c_str());
      }
    }
  }
  if (r != 0) {
    int e = errno;
    SetLastError(e == ENOENT ? MissingError(vtl::win::FullPath(from)) : Win32ErrorFromErrno(e));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, 0); }

// ---------------------------------------------------------------------------------------------
// Mappings

namespace {

// The reference keeps the mapping object, and with it the presence lock of a named one, alive
// while the view exists, even after the mapping handle is closed.
struct View {
  std::shared_ptr<MappingObject> mapping;
  size_t length;
};
struct Views {
  std::mutex mu;
  // Ordered by base address, because FlushViewOfFile has to find the view that contains an address
  // inside it.
  std::map<const char*, View> map;
};
Views& views() {
  static auto* v = new Views;
  return *v;
}

// Takes over the descriptor: the object closes it, so the caller must not.
HANDLE NewMapping(int fd, uint64_t size, bool writable) {
  return Register(std::make_shared<MappingObject>(fd, size, writable));
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCWSTR name) {
  if (protect != PAGE_READONLY && protect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool writable = protect == PAGE_READWRITE;
  // The two halves form one 64-bit size: high 1 and low 0 make 4 GiB.
  uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  std::wstring n = NameOf(name);
  if (file == INVALID_HANDLE_VALUE) {
    // Without a file there is nothing to take a size from, so it has to be given.
    if (size == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    int fd;
    bool existed = false;
    if (n.empty()) {
      // An unnamed mapping needs no path; the memory lives as long as a descriptor or a view
      // refers to it.
      fd = ::memfd_create("vtl-mapping", MFD_CLOEXEC);
    } else {
      // The shared lock on this descriptor marks the name as in use, so the descriptor must stay
      // open for the life of the mapping object.
      fd = OpenPresence(NamedObjectFile(n, ".map"), false, &existed);
    }
    if (fd < 0) {
      SetLastError(Win32ErrorFromErrno(errno));
      return nullptr;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !existed) ok = ::ftruncate(fd, 0) == 0;  // nobody maps it: start zeroed
    // An object in use may grow but is not cut, since views of the lost pages would fault. With
    // 4096 bytes in place, a request for 8192 extends the file, and one for 1024 leaves it alone
    // and takes on 4096 as its size.
    if (ok && (!existed || static_cast<uint64_t>(st.st_size) < size)) {
      ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    }
    if (!ok) {
      int e = errno;
      ::close(fd);
      SetLastError(Win32ErrorFromErrno(e));
      return nullptr;
    }
    if (existed && static_cast<uint64_t>(st.st_size) > size) size = static_cast<uint64_t>(st.st_size);
    HANDLE h = NewMapping(fd, size, writable);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  }
  Fd fd(file);
  if (fd.fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return nullptr;
  }
  // Size 0 means the whole file as it is now. An empty file is refused because there would be
  // nothing to map.
  if (size == 0) {
    if (st.st_size == 0) {
      SetLastError(ERROR_FILE_INVALID);
      return nullptr;
    }
    size = static_cast<uint64_t>(st.st_size);
  } else if (size > static_cast<uint64_t>(st.st_size)) {
    // A mapping larger than the file extends the file first, as touching pages beyond its end
    // would fault. That changes the file, so a read-only mapping may not ask for it.
    if (!writable || ::ftruncate(fd.fd, static_cast<off_t>(size)) != 0) {
      SetLastError(writable ? Win32ErrorFromErrno(errno) : ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  // Clearing the field stops the Fd destructor from closing a descriptor that the mapping object
  // now owns.
  int own = fd.fd;
  fd.fd = -1;  // the mapping keeps the duplicate
  HANDLE h = NewMapping(own, size, writable);
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
  std::wstring n = NameOf(name);
  if (n.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Opens just a name that some holder has locked; a file left over from an earlier run is
  // reported as not found.
  int fd = OpenPresence(NamedObjectFile(n, ".map"), true, nullptr);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return NewMapping(fd, static_cast<uint64_t>(st.st_size), (access & FILE_MAP_WRITE) != 0);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size) {
  std::shared_ptr<MappingObject> m;
  {
    std::lock_guard<std::mutex> lk(DispatchLock());
    // Once the reference is held, the lock can go: closing the handle during mmap no longer
    // destroys the object.
    m = std::dynamic_pointer_cast<MappingObject>(LookupLocked(mapping));
  }
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const bool write = (access & FILE_MAP_WRITE) != 0;
  if (write && !m->writable_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  // The offset is tested before the subtraction so that it cannot wrap below zero. With a mapping
  // of 10000 bytes and offset 8192, 1808 bytes remain, so a size of 2000 is refused and a size of
  // 0 maps those 1808.
  if (offset % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) != 0 || offset >= m->size_ || size > m->size_ - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t length = size ? size : static_cast<size_t>(m->size_ - offset);
  void* p =
      ::mmap(nullptr, length, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED, m->fd_, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastError(Win32ErrorFromErrno(errno));
    return nullptr;
  }
  Views& v = views();
  std::lock_guard<std::mutex> lk(v.mu);
  v.map[static_cast<const char*>(p)] = View{std::move(m), length};
  return p;
}

BOOL UnmapViewOfFile(LPCVOID address) {
  // Declared outside the lock so that a last reference to the mapping is dropped after the lock is
  // released.
  View view;
  {
    Views& v = views();
    std::lock_guard<std::mutex> lk(v.mu);
    // Needs the exact address MapViewOfFile returned; an address inside the view is not accepted
    // here.
    auto it = v.map.find(static_cast<const char*>(address));
    if (it == v.map.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    view = std::move(it->second);
    // The entry goes before munmap. The other way round, a concurrent MapViewOfFile could be given
    // the same address and its fresh entry would be erased.
    v.map.erase(it);
  }
  ::munmap(const_cast<void*>(address), view.length);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID address, SIZE_T size) {
  const char* a = static_cast<const char*>(address);
  const char* base = nullptr;
  size_t length = 0;
  {
    Views& v = views();
    std::lock_guard<std::mutex> lk(v.mu);
    // Finds the first view that starts after the address, then steps back to the last one at or
    // below it. With views at 0x1000 and 0x9000, address 0x1800 finds 0x9000 and steps back to
    // 0x1000; the length test then rejects addresses in a gap.
    auto it = v.map.upper_bound(a);
    if (it != v.map.begin()) {
      --it;
      if (a >= it->first && a < it->first + it->second.length) {
        base = it->first;
        length = it->second.length;
      }
    }
  }
  if (!base) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // msync wants a page-aligned start, so it is rounded down from the view's aligned base. With
  // 4096-byte pages, an address 5000 bytes into the view starts the flush at 4096.
  const char* start = base + ((a - base) / page) * page;
  // Size 0 flushes up to the end of the view, and a larger range is cut off there.
  const char* end = size ? std::min(a + size, base + length) : base + length;
  if (::msync(const_cast<char*>(start), static_cast<size_t>(end - start), MS_SYNC) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
