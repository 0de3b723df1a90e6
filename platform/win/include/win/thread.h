// Threads: Win32-shaped creation returning a waitable HANDLE, ids, Sleep, and a thread class
// that stops by request and joins. Threads are never killed: an owner asks its thread to end
// and waits for it.
#pragma once

#include <functional>

#include "win/sync.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x4;  // not supported: creation fails with ERROR_NOT_SUPPORTED

// Starts a thread running fn(arg). The handle is signalled when fn returns; its result is the
// exit code. Closing the handle does not stop the thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE fn, LPVOID arg, DWORD flags,
                    LPDWORD thread_id);
// The C runtime's variant: the same thread, the handle as an integer (0 on failure).
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*fn)(void*), void* arg, unsigned flags,
                         unsigned* thread_id);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);

void Sleep(DWORD ms);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

namespace vtl::win {

// A worker thread with a stop request. The body receives the thread object and returns when
// StopRequested() becomes true (or earlier). The destructor requests a stop and joins.
class StoppableThread {
 public:
  using Body = std::function<DWORD(StoppableThread&)>;

  StoppableThread();
  ~StoppableThread();
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Starts the body; false when a thread already runs (not yet joined) or creation failed.
  bool Start(Body body);
  // Asks the body to end; does not wait.
  void RequestStop();
  bool StopRequested() const;
  // Manual-reset event set by RequestStop, for waits together with other handles.
  HANDLE StopEvent() const { return stop_event_; }
  // Sleeps up to ms; returns true at once when a stop is (or becomes) requested.
  bool WaitForStop(DWORD ms) const;
  // Waits for the body to return and gives its exit code (0 when no thread was started).
  // The stop request is cleared so that the object can be started again.
  DWORD Join();
  bool Running() const;

 private:
  HANDLE stop_event_ = nullptr;
  HANDLE thread_ = nullptr;
  Body body_;
};

}  // namespace vtl::win
