// What a headless session needs of the program around it and does not own: the console the
// statistics block is printed on, and the cross-process table of running sessions. The
// console front end supplies both; without them the block is only kept (for the log) and the
// session is not registered.
#pragma once

#include <string>

namespace vtl::engine {

class StatusConsole {
 public:
  virtual ~StatusConsole() = default;
  // The console's width in characters; false when there is no console.
  virtual bool Width(int& columns) = 0;
  // Blanks the n full-width lines above the cursor and moves the cursor to the first of them;
  // with n = 0 only tests that the console can be reached. False when it cannot.
  virtual bool ClearLines(int n) = 0;
  // Prints the text as it is (never as a format); false when printing failed.
  virtual bool Print(const std::wstring& text) = 0;
};

// The running sessions of the machine, keyed by the session identifier. Two sessions may run
// with one identifier (two processes publishing the same stream): each has its own entry, by
// its process id, and a stop request for the identifier reaches both.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // Opens the table; false when it cannot be opened.
  virtual bool Open() = 0;
  // The process id text of the first entry for id; false when there is none.
  virtual bool Find(const std::wstring& id, std::wstring& process_id) = 0;
  // Removes the entry of id that belongs to process_id; false when there is none.
  virtual bool Remove(const std::wstring& id, const std::wstring& process_id) = 0;
  // False when that process has an entry for id already, or the table has no room.
  virtual bool Add(const std::wstring& id, const std::wstring& process_id) = 0;
  // The stop request of the entry of id that belongs to process_id; false when there is none.
  virtual bool StopRequested(const std::wstring& id, const std::wstring& process_id) = 0;
  virtual void Close() {}
};

// True when the process with that id runs the same program file as this process (the base
// names of both program files compared). False when the process is gone or cannot be read.
bool ProcessRunsThisProgram(const std::wstring& process_id);

}  // namespace vtl::engine
