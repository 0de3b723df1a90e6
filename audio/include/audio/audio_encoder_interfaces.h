// The audio encoder filters as the engine sees them: the creation functions of the MP3 and
// the Nellymoser encoder filters, the class id both report, the property page both list and
// the Nellymoser subtype. The engine sets their bit rate through IAMStreamConfig of the
// output pin; there is no control interface of their own.
#pragma once

#include "dshow/dshow.h"

VTL_DEFINE_GUID(CLSID_AudioEncoderFilter, 0xFA567A44, 0xA7B7, 0x4442, 0x80, 0xF4, 0x7D, 0x97, 0x66, 0x4C, 0xDE, 0x87);
VTL_DEFINE_GUID(CLSID_AudioEncoderPropertyPage, 0xF9D8BA64, 0xF07A, 0x40FE, 0xA9, 0xDE, 0x5E, 0x4A, 0x5F, 0x7C, 0xC4, 0x9D);
VTL_DEFINE_GUID(MEDIASUBTYPE_NM, 0xF5DD902B, 0x28A4, 0x4EAC, 0x90, 0x80, 0xCF, 0x6D, 0xF5, 0x17, 0xDB, 0x51);

// The creators of the MP3 encoder filter (PCM in, MP3 out) and of the Nellymoser encoder
// filter (PCM in, Nellymoser out).
HRESULT MP3TransCreateInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT ZktEncNMCreateInstance(IUnknown* outer, REFIID riid, void** ppv);
