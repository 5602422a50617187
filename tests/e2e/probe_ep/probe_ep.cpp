// A plug-in for the end-to-end tests only: it claims nothing, but reads every
// graph the host offers it with the binding's graph reader and keeps what it
// read of the graph inputs, so a test can see how the real host reports
// element types and shapes of value infos.
#include <mutex>
#include <string>

#include "ep_plugin/graph_reader.h"
#include "ep_plugin/status.h"
#include "host_harness/test_ep/test_ep.h"
#include "ir/shape.h"
#include "ir/text.h"

namespace {

namespace ort = zendra_ort_sys;

std::mutex g_mu;
std::string g_report;  // "name:Type:[shape];..." of the last graph read, or the reader's error

ort::OrtStatus* ep_get_capability(ort::OrtEp*, const ort::OrtGraph* graph, ort::OrtEpGraphSupportInfo*) {
  auto read = tarnel_ep_plugin::graph_reader::OutboundGraphReader::from_ort_graph(graph);
  std::string report;
  if (!read) {
    report = "error: " + read.error().message();
  } else {
    for (auto id : read->graph.inputs) {
      const auto& v = read->graph.value(id);
      report += tarnel_ir::cat(v.name.value_or(""), ":", v.dtype, ":", tarnel_ir::shape_text(v.shape), ";");
    }
  }
  std::lock_guard lock(g_mu);
  g_report = std::move(report);
  return nullptr;
}

// The graph reader reaches the host through the binding's table.
void on_load(const ort::OrtApi* api) { tarnel_ep_plugin::status::set_host_api(api); }

}  // namespace

const tarnel_test_ep::Hooks& tarnel_test_ep::plugin_hooks() {
  static const Hooks hooks{"tarnel_probe", ep_get_capability, on_load};
  return hooks;
}

extern "C" {

// The report of the last graph read; the pointer stays valid until the next read.
__attribute__((visibility("default"))) const char* tarnel_probe_report() {
  std::lock_guard lock(g_mu);
  static thread_local std::string copy;
  copy = g_report;
  return copy.c_str();
}

}  // extern "C"
