// Layout, cast, comparison and selection operators against the host's own CPU
// provider: Transpose of [8, 512, 16, 64] with perm 0 2 1 3 (a block move) and
// of [4096, 4096] (the tiled matrix transpose), with the batched, walked and
// small forms beside them; Concat of two [8, 16, 512, 64] on axis 2; Slice,
// Expand and Tile; Cast f32 <-> f16 of 2^24 elements and the other common
// pairs; Where and Equal of 2^22 elements, dense and broadcast. The GB/s
// column counts the bytes read and written once.
//
// Usage: bench_layout_host [filter ...] [options of host_bench.h]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

std::string shape_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

double count(const std::vector<int64_t>& s) {
  double n = 1;
  for (int64_t d : s) n *= static_cast<double>(d);
  return n;
}

size_t width(const std::string& dtype) {
  if (dtype == "float64" || dtype == "int64") return 8;
  if (dtype == "float16" || dtype == "bfloat16" || dtype == "int16") return 2;
  if (dtype == "bool" || dtype == "int8" || dtype == "uint8") return 1;
  return 4;
}

struct In {
  std::string dtype;
  std::vector<int64_t> shape;
  bool init = false;        // a constant initializer
  std::string values = "";  // explicit values (Python list), else random
};

// A one-node model with the given inputs, attributes and output.
Case node(std::string name, const std::string& op, const std::vector<In>& inputs, const std::string& out_dtype,
          const std::vector<int64_t>& out_shape, const std::string& attrs = "{}", bool bound = false) {
  std::string specs = "[";
  double bytes = count(out_shape) * static_cast<double>(width(out_dtype));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const In& in = inputs[i];
    specs += (i ? ", " : "") + std::string("{'dtype': '") + in.dtype + "', 'shape': " + shape_text(in.shape);
    if (in.init) specs += ", 'init': True";
    if (!in.values.empty()) specs += ", 'values': " + in.values;
    if (in.dtype.starts_with("float")) specs += ", 'low': -4.0, 'high': 4.0";
    specs += "}";
    if (!in.init) bytes += count(in.shape) * static_cast<double>(width(in.dtype));
  }
  specs += "]";
  Case c{std::move(name), "node",
         {{"op", op}, {"opset", "21"}, {"inputs", specs}, {"attrs", attrs},
          {"outputs", "[['" + out_dtype + "', " + shape_text(out_shape) + "]]"}}};
  c.bytes = bytes;
  c.bound_output = bound;
  c.tolerance = {0, 0};
  return c;
}

Case transpose(const std::string& dtype, const std::vector<int64_t>& shape, const std::vector<int64_t>& perm,
               bool bound = false) {
  std::vector<int64_t> out;
  for (int64_t p : perm) out.push_back(shape[p]);
  return node("Transpose " + dtype + " " + shape_text(shape) + " perm " + shape_text(perm), "Transpose",
              {{dtype, shape}}, dtype, out, "{'perm': " + shape_text(perm) + "}", bound);
}

Case cast(const std::string& from, const std::string& to, int code, int64_t n, bool bound = false) {
  return node("Cast " + from + " -> " + to + " [" + std::to_string(n) + "]", "Cast", {{from, {n}}}, to, {n},
              "{'to': " + std::to_string(code) + "}", bound);
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_layout_host");
  if (!bench) return 0;
  const int64_t m16 = int64_t{1} << 24, m4 = int64_t{1} << 22;
  std::vector<Case> cases = {
      // Transpose: the two named shapes, then each move of the engine.
      transpose("float32", {8, 512, 16, 64}, {0, 2, 1, 3}, true),
      transpose("float32", {4096, 4096}, {1, 0}, true),
      transpose("float16", {8, 512, 16, 64}, {0, 2, 1, 3}),
      transpose("float16", {4096, 4096}, {1, 0}),
      transpose("float32", {64, 256, 256}, {0, 2, 1}),
      transpose("float32", {1000, 1000}, {1, 0}),
      transpose("float32", {128, 128, 64}, {2, 1, 0}),
      transpose("float32", {1, 12, 64, 64}, {0, 1, 3, 2}),
      transpose("float32", {2, 3, 4}, {2, 0, 1}),
      // The encoder block's head splits: queries and values, then keys.
      transpose("float32", {1, 128, 12, 64}, {0, 2, 1, 3}),
      transpose("float32", {1, 128, 12, 64}, {0, 2, 3, 1}),
      // Concat, Slice, Expand, Tile.
      node("Concat 2x f32 [8, 16, 512, 64] axis 2", "Concat", {{"float32", {8, 16, 512, 64}}, {"float32", {8, 16, 512, 64}}},
           "float32", {8, 16, 1024, 64}, "{'axis': 2}", true),
      node("Concat 3x f32 [1, 8, 64] axis 1", "Concat",
           {{"float32", {1, 8, 64}}, {"float32", {1, 8, 64}}, {"float32", {1, 8, 64}}}, "float32", {1, 24, 64},
           "{'axis': 1}"),
      node("Slice f32 [4096, 4096] rows 1024..3072", "Slice",
           {{"float32", {4096, 4096}}, {"int64", {1}, true, "[1024]"}, {"int64", {1}, true, "[3072]"}}, "float32",
           {2048, 4096}),
      node("Slice f32 [4096, 4096] columns step 2", "Slice",
           {{"float32", {4096, 4096}}, {"int64", {1}, true, "[0]"}, {"int64", {1}, true, "[4096]"},
            {"int64", {1}, true, "[1]"}, {"int64", {1}, true, "[2]"}},
           "float32", {4096, 2048}),
      node("Expand f32 [4096, 1] -> [4096, 4096]", "Expand", {{"float32", {4096, 1}}, {"int64", {2}, true, "[4096, 4096]"}},
           "float32", {4096, 4096}),
      node("Tile f32 [1024, 1024] x [2, 2]", "Tile", {{"float32", {1024, 1024}}, {"int64", {2}, true, "[2, 2]"}},
           "float32", {2048, 2048}),
      // Cast: the two named pairs, then the other common ones.
      cast("float32", "float16", 10, m16, true),
      cast("float16", "float32", 1, m16, true),
      cast("float32", "bfloat16", 16, m16),
      cast("float32", "int64", 7, m4),
      cast("int64", "float32", 1, m4),
      cast("float64", "float32", 1, m4),
      cast("int32", "int64", 7, m4),
      cast("bool", "float32", 1, m4),
      // Where and Equal.
      node("Where f32 [2^22] dense", "Where", {{"bool", {m4}}, {"float32", {m4}}, {"float32", {m4}}}, "float32", {m4}, "{}",
           true),
      node("Where f32 [2048, 2048] scalar y", "Where", {{"bool", {2048, 2048}}, {"float32", {2048, 2048}}, {"float32", {}}},
           "float32", {2048, 2048}),
      node("Where f16 [2048, 2048] mask row", "Where", {{"bool", {1, 2048}}, {"float16", {2048, 2048}}, {"float16", {}}},
           "float16", {2048, 2048}),
      node("Equal f32 [2^22] dense", "Equal", {{"float32", {m4}}, {"float32", {m4}}}, "bool", {m4}, "{}", true),
      node("Equal i64 [2^22] scalar", "Equal", {{"int64", {m4}}, {"int64", {}}}, "bool", {m4}),
      node("Less f32 [2048, 2048] row", "Less", {{"float32", {2048, 2048}}, {"float32", {2048}}}, "bool", {2048, 2048}),
  };
  bench->run(cases);
  return 0;
}
