// The report path and the table of application error codes.
#include "engine/errors.h"

#include <gtest/gtest.h>

#include "profile/options.h"
#include "recording_log.h"

namespace vtl::engine {
namespace {

using testing::RecordingLog;

// Checks how an error code becomes a report and how a failed call is logged. The reporting tests
// pass ReportError a fresh RecordingLog together with a null presenter for a headless run or a Box
// for a windowed one, then compare what was recorded. Headless reports are expected among the
// console lines, while windowed ones go to the log file and the Box, which keeps each message and
// counts the flashes. The bit rate test also passes a profile and level, which decide the text.
struct Box : MessagePresenter {
  int flashes = 0;
  std::vector<std::tuple<std::wstring, std::wstring, int>> shown;
  void FlashTaskbarButton() override { ++flashes; }
  void ShowMessageBox(const std::wstring& t, const std::wstring& x, int s) override { shown.emplace_back(t, x, s); }
};

// E_FAIL is a failure code, yet it is expected to be as silent as S_OK and S_FALSE, so a caller
// that returns it gets no message from this path.
TEST(ReportError, SuccessCodesAndEFailReportNothing) {
  for (HRESULT code : {S_OK, S_FALSE, E_FAIL}) {
    RecordingLog log;
    Box box;
    ReportError({&log, nullptr}, code);
    ReportError({&log, &box}, code);
    EXPECT_TRUE(log.lines.empty() && log.file.empty() && box.shown.empty()) << code;
  }
}

TEST(ReportError, HeadlessWritesOneErrorLine) {
  struct Case {
    HRESULT code;
    const wchar_t* line;
  };
  const Case cases[] = {
      {-124,
       L"Error: Video capture device not selected : Please select video capture device connected to your system."},
      {-118,
       L"Error: Problem with video capture device. : Please verify that it is working correctly and is not "
       L"already in use."},
      {-127,
       L"Error: Audio format not supported : Audio format provided by audio capture device is not supported by "
       L"this application."},
      {-128,
       L"Error: Video size or frame rate not supported : Either selected video size or framerate is not "
       L"supported by device.\n\nPlease change video size or framerate value."},
      {-134, L"Error: Problem with AAC Encoder : These settings are not supported by the AAC encoder"},
      {-110, L"Error: Problem with MP3 audio output. : "},  // an empty text is an empty message
  };
  for (const Case& c : cases) {
    RecordingLog log;
    ReportError({&log, nullptr}, c.code);
    // Comparing the whole vector fixes the number of lines as well as the text. The " : "
    // separator stays even where the text is empty, as for -110.
    EXPECT_EQ(log.lines, std::vector<std::wstring>{c.line}) << c.code;
    EXPECT_TRUE(log.file.empty());
  }
}

TEST(ReportError, VideoDeviceCodesShareOneReport) {
  const auto a = LookupError(-118), b = LookupError(-108);
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(a->title, b->title);
  EXPECT_STREQ(a->text, b->text);
  EXPECT_EQ(a->icon, kIconExclamation);
  EXPECT_EQ(b->icon, kIconExclamation);
  EXPECT_EQ(LookupError(-124)->icon, kIconInformation);
  EXPECT_EQ(LookupError(-136)->icon, kIconExclamation);
}

TEST(ReportError, WindowedLogsToFileBlinksAndShowsTheBox) {
  RecordingLog log;
  Box box;
  ReportError({&log, &box}, -119);
  EXPECT_TRUE(log.lines.empty());
  // The file line has no "Error: " prefix, unlike the console line of a headless run.
  EXPECT_EQ(log.file, std::vector<std::wstring>{L"Problem with audio capture device. : Please verify that it is "
                                                L"working correctly and is not already in use."});
  EXPECT_EQ(box.flashes, 1);
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_EQ(std::get<2>(box.shown[0]), kIconExclamation);
}

TEST(ReportError, UnlistedCodeGivesTheUnknownReportAndItsCode) {
  // HRESULT{2} is positive, so SUCCEEDED would accept it, but it is still reported: silence
  // belongs to particular codes, not to the sign.
  for (HRESULT code : {E_ACCESSDENIED, HRESULT{-103}, HRESULT{2}}) {
    RecordingLog log;
    ReportError({&log, nullptr}, code);
    ASSERT_EQ(log.lines.size(), 2u) << code;
    EXPECT_EQ(log.lines[0], L"Error: Unknown Error Occurred. : Device may be already in use or not working.");
    wchar_t hex[16];
    // The cast prints a negative code as its 32-bit pattern, so -103 becomes ffffff99. Eight
    // digits and the terminator fit in the 16 characters.
    std::swprintf(hex, 16, L"%x", static_cast<unsigned>(code));
    EXPECT_EQ(log.lines[1], std::wstring(L"Error code = 0x") + hex + L". Device may be already in use or not working.");
  }
  RecordingLog log;
  // Repeats one code against a fixed literal, so the expected text does not depend on the
  // formatting call used in the loop.
  ReportError({&log, nullptr}, E_ACCESSDENIED);
  EXPECT_EQ(log.lines[1], L"Error code = 0x80070005. Device may be already in use or not working.");
}

TEST(ReportError, BitRateOverLevelNamesTheLevelsMaximum) {
  // The maximum is read from the table, so the expected text follows a change there. Zero means
  // that no row for level 3.1 was found, and the assertion then ends the test.
  int main31 = 0;
  for (const H264LevelBitRate& row : kH264MainBitRates)
    if (row.level == 3.1f) main31 = row.max_kbps;
  ASSERT_GT(main31, 0);
  struct Case {
    int profile;
    float level;
    std::wstring text;  // empty: nothing reported
  };
  // Profiles 77 and 78 share level 3.1, but the report names the permitted range only for 77.
  // Level -1 with profile 66 still gets the general sentence, whereas level 2.7 with 77 gets no
  // report.
  const Case cases[] = {
      {77, 3.1f,
       L"The bit rate is not supported for the specified H.264 level.\n\nPlease enter a valid video bit rate (1-" +
           std::to_wstring(main31) + L")."},
      {78, 3.1f, L"The bit rate is not supported for the specified H.264 level"},
      {66, -1.0f, L"The bit rate is not supported for the specified H.264 level"},
      {100, 3.1f, L""},  // a profile outside the tables
      {77, 2.7f, L""},   // a level outside the tables
  };
  for (const Case& c : cases) {
    RecordingLog log;
    ReportError({&log, nullptr, c.profile, c.level}, -130);
    // An empty text here means no line at all, unlike -110 above, which still prints its title.
    if (c.text.empty()) {
      EXPECT_TRUE(log.lines.empty()) << c.profile << " " << c.level;
    } else {
      EXPECT_EQ(log.lines, std::vector<std::wstring>{L"Error: Invalid H.264 Encoder Setting : " + c.text});
    }
  }
}

TEST(FailedCall, LineGoesToTheFileOnlyWithLowerCaseHex) {
  RecordingLog log;
  LogFailedCall(&log, static_cast<HRESULT>(0x8004022A), L"m_pGraphBuilder->AddFilter(pFilterCrop, L\"Crop\")");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(log.file, std::vector<std::wstring>{L"Failed with error 8004022a:m_pGraphBuilder->AddFilter(pFilterCrop, "
                                                L"L\"Crop\")"});
}

}  // namespace
}  // namespace vtl::engine
