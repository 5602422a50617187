# The ONNX Runtime 1.30.0 host library the tests load. tools/fetch_host.sh puts
# it in ${TARNEL_HOST_CACHE:-$HOME/.cache/tarnel}/onnxruntime-node-1.30.0/; the
# build never downloads anything. At run time $TARNEL_HOST_LIB overrides it.
if(DEFINED ENV{TARNEL_HOST_CACHE} AND NOT "$ENV{TARNEL_HOST_CACHE}" STREQUAL "")
  set(_tarnel_host_cache "$ENV{TARNEL_HOST_CACHE}")
else()
  set(_tarnel_host_cache "$ENV{HOME}/.cache/tarnel")
endif()
set(TARNEL_HOST_LIB "${_tarnel_host_cache}/onnxruntime-node-1.30.0/libonnxruntime.so.1"
    CACHE FILEPATH "ONNX Runtime 1.30.0 host library (fetched by tools/fetch_host.sh)")
if(NOT EXISTS "${TARNEL_HOST_LIB}")
  message(WARNING "The ONNX Runtime host library is missing at ${TARNEL_HOST_LIB}: "
                  "run tools/fetch_host.sh. Tests that load the host fail until it is there.")
endif()
set(TARNEL_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with onnx and numpy, for building test models")
