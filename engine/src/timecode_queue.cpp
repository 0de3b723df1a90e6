#include "engine/timecode_queue.h"

#include <cstring>

namespace vtl::engine {

TimecodeQueue::~TimecodeQueue() { ClearLocked(); }

void TimecodeQueue::Push(std::unique_ptr<TimecodeEntry> entry) {
  if (!entry) return;
  entry->next.reset();
  std::lock_guard<std::mutex> l(m_);
  if (tail_ && entry->time < tail_->time) ClearLocked();
  TimecodeEntry* added = entry.get();
  if (tail_)
    tail_->next = std::move(entry);
  else
    head_ = std::move(entry);
  tail_ = added;
  if (++size_ > kMaxEntries) PopFrontLocked();
}

void TimecodeQueue::Push(int64_t time, const char* text) {
  auto entry = std::make_unique<TimecodeEntry>();
  entry->time = time;
  if (text) {
    // The reader's buffer holds 11 characters and a NUL; never more is read from it.
    const size_t n = strnlen(text, kTimecodeTextLength);
    std::memcpy(entry->text, text, n);
    entry->text[n] = '\0';
  }
  entry->valid = IsValidTimecodeText(entry->text);
  Push(std::move(entry));
}

bool TimecodeQueue::Lookup(int64_t time, char* text) {
  std::unique_ptr<TimecodeEntry> answer;
  {
    std::lock_guard<std::mutex> l(m_);
    // Older entries belong to frames that were dropped on the way: they go, and never answer
    // for another frame. Only the frame's own entry is its timecode.
    while (head_ && head_->time <= time) {
      std::unique_ptr<TimecodeEntry> front = PopFrontLocked();
      if (front->time == time) {
        answer = std::move(front);
        break;
      }
    }
  }
  if (!answer || !answer->valid || !text) return false;
  std::memcpy(text, answer->text, kTimecodeTextSize);
  return true;
}

const TimecodeEntry* TimecodeQueue::Front() const {
  std::lock_guard<std::mutex> l(m_);
  return head_.get();
}

std::unique_ptr<TimecodeEntry> TimecodeQueue::PopFront() {
  std::lock_guard<std::mutex> l(m_);
  return PopFrontLocked();
}

void TimecodeQueue::Clear() {
  std::lock_guard<std::mutex> l(m_);
  ClearLocked();
}

size_t TimecodeQueue::size() const {
  std::lock_guard<std::mutex> l(m_);
  return size_;
}

std::unique_ptr<TimecodeEntry> TimecodeQueue::PopFrontLocked() {
  if (!head_) return nullptr;
  std::unique_ptr<TimecodeEntry> front = std::move(head_);
  head_ = std::move(front->next);
  if (!head_) tail_ = nullptr;
  --size_;
  return front;
}

void TimecodeQueue::ClearLocked() {
  // Unlinked one by one: a long queue is not freed by a deep chain of destructors.
  while (head_) head_ = std::move(head_->next);
  tail_ = nullptr;
  size_ = 0;
}

}  // namespace vtl::engine
