// The host's C interface as one include: types, function tables, plug-in
// records. Nothing here calls the host; the tables are reached through
// OrtGetApiBase() of the loaded host library.
#pragma once

#include "host_api/ort_extra.h"
#include "host_api/ort_tables.h"
#include "host_api/ort_types.h"

namespace zendra_ort_sys {

// The one symbol the host library exports for plug-ins and applications.
using OrtGetApiBaseFn = const OrtApiBase* (*)();
inline constexpr const char* kOrtGetApiBaseSymbol = "OrtGetApiBase";

}  // namespace zendra_ort_sys
