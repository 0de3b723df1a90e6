// The queue between the timecode reader and the multiplexer: the reader's callback pushes
// (stream time, timecode text) for every frame that passes the reader, on the capture
// streaming thread; the multiplexer looks up the time of the video frame it is about to
// write, on its writing thread. Push and lookup are serialised on the queue's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/timecode_plugin.h"

namespace vtl::engine {

struct TimecodeEntry {
  int64_t time = 0;                     // the frame's start time, 100-ns units
  char text[kTimecodeTextSize] = {};    // at most 11 characters and a NUL
  bool valid = false;                   // a timecode that may be sent (IsValidTimecodeText)
  std::unique_ptr<TimecodeEntry> next;  // the next newer entry
};

class TimecodeQueue {
 public:
  // More than half an hour of frames at 30 a second.
  static constexpr size_t kMaxEntries = 65536;

  TimecodeQueue() = default;
  ~TimecodeQueue();
  TimecodeQueue(const TimecodeQueue&) = delete;
  TimecodeQueue& operator=(const TimecodeQueue&) = delete;

  // Appends at the tail. A time earlier than the tail's means the stream times started
  // again (a new run of the graph): what is queued belongs to the old run and can never be
  // asked for, so it is dropped first. A capture graph that runs for hours without anyone
  // asking (a preview) keeps only the newest kMaxEntries.
  void Push(std::unique_ptr<TimecodeEntry> entry);
  // An entry of `time` with a copy of at most 11 characters of `text` (none for null).
  void Push(int64_t time, const char* text);

  // The timecode of the frame at `time`, into `text` (kTimecodeTextSize bytes):
  // - entries up to `time` are removed; the answer is the frame's own entry (exactly
  //   `time`); false when it is marked invalid or there is none: a frame whose timecode
  //   could not be read gets none, never another frame's;
  // - entries later than `time` stay, and never answer.
  // Time 0 is no different: the first frame the multiplexer writes (at 0) may come after
  // later frames were read, whose entries must stay; an earlier run's entries are dropped by
  // Push when the times start again.
  bool Lookup(int64_t time, char* text);

  // The head entry (owned by the queue) or null; the unlinked head or null; empties.
  const TimecodeEntry* Front() const;
  std::unique_ptr<TimecodeEntry> PopFront();
  void Clear();
  size_t size() const;

 private:
  std::unique_ptr<TimecodeEntry> PopFrontLocked();
  void ClearLocked();

  mutable std::mutex m_;
  std::unique_ptr<TimecodeEntry> head_;
  TimecodeEntry* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vtl::engine
