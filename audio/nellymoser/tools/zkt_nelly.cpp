#include "zkt_nelly.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "nellymoser/nci.h"
#include "zktmux/zkt_format.h"

namespace vtl::nelly {
namespace {

class PosixFileStream : public IStream {
 public:
  explicit PosixFileStream(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {}
  ~PosixFileStream() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    const auto* p = static_cast<const char*>(pv);
    ULONG done = 0;
    while (done < cb) {
      const ssize_t n = ::write(fd_, p + done, cb - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return STG_E_MEDIUMFULL;
      }
      if (n == 0) break;
      done += static_cast<ULONG>(n);
    }
    if (written) *written = done;
    return done == cb ? S_OK : STG_E_MEDIUMFULL;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* np) override {
    const int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR : SEEK_END;
    const off_t r = lseek(fd_, move.QuadPart, whence);
    if (r < 0) return E_FAIL;
    if (np) np->QuadPart = static_cast<ULONGLONG>(r);
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER n) override {
    return ftruncate(fd_, static_cast<off_t>(n.QuadPart)) == 0 ? S_OK : E_FAIL;
  }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  int fd_;
};

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::string WriteFramesToZkt(const std::vector<uint8_t>& frames_data, uint32_t rate, const std::string& path) {
  const auto flags = zkt::AudioFlags({zkt::AudioCodec::Nellymoser, rate, 16, 1});
  if (!flags) return "sampling rate " + std::to_string(rate) + " Hz cannot be stored as Nellymoser in ZKT";
  PosixFileStream stream(path);
  if (!stream.ok()) return "cannot create " + path + ": " + std::strerror(errno);
  zkt::ZktFileWriter writer(&stream);
  // An empty ECMA array as the metadata object: the file carries audio tags only.
  if (FAILED(writer.Begin(true, false, std::string("\x08\0\0\0\0\0\0\x09", 8)))) return "cannot write " + path;
  const size_t frames = frames_data.size() / 64;
  const uint32_t per_tag = zkt::NellymoserFramesPerTag(rate);
  std::vector<uint8_t> body;
  for (size_t f = 0; f < frames; ++f) {
    if (body.empty()) body.push_back(*flags);
    body.insert(body.end(), frames_data.begin() + 64 * f, frames_data.begin() + 64 * (f + 1));
    if ((f + 1) % per_tag == 0 || f + 1 == frames) {
      const size_t first = (f / per_tag) * per_tag;
      const REFERENCE_TIME t = static_cast<REFERENCE_TIME>(static_cast<double>(first) * 256.0 / rate * 1e7);
      if (FAILED(writer.WriteTag(zkt::kTagAudio, zkt::AudioTimeMs(t), body.data(), body.size())))
        return "cannot write " + path;
      body.clear();
    }
  }
  if (!stream.Close()) return "cannot close " + path;
  return {};
}

std::string EncodePcmToZkt(const std::vector<int16_t>& pcm, uint32_t rate, const std::string& path) {
  if (!zkt::AudioFlags({zkt::AudioCodec::Nellymoser, rate, 16, 1}))
    return "sampling rate " + std::to_string(rate) + " Hz cannot be stored as Nellymoser in ZKT";
  nciHandle enc = nullptr;
  if (nciEncoderCreate(&enc) != NCI_NO_ERROR) return "out of memory";
  std::unique_ptr<nciHandleRecord, void (*)(nciHandleRecord*)> guard(enc, [](nciHandleRecord* h) { nciEncoderFree(&h); });
  const size_t frames = (pcm.size() + 128 + 255) / 256;
  std::vector<uint8_t> out(frames * 64);
  int16_t block[256];
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < 256; ++i) {
      const size_t at = f * 256 + i;
      block[i] = at < pcm.size() ? pcm[at] : 0;
    }
    nciIOBlock io;
    io.pPCMBuffer = block;
    io.wSamplesInPCMBuffer = 256;
    io.pBitstreamBuffer = &out[64 * f];
    io.wBitstreamLength = 64;
    if (nciEncode(enc, &io) != NCI_NO_ERROR) return "encoder failure";
  }
  return WriteFramesToZkt(out, rate, path);
}

std::string ReadWav16(const std::string& path, std::vector<int16_t>& pcm, uint32_t& rate) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot open " + path + ": " + std::strerror(errno);
  std::vector<unsigned char> data;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0)
    return path + " is not a RIFF/WAVE file";
  bool have_fmt = false;
  size_t pos = 12;
  while (pos + 8 <= data.size()) {
    const uint32_t size = Le32(&data[pos + 4]);
    const size_t body = pos + 8;
    const size_t avail = data.size() - body;
    if (std::memcmp(&data[pos], "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) return "truncated format chunk";
      const uint16_t tag = Le16(&data[body]);
      const uint16_t channels = Le16(&data[body + 2]);
      rate = Le32(&data[body + 4]);
      const uint16_t bits = Le16(&data[body + 14]);
      bool pcm_tag = tag == 1;
      if (tag == 0xFFFE && size >= 40 && avail >= 40) pcm_tag = Le16(&data[body + 24]) == 1;
      if (!pcm_tag || bits != 16) return "only 16-bit PCM WAV files are supported";
      if (channels != 1) return "only mono WAV files are supported (the codec is mono)";
      have_fmt = true;
    } else if (std::memcmp(&data[pos], "data", 4) == 0) {
      if (!have_fmt) return "data chunk before the format chunk";
      const size_t bytes = size < avail ? size : avail;  // a truncated file keeps what it has
      pcm.resize(bytes / 2);
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(Le16(&data[body + 2 * i]));
      return {};
    }
    if (size > avail) break;
    pos = body + size + (size & 1);
  }
  return have_fmt ? "no data chunk" : "no format chunk";
}

}  // namespace vtl::nelly
