// Whole models in the real host, built with random weights at benchmark time
// (tests/models: bench_models.py) and kept under build/bench-models between
// runs: a BERT-style encoder block, two small CNNs (Conv + BatchNormalization
// + Relu, and the depthwise, grouped, 7x7-stem, 1x1 and strided forms),
// decoder layers with f32 MatMuls and with 4-bit MatMulNBits in decode and
// prefill form, graphs of many tiny nodes, the f32 decode product, the
// GroupQueryAttention steps of a 7B-class model, and a 1B-class 4-bit decoder
// model (hidden 2048, 16 layers) in decode after a past of 511 and in
// prefill of 128 tokens, with tokens per second of both providers, and two
// OCR-style models (bench_ocr.py): a DB-style text detector on a 640x640
// image and a CRNN-style text recognizer with bidirectional LSTMs on a
// 48x320 line.
//
// Every case runs each node on our provider where it claims them; a model
// with nodes it leaves to the host runs with the host's CPU fallback and its
// line names them. The machine's streaming read bandwidth comes first, the
// measure of the decode rows.
//
// Usage: bench_models_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;
using tarnel_bench::hh::Tolerance;

Case whole(std::string name, std::string model, tarnel_bench::hh::ModelParams params = {}) {
  Case c{std::move(name), std::move(model), std::move(params)};
  c.whole_model = true;
  c.cache_model = true;
  return c;
}

// Decode (data set 0, one token) or prefill (data set 1) of a decoder builder.
Case step(std::string name, std::string model, tarnel_bench::hh::ModelParams params, bool prefill, int tokens) {
  Case c = whole(std::move(name), std::move(model), std::move(params));
  c.data_set = prefill ? 1 : 0;
  c.tokens = prefill ? tokens : 1;
  return c;
}

Case gqa(std::string name, tarnel_bench::hh::ModelParams params) {
  params.insert(params.end(), {{"heads", "32"}, {"kv_heads", "8"}, {"head", "128"}});
  Case c = whole(std::move(name), "gqa_case", std::move(params));
  c.whole_model = false;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_models_host", /*streaming_bandwidth=*/true);
  if (!bench) return 0;
  std::vector<Case> cases;
  cases.push_back(whole("BERT encoder block, 768 wide, 12 heads, seq 128", "bert_block"));
  cases.push_back(whole("CNN 5 x Conv+BN+Relu, MaxPool, 224x224", "bench_cnn"));
  cases.push_back(whole("CNN stem 7x7/2, depthwise, grouped, 1x1, 224x224", "cnn_forms"));
  for (bool prefill : {false, true}) {
    const char* form = prefill ? "prefill 128" : "decode, past 127";
    cases.push_back(step(std::string("f32 decoder layer, hidden 1024, ") + form, "decoder_layer", {}, prefill, 128));
    Case q = step(std::string("4-bit decoder layer, hidden 1024, ") + form, "decoder_layer",
                  {{"quantized", "True"}}, prefill, 128);
    q.tolerance = Tolerance{5e-2, 5e-2};  // both quantize the activations to 8 bits, each its own way
    cases.push_back(q);
  }
  cases.push_back(whole("text detection 640x640, MobileNetV3 + FPN + DB head", "ocr_detector"));
  cases.push_back(whole("text recognition 48x320, MobileNetV3 + BiLSTM + 6625 classes", "ocr_recognizer"));
  cases.push_back(whole("keyword-spotting head, 25 tiny nodes", "kws_head"));
  cases.push_back(whole("Add chain of 100, [8]", "add_chain", {{"nodes", "100"}}));
  cases.push_back(whole("Reshape/Transpose/Slice glue, 15 nodes", "glue_graph"));
  cases.push_back(whole("MatMul f32 1x4096 @ 4096x4096 constant", "matmul_layers", {{"m", "1"}, {"dim", "4096"}}));
  cases.back().bytes = 4096.0 * 4096 * 4;
  for (int past : {2048, 8192}) {
    Case c = gqa("GQA decode f32, 32/8 heads x 128, past " + std::to_string(past),
                 {{"past", std::to_string(past)}, {"seqlens", "[" + std::to_string(past) + "]"}});
    c.bytes = 2.0 * 8 * (past + 1) * 128 * 4;
    c.tokens = 1;
    cases.push_back(c);
  }
  Case gqa_prefill = gqa("GQA prefill f32, 32/8 heads x 128, 128 tokens", {{"q_len", "128"}, {"cache_rows", "1024"}});
  gqa_prefill.tokens = 128;
  cases.push_back(gqa_prefill);
  // Eight sessions of a 0.9 GB model at once are no way to serve it.
  for (bool prefill : {false, true}) {
    Case c = step(prefill ? "1B-class 4-bit decoder, prefill 128" : "1B-class 4-bit decoder, decode, past 511",
                  "decoder_model_4bit", {}, prefill, 128);
    c.rows = tarnel_bench::kDefaultRow | tarnel_bench::kOneThreadRow;
    c.min_runs = prefill ? 2 : 3;
    c.tolerance = Tolerance{5e-2, 5e-2};
    cases.push_back(c);
  }
  bench->run(cases);
  return 0;
}
