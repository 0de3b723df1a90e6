// Opening the files this program writes (recordings, session logs, crash records, reports).
// Such files are often made in folders other users can write to, so a name is never opened
// through a symbolic link as its last component (one planted there would redirect the write),
// a new name is created only if it is still new (O_EXCL), an existing name is opened only if
// it is a regular file or a device named directly (never a FIFO or socket another user could
// read), and opening never waits on a FIFO. Every writer creates its files
// through OpenOutputFile.
#pragma once

#include <sys/types.h>

#include <string>

namespace vtl::win {

// What OpenOutputFile does with a name that exists already.
enum class IfExists {
  kFail,      // EEXIST
  kTruncate,  // emptied
  kKeep,      // opened as it is
};

// `access` is O_WRONLY or O_RDWR, with O_APPEND if wanted; close-on-exec is always set. A new
// file gets `mode` (less the umask). Returns the descriptor, or -1 with errno: ELOOP for a
// symbolic link, EINVAL for an existing entry that is neither a regular file nor a device. It makes only
// async-signal-safe calls, so the crash reporter's handler uses it too.
int OpenOutputFile(const char* path, int access, IfExists if_exists, mode_t mode);

// Why OpenOutputFile failed, as a phrase about the file: "it is a symbolic link, which is not
// followed", "it is neither a regular file nor a device", or the system's text.
std::string OutputFileErrorText(int error);

// Marks an open output file as being written by this process, until the descriptor is
// closed (an advisory lock). Another session asks FileBeingWritten before it moves the file.
void MarkFileBeingWritten(int fd);
// True when a writer holds the mark on the regular file at `path` (a symbolic link there is
// not followed).
bool FileBeingWritten(const std::string& path);

}  // namespace vtl::win
