// Readable names of the media types, subtypes, format types, pin categories, device
// categories and filter classes that the engine's graphs hold, for the graph dump.
#include "engine/graph_helpers.h"
#include "audio/audio_encoder_interfaces.h"
#include "aac/aac_encoder.h"
#include "devices/device_controls.h"
#include "devices/dv.h"
#include "filterkit/interfaces.h"
#include "h264/h264_interfaces.h"
#include "vp6/vp6_interfaces.h"
#include "filterkit/media_type.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {
namespace {

// One row of the lookup table, filled by position: name, then address. Taking an address does not
// read the identifier, so the table does not depend on identifiers defined in other source files
// having been initialised before it. Their values are read only when a lookup runs. A new
// identifier needs just one more row, as the lookup takes the table's length from the array itself
// and there is no end marker or count to keep in step.
struct GuidName {
  // A string literal, which lives as long as the program, so guid_name can hand out the pointer
  // without copying and callers must not free it. Keep it plain ASCII, since the graph dump widens
  // it one byte at a time. The text need not equal the identifier in the code: CLSID_ZktMux is
  // listed as CLSID_ZktMuxFilter and CLSID_ZktEncH264 as CLSID_FilterZktEncH264, so a name found
  // in a log may have to be looked up in this table first.
  const char* name;
  // Must not be null, because the lookup dereferences it without a check, and must point to an
  // object that lasts as long as the table, not to a temporary or a local.
  const GUID* guid;
};

// Where two names share one identifier, the first row names it.
const GuidName kGuidNameList[] = {
    {"MEDIASUBTYPE_None", &MEDIASUBTYPE_None},
    {"MEDIATYPE_Video", &MEDIATYPE_Video},
    {"MEDIATYPE_Audio", &MEDIATYPE_Audio},
    {"MEDIATYPE_Text", &MEDIATYPE_Text},
    {"MEDIATYPE_Midi", &MEDIATYPE_Midi},
    {"MEDIATYPE_Interleaved", &MEDIATYPE_Interleaved},
    {"MEDIATYPE_ScriptCommand", &MEDIATYPE_ScriptCommand},
    {"MEDIATYPE_Stream", &MEDIATYPE_Stream},
    {"MEDIATYPE_Timecode", &MEDIATYPE_Timecode},
    {"MEDIATYPE_AnalogVideo", &MEDIATYPE_AnalogVideo},
    {"MEDIATYPE_AnalogAudio", &MEDIATYPE_AnalogAudio},
    {"MEDIASUBTYPE_RGB1", &MEDIASUBTYPE_RGB1},
    {"MEDIASUBTYPE_RGB4", &MEDIASUBTYPE_RGB4},
    {"MEDIASUBTYPE_RGB8", &MEDIASUBTYPE_RGB8},
    {"MEDIASUBTYPE_RGB565", &MEDIASUBTYPE_RGB565},
    {"MEDIASUBTYPE_RGB555", &MEDIASUBTYPE_RGB555},
    {"MEDIASUBTYPE_RGB24", &MEDIASUBTYPE_RGB24},
    {"MEDIASUBTYPE_RGB32", &MEDIASUBTYPE_RGB32},
    {"MEDIASUBTYPE_ARGB1555", &MEDIASUBTYPE_ARGB1555},
    {"MEDIASUBTYPE_ARGB4444", &MEDIASUBTYPE_ARGB4444},
    {"MEDIASUBTYPE_ARGB32", &MEDIASUBTYPE_ARGB32},
    {"MEDIASUBTYPE_A2R10G10B10", &MEDIASUBTYPE_A2R10G10B10},
    {"MEDIASUBTYPE_YUY2", &MEDIASUBTYPE_YUY2},
    {"MEDIASUBTYPE_UYVY", &MEDIASUBTYPE_UYVY},
    {"MEDIASUBTYPE_YVYU", &MEDIASUBTYPE_YVYU},
    {"MEDIASUBTYPE_YV12", &MEDIASUBTYPE_YV12},
    {"MEDIASUBTYPE_I420", &MEDIASUBTYPE_I420},
    {"MEDIASUBTYPE_IYUV", &MEDIASUBTYPE_IYUV},
    {"MEDIASUBTYPE_YVU9", &MEDIASUBTYPE_YVU9},
    {"MEDIASUBTYPE_NV12", &MEDIASUBTYPE_NV12},
    {"MEDIASUBTYPE_dvsd", &MEDIASUBTYPE_dvsd},
    {"MEDIASUBTYPE_dvhd", &MEDIASUBTYPE_dvhd},
    {"MEDIASUBTYPE_dvsl", &MEDIASUBTYPE_dvsl},
    {"MEDIASUBTYPE_dv25", &MEDIASUBTYPE_dv25},
    {"MEDIASUBTYPE_dv50", &MEDIASUBTYPE_dv50},
    {"MEDIASUBTYPE_H264", &MEDIASUBTYPE_H264},
    {"MEDIASUBTYPE_PCM", &MEDIASUBTYPE_PCM},
    {"MEDIASUBTYPE_IEEE_FLOAT", &MEDIASUBTYPE_IEEE_FLOAT},
    {"MEDIASUBTYPE_MP3", &MEDIASUBTYPE_MP3},
    {"MEDIASUBTYPE_MPEG1AudioPayload", &MEDIASUBTYPE_MPEG1AudioPayload},
    {"MEDIASUBTYPE_RAW_AAC1", &MEDIASUBTYPE_RAW_AAC1},
    {"MEDIASUBTYPE_MPEG1Packet", &MEDIASUBTYPE_MPEG1Packet},
    {"MEDIASUBTYPE_MPEG1Payload", &MEDIASUBTYPE_MPEG1Payload},
    {"MEDIASUBTYPE_MPEG1System", &MEDIASUBTYPE_MPEG1System},
    {"MEDIASUBTYPE_MPEG1VideoCD", &MEDIASUBTYPE_MPEG1VideoCD},
    {"MEDIASUBTYPE_MPEG1Video", &MEDIASUBTYPE_MPEG1Video},
    {"MEDIASUBTYPE_MPEG1Audio", &MEDIASUBTYPE_MPEG1Audio},
    {"MEDIASUBTYPE_Avi", &MEDIASUBTYPE_Avi},
    {"MEDIASUBTYPE_QTMovie", &MEDIASUBTYPE_QTMovie},
    {"MEDIASUBTYPE_WAVE", &MEDIASUBTYPE_WAVE},
    {"MEDIASUBTYPE_AU", &MEDIASUBTYPE_AU},
    {"MEDIASUBTYPE_AIFF", &MEDIASUBTYPE_AIFF},
    {"MEDIASUBTYPE_Asf", &MEDIASUBTYPE_Asf},
    {"FORMAT_None", &FORMAT_None},
    {"FORMAT_VideoInfo", &FORMAT_VideoInfo},
    {"FORMAT_WaveFormatEx", &FORMAT_WaveFormatEx},
    {"FORMAT_MPEGVideo", &FORMAT_MPEGVideo},
    {"FORMAT_MPEGStreams", &FORMAT_MPEGStreams},
    {"FORMAT_DvInfo", &FORMAT_DvInfo},
    {"FORMAT_VideoInfo2", &FORMAT_VideoInfo2},
    {"FORMAT_MPEG2Video", &FORMAT_MPEG2Video},
    {"FORMAT_AnalogVideo", &FORMAT_AnalogVideo},
    {"PIN_CATEGORY_CAPTURE", &PIN_CATEGORY_CAPTURE},
    {"PIN_CATEGORY_PREVIEW", &PIN_CATEGORY_PREVIEW},
    {"PIN_CATEGORY_ANALOGVIDEOIN", &PIN_CATEGORY_ANALOGVIDEOIN},
    {"PIN_CATEGORY_VBI", &PIN_CATEGORY_VBI},
    {"PIN_CATEGORY_VIDEOPORT", &PIN_CATEGORY_VIDEOPORT},
    {"PIN_CATEGORY_NABTS", &PIN_CATEGORY_NABTS},
    {"PIN_CATEGORY_EDS", &PIN_CATEGORY_EDS},
    {"PIN_CATEGORY_TELETEXT", &PIN_CATEGORY_TELETEXT},
    {"PIN_CATEGORY_CC", &PIN_CATEGORY_CC},
    {"PIN_CATEGORY_STILL", &PIN_CATEGORY_STILL},
    {"PIN_CATEGORY_TIMECODE", &PIN_CATEGORY_TIMECODE},
    {"PIN_CATEGORY_VIDEOPORT_VBI", &PIN_CATEGORY_VIDEOPORT_VBI},
    {"CLSID_VideoInputDeviceCategory", &CLSID_VideoInputDeviceCategory},
    {"CLSID_AudioInputDeviceCategory", &CLSID_AudioInputDeviceCategory},
    {"CLSID_AudioCompressorCategory", &CLSID_AudioCompressorCategory},
    {"CLSID_VideoCompressorCategory", &CLSID_VideoCompressorCategory},
    {"CLSID_AudioRendererCategory", &CLSID_AudioRendererCategory},
    {"CLSID_LegacyAmFilterCategory", &CLSID_LegacyAmFilterCategory},
    {"CLSID_FilterGraph", &CLSID_FilterGraph},
    {"CLSID_SystemClock", &CLSID_SystemClock},
    {"CLSID_CaptureGraphBuilder", &CLSID_CaptureGraphBuilder},
    {"CLSID_CaptureGraphBuilder2", &CLSID_CaptureGraphBuilder2},
    {"CLSID_SystemDeviceEnum", &CLSID_SystemDeviceEnum},
    {"CLSID_InfTee", &CLSID_InfTee},
    {"CLSID_SmartTee", &CLSID_SmartTee},
    {"CLSID_NullRenderer", &CLSID_NullRenderer},
    {"CLSID_FileWriter", &CLSID_FileWriter},
    {"CLSID_ACMWrapper", &CLSID_ACMWrapper},
    {"CLSID_VideoRenderer", &CLSID_VideoRenderer},
    {"CLSID_VideoMixingRenderer", &CLSID_VideoMixingRenderer},
    {"CLSID_AudioRender", &CLSID_AudioRender},
    {"CLSID_DSoundRender", &CLSID_DSoundRender},
    {"CLSID_DVSplitter", &CLSID_DVSplitter},
    {"CLSID_DVVideoCodec", &CLSID_DVVideoCodec},
    {"CLSID_DVMux", &CLSID_DVMux},
    {"TIME_FORMAT_MEDIA_TIME", &TIME_FORMAT_MEDIA_TIME},
    {"TIME_FORMAT_FRAME", &TIME_FORMAT_FRAME},
    {"TIME_FORMAT_BYTE", &TIME_FORMAT_BYTE},
    {"TIME_FORMAT_SAMPLE", &TIME_FORMAT_SAMPLE},
    {"TIME_FORMAT_FIELD", &TIME_FORMAT_FIELD},
    {"LOOK_UPSTREAM_ONLY", &LOOK_UPSTREAM_ONLY},
    {"LOOK_DOWNSTREAM_ONLY", &LOOK_DOWNSTREAM_ONLY},
    {"AMPROPSETID_Pin", &AMPROPSETID_Pin},
    // The outside filters and the devices' property page.
    {"CLSID_AACEncoder", &CLSID_AACEncoder},
    {"CLSID_CineFormDemuxer", &CLSID_CineFormDemuxer},
    {"CLSID_DeviceControlsPage", &vtl::devices::CLSID_DeviceControlsPage},
    // The system's own subtypes and filters.
    {"MEDIASUBTYPE_Y12I", &MEDIASUBTYPE_Y12I},
    {"MEDIASUBTYPE_VP62", &MEDIASUBTYPE_VP62},
    {"MEDIASUBTYPE_ZKT4", &MEDIASUBTYPE_ZKT4},
    {"MEDIASUBTYPE_ZKT5", &MEDIASUBTYPE_ZKT5},
    {"MEDIASUBTYPE_ZKT7", &MEDIASUBTYPE_ZKT7},
    {"MEDIASUBTYPE_ZktNellymoser", &MEDIASUBTYPE_ZktNellymoser},
    {"CLSID_FilterZktEncVP6", &CLSID_FilterZktEncVP6},
    {"CLSID_FilterZktEncH264", &CLSID_ZktEncH264},
    {"CLSID_ZktMuxFilter", &CLSID_ZktMux},
    {"CLSID_AudioEncoderFilter", &CLSID_AudioEncoderFilter},
    {"CLSID_FilterCrop", &CLSID_FilterCrop},
    {"CLSID_FilterResize", &CLSID_FilterResize},
    {"CLSID_FilterYUV12", &CLSID_FilterYUV12},
    {"CLSID_FilterYUV12Conversion", &CLSID_FilterYUV12Conversion},
    {"CLSID_FilterDeinterlace", &CLSID_FilterDeinterlace},
    {"CLSID_FilterAudioLevel", &CLSID_FilterAudioLevel},
    {"CLSID_FixSampleRate", &CLSID_FixSampleRate},
};

}  // namespace

// Searches the table from the top and returns the name in the first row that matches. The result
// is never null: an identifier without a row gets one of two fixed texts, and the dump's Name
// relies on this when it measures the string unchecked. The cost grows with the table, and
// dump_media_type asks up to four times for one type (major type, subtype, format type and, for
// audio, the subtype again), which is fine for a log but worth knowing before calling this for
// every sample.
const char* guid_name(const GUID& guid) {
  // Compares the identifiers by value, not by address, so a GUID copied into a media type still
  // matches its row. For a major type of MEDIATYPE_Audio the first two rows fail and the third
  // returns its name. A row placed below another with an equal identifier is never reached, so the
  // order of such rows decides which name the log shows.
  for (const GuidName& row : kGuidNameList)
    if (*row.guid == guid) return row.name;
  // Reached only when no row matched. An all-zero identifier, as in a media type field nobody
  // filled in, is told apart from one that is merely not listed. For major types and subtypes the
  // dump prints the digits beside the name, so an unlisted one can still be identified from the
  // log. The format type line prints the name alone, so adding a row here is the way to make an
  // unlisted format recognisable.
  return guid == GUID_NULL ? "GUID_NULL" : "Unknown GUID Name";
}

}  // namespace vtl::engine
