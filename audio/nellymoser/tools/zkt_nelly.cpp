#include "zkt_nelly.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "dshow/stream_members.h"
#include "nellymoser/nci.h"
#include "wav_reader.h"
#include "zktmux/zkt_format.h"

namespace vtl::nelly {
namespace {

// The output file behind the ZKT writer. Writes are gathered in a buffer (a tag is a few
// hundred bytes; one system call each would cost more than the writing), which goes out when
// full, before a seek or a size change, and at Close, where a failure is reported.
class PosixFileStream final : public vtl::dshow::StreamMembers {
 public:
  explicit PosixFileStream(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {}
  ~PosixFileStream() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Close() {
    const bool flushed = Flush();
    const int fd = fd_;
    fd_ = -1;
    return (fd < 0 || close(fd) == 0) && flushed;
  }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (buffer_.size() + cb > kBufferBytes && !Flush()) return STG_E_MEDIUMFULL;
    const auto* p = static_cast<const char*>(pv);
    buffer_.insert(buffer_.end(), p, p + cb);
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* np) override {
    if (!Flush()) return STG_E_MEDIUMFULL;
    const int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR : SEEK_END;
    const off_t r = lseek(fd_, move.QuadPart, whence);
    if (r < 0) return E_FAIL;
    if (np) np->QuadPart = static_cast<ULONGLONG>(r);
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER n) override {
    if (!Flush()) return STG_E_MEDIUMFULL;
    return ftruncate(fd_, static_cast<off_t>(n.QuadPart)) == 0 ? S_OK : E_FAIL;
  }

 private:
  bool Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool ok = done == buffer_.size();
    buffer_.clear();
    return ok;
  }

  static constexpr size_t kBufferBytes = 65536;
  int fd_;
  std::vector<char> buffer_;
};

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Nellymoser frames into a ZKT file as they come: the frames of one tag are gathered, then
// written; nothing else is held.
class FrameWriter {
 public:
  std::string Open(uint32_t rate, const std::string& path) {
    rate_ = rate;
    path_ = path;
    flags_ = vtl::zktmux::zkt::AudioFlags({vtl::zktmux::zkt::AudioCodec::Nellymoser, rate, 16, 1});
    if (!flags_) return "sampling rate " + std::to_string(rate) + " Hz cannot be stored as Nellymoser in ZKT";
    stream_ = std::make_unique<PosixFileStream>(path);
    if (!stream_->ok()) return "cannot create " + path + ": " + std::strerror(errno);
    writer_ = std::make_unique<vtl::zktmux::zkt::ZktFileWriter>(stream_.get());
    // An empty ECMA array as the metadata object: the file carries audio tags only.
    if (FAILED(writer_->Begin(true, false, std::string("\x08\0\0\0\0\0\0\x09", 8)))) return "cannot write " + path;
    per_tag_ = vtl::zktmux::zkt::NellymoserFramesPerTag(rate);
    return {};
  }
  std::string Add(const uint8_t* frame) {
    if (body_.empty()) body_.push_back(*flags_);
    body_.insert(body_.end(), frame, frame + 64);
    return ++frames_ % per_tag_ == 0 ? Flush() : std::string();
  }
  std::string Finish() {
    if (std::string e = Flush(); !e.empty()) return e;
    if (!stream_->Close()) return "cannot write " + path_ + ": " + std::strerror(errno);
    return {};
  }

 private:
  std::string Flush() {
    if (body_.empty()) return {};
    const uint64_t first = (frames_ - 1) / per_tag_ * per_tag_;
    const REFERENCE_TIME t = static_cast<REFERENCE_TIME>(static_cast<double>(first) * 256.0 / rate_ * 1e7);
    const bool ok = SUCCEEDED(
        writer_->WriteTag(vtl::zktmux::zkt::kTagAudio, vtl::zktmux::zkt::AudioTimeMs(t), body_.data(), body_.size()));
    body_.clear();
    return ok ? std::string() : "cannot write " + path_;
  }

  uint32_t rate_ = 0;
  std::string path_;
  std::optional<uint8_t> flags_;
  std::unique_ptr<PosixFileStream> stream_;
  std::unique_ptr<vtl::zktmux::zkt::ZktFileWriter> writer_;
  uint32_t per_tag_ = 1;
  uint64_t frames_ = 0;
  std::vector<uint8_t> body_;
};

// Encodes 256-sample blocks into a FrameWriter. The input is padded with silence so that every
// input sample leaves a decoder: 128 samples of coding delay plus the last partial frame.
class PcmEncoder {
 public:
  std::string Open(uint32_t rate, const std::string& path) {
    if (nciEncoderCreate(&enc_) != NCI_NO_ERROR) return "out of memory";
    return out_.Open(rate, path);
  }
  ~PcmEncoder() {
    if (enc_) nciEncoderFree(&enc_);
  }
  std::string Add(const int16_t* pcm, size_t n) {
    samples_ += n;
    while (n > 0) {
      const size_t k = std::min(n, 256 - fill_);
      std::copy(pcm, pcm + k, block_ + fill_);
      // The analyser drops what this object owns once a copy of unknown length lands in it.
      fill_ += k;  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
      pcm += k;
      n -= k;
      if (fill_ == 256)
        if (std::string e = Encode(); !e.empty()) return e;
    }
    return {};
  }
  std::string Finish() {
    const uint64_t frames = (samples_ + 128 + 255) / 256;
    while (coded_ < frames) {
      std::fill(block_ + fill_, block_ + 256, int16_t(0));
      fill_ = 256;
      if (std::string e = Encode(); !e.empty()) return e;
    }
    return out_.Finish();
  }

 private:
  std::string Encode() {
    uint8_t frame[64] = {};  // the encoder leaves bits it does not use as they are
    nciIOBlock io;
    io.pPCMBuffer = block_;
    io.wSamplesInPCMBuffer = 256;
    io.pBitstreamBuffer = frame;
    io.wBitstreamLength = 64;
    fill_ = 0;
    ++coded_;
    if (nciEncode(enc_, &io) != NCI_NO_ERROR) return "encoder failure";
    return out_.Add(frame);
  }

  nciHandle enc_ = nullptr;
  FrameWriter out_;
  int16_t block_[256] = {};
  size_t fill_ = 0;
  uint64_t samples_ = 0, coded_ = 0;
};

}  // namespace

std::string WriteFramesToZkt(const std::vector<uint8_t>& frames_data, uint32_t rate, const std::string& path) {
  FrameWriter w;
  if (std::string e = w.Open(rate, path); !e.empty()) return e;
  for (size_t f = 0; f + 64 <= frames_data.size(); f += 64)
    if (std::string e = w.Add(&frames_data[f]); !e.empty()) return e;
  return w.Finish();
}

std::string EncodePcmToZkt(const std::vector<int16_t>& pcm, uint32_t rate, const std::string& path) {
  PcmEncoder enc;
  if (std::string e = enc.Open(rate, path); !e.empty()) return e;
  if (std::string e = enc.Add(pcm.data(), pcm.size()); !e.empty()) return e;
  return enc.Finish();
}

std::string EncodeWavToZkt(const std::string& in, const std::string& out) {
  vtl_tools::WavReader wav;
  switch (wav.Open(in)) {
    case vtl_tools::WavReader::Error::kNone: break;
    case vtl_tools::WavReader::Error::kOpen: return "cannot open " + in + ": " + std::strerror(errno);
    case vtl_tools::WavReader::Error::kNotWave: return in + " is not a RIFF/WAVE file";
    case vtl_tools::WavReader::Error::kBrokenFmt: return "truncated format chunk";
    case vtl_tools::WavReader::Error::kDataBeforeFmt: return "data chunk before the format chunk";
    case vtl_tools::WavReader::Error::kNoFmt: return "no format chunk";
    case vtl_tools::WavReader::Error::kNoData: return "no data chunk";
  }
  const vtl_tools::WavFormat& f = wav.format();
  if (f.format != 1 || f.bits != 16) return "only 16-bit PCM WAV files are supported";
  if (f.channels != 1) return "only mono WAV files are supported (the codec is mono)";
  const uint32_t rate = static_cast<uint32_t>(f.rate);
  PcmEncoder enc;
  if (std::string e = enc.Open(rate, out); !e.empty()) return e;
  // One block of input at a time: memory stays flat however long the file.
  unsigned char bytes[65536];
  int16_t pcm[sizeof bytes / 2];
  while (const size_t got = wav.Read(bytes, sizeof bytes)) {
    for (size_t i = 0; i < got / 2; ++i) pcm[i] = static_cast<int16_t>(Le16(&bytes[2 * i]));
    if (std::string e = enc.Add(pcm, got / 2); !e.empty()) return e;
  }
  if (wav.failed()) return "reading " + in + " failed";
  return enc.Finish();
}

}  // namespace vtl::nelly
