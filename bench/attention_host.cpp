// Attention in the real host: this provider's plug-in against the host's own
// CPU provider. GroupQueryAttention decode steps (32 query heads over 8 KV
// heads of 128, past 2048 and 8192) with the present allocated by the host on
// every run, and again with the cache shared in place as a decoding loop
// binds it; prefill of 512 and 128 tokens; half precision; packed QKV with
// rotary; a 1024-wide decoder layer's prefill node; RotaryEmbedding alone;
// MultiHeadAttention of a BERT-base layer (12 heads of 64) over 128 and 512
// tokens and the com.microsoft Attention
// with its projection; causal ONNX Attention; and a Llama-style 4-bit decoder
// layer in decode and prefill form. The GB/s column is the cache bytes one
// step reads.
//
// Usage: bench_attention_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

const std::vector<std::pair<std::string, std::string>> kShared = {{"present_key", "past_key"},
                                                                  {"present_value", "past_value"}};

// One decode step over `past` cached rows: the cache buffer holds `capacity`
// rows (the present allocated by the host has max(capacity, past + 1)).
// With `rotary`, the step also rotates its query and key rows from a cos/sin
// table longer than the cache, as a model's decoder layers do.
Case decode(const std::string& name, int past, int capacity, const char* dtype, bool shared, int head = 128,
            bool rotary = false) {
  const double elem = std::string(dtype) == "float16" ? 2 : 4;
  Case c{name,
         "gqa_case",
         {{"heads", "32"},
          {"kv_heads", "8"},
          {"head", std::to_string(head)},
          {"past", std::to_string(capacity)},
          {"seqlens", "[" + std::to_string(past) + "]"},
          {"share", shared ? "True" : "False"},
          {"dtype", dtype}}};
  if (rotary) {
    c.params.push_back({"rotary", "True"});
    c.params.push_back({"cache_rows", std::to_string(capacity + 8)});
  }
  c.bytes = 2.0 * 8 * (past + 1) * head * elem;
  if (shared) c.outputs_onto_inputs = kShared;
  if (std::string(dtype) == "float16") c.tolerance = {2e-2, 2e-2};
  return c;
}

Case prefill(const std::string& name, int tokens, const char* dtype, bool packed_rotary) {
  Case c{name,
         "gqa_case",
         {{"heads", "32"},
          {"kv_heads", "8"},
          {"head", "128"},
          {"q_len", std::to_string(tokens)},
          {"dtype", dtype},
          {"packed", packed_rotary ? "True" : "False"},
          {"rotary", packed_rotary ? "True" : "False"},
          {"cache_rows", "1024"}}};
  if (std::string(dtype) == "float16") c.tolerance = {2e-2, 2e-2};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_attention_host");
  if (!bench) return 0;
  std::vector<Case> cases = {
      decode("GQA decode f32, past 2048", 2048, 2048, "float32", false),
      decode("GQA decode f32, past 2048 of 2304", 2048, 2304, "float32", true),
      decode("GQA decode f32, past 8192", 8192, 8192, "float32", false),
      decode("GQA decode f32, past 8192 of 8448", 8192, 8448, "float32", true),
      decode("GQA decode f16, past 2048", 2048, 2048, "float16", false),
      decode("GQA decode f16, past 2048 of 2304", 2048, 2304, "float16", true),
      decode("GQA decode f32, past 128", 128, 128, "float32", false),
      decode("GQA decode f32, head 64 with rotary, past 511 of 1024", 511, 1024, "float32", true, 64, true),
      prefill("GQA prefill f32, 512 tokens", 512, "float32", false),
      prefill("GQA prefill f32, 128 tokens", 128, "float32", false),
      prefill("GQA prefill f16, 128 tokens", 128, "float16", false),
      prefill("GQA prefill f32, 128 packed with rotary", 128, "float32", true),
      // The 1024-wide decoder layer's node: a prefill with rotary into a
      // cache of its own length that holds nothing yet.
      Case{"GQA prefill f32, 16/4 heads x 64, 128 tokens, rotary, empty past", "gqa_case",
           {{"heads", "16"}, {"kv_heads", "4"}, {"head", "64"}, {"q_len", "128"}, {"past", "128"},
            {"seqlens", "[127]"}, {"rotary", "True"}, {"cache_rows", "256"}}},
      Case{"RotaryEmbedding f32 [1, 512, 4096]", "rotary_case",
           {{"cases", "[{'x': [1, 512, 4096], 'num_heads': 32, 'max_pos': 1024}]"}}},
      Case{"RotaryEmbedding f32 decode [1, 1, 4096]", "rotary_case",
           {{"cases", "[{'x': [1, 1, 4096], 'num_heads': 32, 'max_pos': 4096}]"}}},
      Case{"RotaryEmbedding com.microsoft f16 [1, 128, 4096]", "rotary_case",
           {{"cases", "[{'x': [1, 128, 4096], 'num_heads': 32, 'contrib': True, 'dtype': 'float16', 'max_pos': 4096}]"}}},
      Case{"ONNX Attention causal f32 [1, 12, 128, 64]", "onnx_attention_case",
           {{"cases", "[{'q_heads': 12, 'kv_heads': 12, 'q_len': 128, 'head': 64, 'is_causal': 1}]"}}},
      Case{"ONNX Attention causal f32 [1, 32, 1024, 128]", "onnx_attention_case",
           {{"cases", "[{'q_heads': 32, 'kv_heads': 32, 'q_len': 1024, 'head': 128, 'is_causal': 1}]"}}},
  };
  for (int tokens : {128, 512}) {
    const std::string s = std::to_string(tokens);
    cases.push_back(Case{"MultiHeadAttention f32, 12 heads, hidden 768, " + s + " tokens", "mha_case",
                         {{"cases", "[{'heads': 12, 'head': 64, 'q_len': " + s + "}]"}}});
  }
  cases.push_back(Case{"Attention com.microsoft f32, 12 heads, hidden 768, 128 tokens", "contrib_attention_case",
                       {{"cases", "[{'heads': 12, 'q_len': 128, 'input_hidden': 768, 'q_hidden': 768}]"}}});
  Case layer_decode{"Llama layer 4-bit decode, past 127", "llama_layer", {{"q_len", "1"}, {"past", "127"}}};
  Case layer_prefill{"Llama layer 4-bit prefill, 128 tokens", "llama_layer", {{"q_len", "128"}, {"past", "0"}}};
  for (Case* c : {&layer_decode, &layer_prefill}) {
    c->tolerance = {2e-3, 2e-3};
    cases.push_back(*c);
  }
  bench->run(cases);
  return 0;
}
