// The second thread of the SSE2 core's two-half pipeline: one helper thread per encoder that
// runs one job beside the caller and sleeps in between. It waits on a condition variable, never
// by spinning, so an encoder fed in real time costs no processor time between its calls.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vtl::mp3 {

class HalfWorker {
 public:
  // Starts the helper thread; returns null when it cannot be started (the caller then runs
  // both halves itself).
  static HalfWorker* start();
  // Stops and joins the helper thread.
  ~HalfWorker();
  HalfWorker(const HalfWorker&) = delete;
  HalfWorker& operator=(const HalfWorker&) = delete;

  // Runs job(arg) on the helper thread while the caller runs own(own_arg); returns when both
  // have finished.
  void run_beside(void (*job)(void*), void* arg, void (*own)(void*), void* own_arg);

 private:
  HalfWorker() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  void (*job_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool pending_ = false, stop_ = false;
  std::thread thread_;
};

// Processors this process may run on (its affinity mask), at least 1.
int usable_processors();

}  // namespace vtl::mp3
