// Everything of the platform's media graph layer: records, codes, GUIDs, interfaces, runtime.
#pragma once

#include "dshow/guids.h"
#include "dshow/interfaces.h"
#include "dshow/ole.h"
#include "dshow/runtime.h"
#include "dshow/types.h"
