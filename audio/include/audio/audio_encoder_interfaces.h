// The audio encoder filters as the engine sees them: the creation functions of the MP3 and
// the Nellymoser encoder filters, the class id both report, the property page both list and
// the Nellymoser subtype. The engine sets their bit rate through IAMStreamConfig of the
// output pin; there is no control interface of their own.
#pragma once

#include "dshow/dshow.h"
#include "filterkit/interfaces.h"  // CLSID_AudioEncoderPropertyPage, MEDIASUBTYPE_NM

VTL_DEFINE_GUID(CLSID_AudioEncoderFilter, 0xFA567A44, 0xA7B7, 0x4442, 0x80, 0xF4, 0x7D, 0x97, 0x66, 0x4C, 0xDE, 0x87);

// The creators of the MP3 encoder filter (PCM in, MP3 out) and of the Nellymoser encoder
// filter (PCM in, Nellymoser out).
HRESULT MP3TransCreateInstance(IUnknown* outer, REFIID riid, void** ppv);
HRESULT ZktEncNMCreateInstance(IUnknown* outer, REFIID riid, void** ppv);
