/*
 * Rebuilds the index of recordings that were never finished, using the journal beside them.
 * RecoverUnfinishedZkmFiles scans a folder for journals, drops those whose recording is gone,
 * skips recordings still being written and passes the rest to RecoverZkm. That reads and parses
 * the journal, then lets a ZkmWriter rebuild the file.
 */
#include "zktmux/zkm_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win/output_file.h"
#include "zktmux/zkm_journal.h"

namespace vtl::zktmux::zkm {

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>* out) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named pipe
  // before the type is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // A journal is small: a day of samples is a few tens of megabytes.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t{1} << 30)) {
    ::close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // After a read error or an early end the bytes read so far are kept, since the parser copes with
  // a cut-off tail.
  out->resize(done);
  return true;
}

}  // namespace

RecoveryResult RecoverZkm(const std::string& path) {
  RecoveryResult r;
  const std::string journal_path = JournalPath(path);
  std::vector<uint8_t> bytes;
  if (!ReadWhole(journal_path, &bytes)) {
    r.message = "The unfinished file " + path + " has no readable journal (" + journal_path + ").";
    return r;
  }
  Journal j;
  if (!ParseJournal(bytes.data(), bytes.size(), &j)) {
    r.message = "The journal " + journal_path + " is not a ZKM journal; " + path + " was left as it is.";
    return r;
  }
  ZkmWriter writer;
  r = writer.RebuildIndex(path, j);
  // The rebuilding writer was not given the journal's path, so the journal is removed here. After
  // a failure it stays, and recovery can be tried again.
  if (r.ok) ::unlink(journal_path.c_str());
  return r;
}

std::vector<RecoveryResult> RecoverUnfinishedZkmFiles(const std::string& folder) {
  std::vector<RecoveryResult> results;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return results;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    const size_t k = sizeof kJournalSuffix - 1;
    if (name.size() > k && name.compare(name.size() - k, k, kJournalSuffix) == 0) names.push_back(name);
  }
  ::closedir(dir);
  const std::string prefix = folder.empty() ? std::string() : folder.back() == '/' ? folder : folder + "/";
  // The names were collected beforehand because this loop removes files from the folder.
  for (const std::string& name : names) {
    const std::string journal = prefix + name;
    const std::string file = journal.substr(0, journal.size() - (sizeof kJournalSuffix - 1));
    struct stat st {};
    if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::lstat(file.c_str(), &st) != 0) {
      RecoveryResult r;
      // Just a missing recording makes its journal useless. Other lstat errors leave the journal
      // alone, and errno has to be read before unlink can change it.
      if (errno == ENOENT && ::unlink(journal.c_str()) == 0)
        r.message = "Removed the journal " + journal + ": its file is gone.";
      else
        continue;
      results.push_back(r);
      continue;
    }
    if (!S_ISREG(st.st_mode) || vtl::win::FileBeingWritten(file)) continue;  // a running session's
    results.push_back(RecoverZkm(file));
  }
  return results;
}

}  // namespace vtl::zktmux::zkm
