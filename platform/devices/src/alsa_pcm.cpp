// Opening an ALSA capture PCM without waiting (see alsa_pcm.h).
#include "alsa_pcm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtl::devices::real {
namespace {

void Silent(const char*, int, const char*, int, const char*, ...) {}

// The named pipe a PCM of type "file" captures from, or "" for any other PCM.
std::string InputPipe(const std::string& name) {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return {};
  std::string path;
  snd_config_t* def = nullptr;
  if (snd_config_search_definition(top, "pcm", name.c_str(), &def) >= 0) {
    snd_config_t* node = nullptr;
    const char* type = nullptr;
    const char* infile = nullptr;
    struct stat st {};
    if (snd_config_search(def, "type", &node) >= 0 && snd_config_get_string(node, &type) >= 0 &&
        std::strcmp(type, "file") == 0 && snd_config_search(def, "infile", &node) >= 0 &&
        snd_config_get_string(node, &infile) >= 0 && ::stat(infile, &st) == 0 && S_ISFIFO(st.st_mode))
      path = infile;
    snd_config_delete(def);
  }
  snd_config_unref(top);
  return path;
}

}  // namespace

int CapturePcm::Open(const std::string& name) {
  Close();
  snd_lib_error_set_handler(&Silent);  // the library reports through results, never on stderr
  if (const std::string pipe = InputPipe(name); !pipe.empty()) {
    pipe_fd_ = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (pipe_fd_ < 0) return -errno;  // the library's own open would wait for a writer for ever
  }
  const int r = snd_pcm_open(&pcm_, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (r < 0) {
    pcm_ = nullptr;
    Close();
  }
  return r;
}

void CapturePcm::Close() {
  if (pcm_) snd_pcm_close(pcm_);
  pcm_ = nullptr;
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  pipe_fd_ = -1;
}

long CapturePcm::HeldFrames(size_t frame_bytes) const {
  if (pipe_fd_ < 0) return -1;
  int bytes = 0;
  if (::ioctl(pipe_fd_, FIONREAD, &bytes) < 0 || bytes < 0 || frame_bytes == 0) return 0;
  return static_cast<long>(static_cast<size_t>(bytes) / frame_bytes);
}

}  // namespace vtl::devices::real
