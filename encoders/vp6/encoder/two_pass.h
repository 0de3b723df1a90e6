// Two-pass coding. The first pass codes the clip at a fixed quantiser and writes one text
// statistics line per frame, plus a summary line (the averages) when the encoder goes away.
// The second pass reads the summary at start, then before each frame reads that frame's line,
// looks ahead to place the next key frame and to share the bits among key-frame groups, and
// plans golden-frame boosts.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace vtl::vp6 {

struct EncoderInstance;
struct EncodedFrameInfo;
struct EncoderSettings;

// One frame's statistics, or (with Count > 0) a sum or average of several.
struct FirstPassRecord {
  int Frame = 0;
  int Count = 0;
  int Key = 0;
  int Golden = 0;
  double BitsPerMb = 0, SqBitsPerMb = 0;
  double Inter = 0, Intra = 0;  // prediction errors per macroblock
  double Motion = 0, VarX = 0, VarY = 0;
  double PctMotion = 0, PctNewMotion = 0, PctGolden = 0;
  // Kept in memory only.
  int QIndex = 0;
  double Constant = 0;
};

void ClearPassRecord(FirstPassRecord* r);
void AddPassRecord(FirstPassRecord* sum, const FirstPassRecord& r);
void AveragePassRecord(FirstPassRecord* sum);
// 0, or -1 when the line could not be written.
int WritePassRecord(FILE* f, const FirstPassRecord& r);
// 0, or -1 at end of file and for a line that is not a well-formed record (wrong field count,
// text that is not a plain finite decimal number, negative or absurdly large values).
int ReadPassRecord(FILE* f, FirstPassRecord* r);
// The line parser behind ReadPassRecord (line without its newline, n bytes).
bool ParsePassRecordLine(const char* line, size_t n, FirstPassRecord* r);
// Writes the header line both files start with.
int WritePassHeader(FILE* f);
// Skips the first line of a file, whatever its length; false at end of file.
bool SkipPassHeader(FILE* f);

struct PassFileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using PassFile = std::unique_ptr<FILE, PassFileCloser>;

// Mode counts and vector sums of an analysed frame, kept for the next frame's statistics.
struct PassCounts {
  uint64_t Modes[10] = {};
  uint64_t Vectors = 0, SumAbsX = 0, SumAbsY = 0, SumSqX = 0, SumSqY = 0;
  int64_t SumX = 0, SumY = 0;
};

// Two-pass state of an encoder instance.
struct TwoPassState {
  PassFile FrameFile, SummaryFile;
  FirstPassRecord PassTotals;
  double FramesRemaining = 0, BitsRemaining = 0, ErrorRemaining = 0;
  int GroupFramesLeft = 0;
  bool NextKeyForced = false;
  bool KeyFromInter = false;  // the current group's key frame was forced by its length
  int KeyBoost = 4;
  int PassStartQIndex = 0, InitialQualityQIndex = 0;
  double ConfiguredBandwidth = 0;  // bits per second before any group changed it
  double ConfiguredKeyTarget = 0;  // key-frame bits before any group changed them
  int ConfiguredKeyFrequency = 0;
  // Golden planning (the boost, interval and countdown are the instance's).
  bool GoldenPlanned = false;  // refresh the golden frame with this frame
  bool UserGoldenOff = false;
  // A malformed statistics line stops all further reading, as the end of the file does; the
  // rest of the clip is coded as in one pass.
  bool Broken = false;
  bool AtEnd = false;
  // The last frame's measured errors (first pass) for a dropped frame's record.
  double LastInter = 0, LastIntra = 0;
  PassCounts Previous;
  // Golden statistics (vector length and variances in quarter pixels, shares in percent).
  double MeanVectorLength = 0, VarX = 0, VarY = 0;
  double PctMotion = 0, PctNewMotion = 0, PctGolden = 0;
};

// Opens and prepares both files for pass mode 1 or 2 (nothing for 0). Returns 0 or
// -1 (statistics file cannot be read), -2 (summary cannot be read), -3 (statistics file cannot
// be created), -4 (summary cannot be created), -5 (path empty or too long), -99 (no readable
// summary record).
int OpenPassFiles(EncoderInstance* e);
// Opens the named files for pass mode 1 (written, each with its header line) or 2 (read, the
// summary record into PassTotals and the remaining frames, bits and error set from it).
// Returns 0 or an OpenPassFiles error code; on failure no file stays open.
int OpenPassFilesAt(EncoderInstance* e, int mode, const std::string& frames, const std::string& summary);
// Names of the statistics files a pass chosen by the encoder control opens, in the current
// folder.
inline constexpr const char* kControlPassFile = "firstpass.fst";
inline constexpr const char* kControlSummaryFile = "firstpass.sst";
// The encoder control's pass choice on a running encoder: 0 one pass; 1 first pass into the
// control's files; 2 second pass from them, its quantiser floor (QualityQIndex and MinQIndex)
// set from the summary's bits per macroblock against the target rate. Earlier pass files are
// closed first. Returns 0, -6 for another mode, or an OpenPassFiles error code (the encoder
// then codes in one pass).
int SetPassModeControl(EncoderInstance* e, int mode);
// Text for an OpenPassFiles result.
const char* PassFileErrorText(int code);
// First pass: at destruction the averaged summary is written; both files are closed. False
// when a first pass's statistics could not be written in full.
bool ClosePassFiles(EncoderInstance* e);

// A running encoder keeps its pass (files, mode and plan) across new settings.
void KeepPassSettings(EncoderInstance* e, const EncoderSettings& old);

// Luma prediction errors of the frame just coded (sums of absolute differences over the
// macroblock area): against the previous reconstruction with a small motion search, and
// against each macroblock's own mean.
void MeasureFrameErrors(const EncoderInstance* e, double* inter, double* intra);

// Second pass: true while the statistics plan the frames (not after their end or damage).
bool SecondPassPlanning(const EncoderInstance* e);
// Second pass, before the frame's coding: key-frame placement, group rate and golden plan.
void PlanSecondPassFrame(EncoderInstance* e);
// The golden boost (percent) scaled by how much the golden frame is already used (usage: percent
// of macroblocks) and by the average quantiser index: a golden frame that is already used
// much, or a stream coded coarsely, gets less.
int ScaleGoldenBoost(int boost, int usage, int avgQIndex);
// Second pass: the quantiser index of a planned key frame after the first. pick gives the
// index the rate model chooses for a key frame of the given bits; keyQBoost the usual
// key-frame index boost by index (64 entries).
int SecondPassKeyQ(EncoderInstance* e, const uint8_t* keyQBoost, const std::function<int(double)>& pick);
// After each frame (dropped frames too, with no bytes): the first pass records the frame's
// statistics; the second pass counts the bits spent.
void RecordFirstPassFrame(EncoderInstance* e, const EncodedFrameInfo& info);

}  // namespace vtl::vp6
