// Generated from the host ABI fact sheet by tools/gen_host_abi.py; do not edit.
//
// The host's function tables as exact slot lists, and the records a plug-in
// fills, member for member (ort_plugin.h). Every slot and member offset is
// checked next to its struct.
//
// Element types 24-26 follow the binary, not a header's declaration order
// (see ort_types.h).
#pragma once

#include "host_api/ort_table_api.h"
#include "host_api/ort_table_sub_apis.h"
#include "host_api/ort_plugin.h"
