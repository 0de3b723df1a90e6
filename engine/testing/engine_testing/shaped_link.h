// A slow link for congestion tests: a network namespace of this process's own (named by its
// pid) whose loopback is shaped with a token bucket. The calling thread enters it, so every
// thread and process it starts afterwards (the session's threads, nginx, ffmpeg) talks over
// the shaped loopback; the destructor comes back to the original namespace and deletes it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/auto_adjust.h"

namespace vtl::engine::testing {

class ShapedLink {
 public:
  // Enters a fresh namespace with its loopback up and shaped to `rate` (a tc rate: "400kbit").
  // On failure error() says why (no root, no namespaces, no tc) and nothing is left behind.
  explicit ShapedLink(const std::string& rate) : name_("vtl_shaped_" + std::to_string(getpid())) {
    if (geteuid() != 0) {
      error_ = "network namespaces need root";
      return;
    }
    Run("ip netns delete " + name_ + " 2>/dev/null");  // a namespace left by an earlier crash
    if (Run("ip netns add " + name_ + " 2>&1") != 0) {
      error_ = "'ip netns add' failed: network namespaces cannot be made here";
      return;
    }
    created_ = true;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (!entered) {
      error_ = "cannot enter the network namespace";
      return;
    }
    entered_ = true;
    // A token bucket passes no packet larger than its burst: the loopback's 64 KiB packets
    // would never leave, so the link gets an Ethernet-sized MTU.
    if (Run("ip link set lo mtu 1500 up") != 0) {
      error_ = "cannot bring the namespace's loopback up";
      return;
    }
    // The sender's socket buffer of a slow path: a few round trips, not the megabytes a fast
    // loopback earns, which would hide the congestion from the sender for many seconds.
    Run("sysctl -qw net.ipv4.tcp_wmem='4096 16384 65536'");
    if (Run("tc qdisc add dev lo root " + Bucket(rate)) != 0) error_ = "tc cannot shape the loopback (tbf missing?)";
  }
  ~ShapedLink() {
    if (entered_ && original_ >= 0) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) close(original_);
    if (created_) Run("ip netns delete " + name_);
  }
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // A new rate for the same bucket.
  bool Shape(const std::string& rate) { return Run("tc qdisc change dev lo root " + Bucket(rate)) == 0; }
  // Bytes the shaped loopback has sent so far (its qdisc's count).
  uint64_t SentBytes() const {
    FILE* p = popen("tc -s qdisc show dev lo", "r");
    if (!p) return 0;
    char line[512];
    unsigned long long bytes = 0;
    while (fgets(line, sizeof line, p))
      if (std::sscanf(line, " Sent %llu bytes", &bytes) == 1) break;
    pclose(p);
    return bytes;
  }

 private:
  static std::string Bucket(const std::string& rate) { return "tbf rate " + rate + " burst 16kbit latency 2s"; }
  static int Run(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string name_;
  std::string error_;
  bool created_ = false, entered_ = false;
  int original_ = -1;
};

// The wall clock sped up: every poll interval divided by `divisor`, so a test sees the same
// decisions in a fraction of the time (the network keeps its real pace).
class FastClock final : public AutoAdjustClock {
 public:
  explicit FastClock(uint32_t divisor) : divisor_(divisor) {}
  bool WaitInterval(SimpleThread& thread, uint32_t ms) override { return thread.Sleep(std::max(ms / divisor_, 1u)); }

 private:
  uint32_t divisor_;
};

}  // namespace vtl::engine::testing
