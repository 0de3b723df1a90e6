// Real peers for interoperability tests: nginx with the RTMP module on a free loopback
// port in its own prefix folder, and ffmpeg to make fixtures and check recordings.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rtmp_testing/scripted_server.h"

extern char** environ;

namespace rtmp_test {

inline std::string MakeTempDir(const char* tag) {
  std::string t = std::string("/tmp/vtl-") + tag + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  chmod(buf.data(), 0755);
  return buf.data();
}

inline int RunShell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string Capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Waits until a server started as `pid` accepts on `port`; false (and `pid` reaped and set
// to -1) when it exits first.
inline bool WaitUntilListening(pid_t* pid, int port) {
  bool exited = false;
  const bool up = vtl::testing::WaitUntil(
      [&] {
        int status;
        exited = waitpid(*pid, &status, WNOHANG) == *pid;
        return exited || PortAccepts(port);
      },
      vtl::testing::kHangTimeout, std::chrono::milliseconds(20));
  if (exited) *pid = -1;
  return up && !exited;
}

inline const char* kNginx = "/usr/sbin/nginx";
inline const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

inline bool NginxAvailable() { return access(kNginx, X_OK) == 0 && access(kRtmpModule, R_OK) == 0; }

class NginxServer {
 public:
  NginxServer() {
    prefix_ = MakeTempDir("nginx");
    record_dir_ = prefix_ + "/rec";
    mkdir(record_dir_.c_str(), 0777);
    chmod(record_dir_.c_str(), 0777);  // the worker may run as nobody
    port_ = ClosedPort();
    std::ofstream conf(prefix_ + "/nginx.conf");
    conf << "load_module " << kRtmpModule << ";\n"
         << "daemon off;\nmaster_process off;\n"
         << "error_log " << prefix_ << "/error.log info;\n"
         << "pid " << prefix_ << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    application live {\n      live on;\n      meta copy;\n      record all;\n"
         << "      record_path " << record_dir_ << ";\n    }\n  }\n}\n";
  }
  ~NginxServer() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
  bool Start() {
    const std::string conf = prefix_ + "/nginx.conf";
    const std::string err = prefix_ + "/error.log";
    std::vector<std::string> args = {kNginx, "-p", prefix_, "-c", conf, "-e", err};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ) != 0) return false;
    return WaitUntilListening(&pid_, port_);
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  const std::string& record_dir() const { return record_dir_; }
  const std::string& prefix() const { return prefix_; }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live"; }
  std::string ErrorLog() const { return Capture("cat " + prefix_ + "/error.log 2>/dev/null | tail -20"); }

  // The recording of stream `name` once nginx has closed it: the stream ended and every tag
  // it received is in the file.
  std::string Recording(const std::string& name) const {
    const std::string path = record_dir_ + "/" + name + ".flv";
    vtl::testing::WaitUntil([&] { return access(path.c_str(), R_OK) == 0 && !HasOpen(path); },
                            vtl::testing::kHangTimeout, std::chrono::milliseconds(20));
    return path;
  }

 private:
  // Whether the server process (one process: no master) holds `path` open.
  bool HasOpen(const std::string& path) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_error;
      if (fs::read_symlink(it->path(), link_error) == path) return true;
    }
    return false;
  }

  std::string prefix_, record_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Makes an FLV-structured fixture with ffmpeg and stores it as a ZKT file.
inline bool MakeZktFixture(const std::string& dir, const std::string& name, const std::string& ffmpeg_inputs) {
  const std::string flv = dir + "/" + name + ".flv";
  const std::string cmd = "ffmpeg -nostdin -v error -y " + ffmpeg_inputs + " -f flv " + flv;
  if (RunShell(cmd) != 0) return false;
  std::fstream f(flv, std::ios::in | std::ios::out | std::ios::binary);
  f.write("ZKT", 3);
  f.close();
  return std::rename(flv.c_str(), (dir + "/" + name + ".zkt").c_str()) == 0;
}

}  // namespace rtmp_test
