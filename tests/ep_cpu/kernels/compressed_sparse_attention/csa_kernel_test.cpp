// CompressedSparseAttention end to end on the kernel: a prefill followed by
// single-token decode calls, each fed the previous call's present caches and
// carries, gives the same outputs and final state as one long call; kernel
// creation and execution refuse what the contract excludes, with its texts.
#include <gtest/gtest.h>

#include "csa_test_util.h"

namespace {

using namespace tarnel_test;

// One sequence and the number of its positions that go into the first call; the remaining length -
// prefill positions are decoded one at a time.
struct DecodeCase {
  const char* name;
  CsaShape shape;
  uint64_t prefill;
};

class CsaDecode : public ::testing::TestWithParam<DecodeCase> {};

// Runs the whole sequence in one call as the reference, then the same sequence as a prefill and
// single steps. Outputs are compared after each call and the state at the end, so a carry or cache
// error shows at the first position it affects.
TEST_P(CsaDecode, StepsThroughPresentTensorsEqualOneLongCall) {
  const DecodeCase& c = GetParam();
  const CsaSequence seq(c.shape);
  const uint64_t N = c.shape.length, B = c.shape.batch, H = c.shape.heads, D = kCsaD;
  auto kernel = csa_kernel(csa_node(c.shape));
  ASSERT_TRUE(kernel);
  // The reference starts at position 0 and covers all N positions, so it depends on no earlier
  // state.
  CsaCall whole = seq.call(0, N, N);
  ASSERT_EQ(whole.run(*kernel), "ok");
  const std::vector<float> y_whole = whole.output<float>(0);

  CsaCall step = seq.call(0, c.prefill, c.prefill);
  ASSERT_EQ(step.run(*kernel), "ok");
  // Copies count query rows, beginning at from, out of each batch of a flat [B, S, H, D] output. S
  // must be the sequence length of the call passed in, not of the sequence: with S = 5, H = 2 and
  // D = 512, row 3 of batch 1 starts at (1 * 5 + 3) * 2 * 512 = 8192.
  auto y_rows = [&](const CsaCall& call, uint64_t from, uint64_t count, uint64_t S) {
    std::vector<float> rows;
    const std::vector<float> y = call.output<float>(0);
    for (uint64_t b = 0; b < B; ++b) {
      rows.insert(rows.end(), y.begin() + ((b * S + from) * H) * D, y.begin() + ((b * S + from + count) * H) * D);
    }
    return rows;
  };
  // The same rows are read with different strides, c.prefill for the short call and N for the long
  // one. The comparison is exact, without a tolerance: splitting the sequence must not change the
  // result at all.
  EXPECT_EQ(y_rows(step, 0, c.prefill, c.prefill), y_rows(whole, 0, c.prefill, N));
  for (uint64_t p = c.prefill; p < N; ++p) {
    // Grows with the position and stops at 128, the length of the dense window: position 9 gives
    // 10, position 130 gives 128.
    const uint64_t K = std::min<uint64_t>(p + 1, 128);
    // Hands over the previous call, whose present caches and carries become this call's past
    // inputs.
    CsaCall next = seq.call(p, 1, K, &step);
    // Stops the test on failure, because each later step would be fed from the outputs of this
    // one.
    ASSERT_EQ(next.run(*kernel), "ok") << "position " << p;
    ASSERT_EQ(y_rows(next, 0, 1, 1), y_rows(whole, p, 1, N)) << "position " << p;
    // Done last, so that the next round reads the state just produced; without it every step would
    // continue from the prefill.
    step = std::move(next);
  }
  // The final caches and carries are the long call's.
  for (size_t o = 1; o < whole.out.size(); ++o) {
    if (o == 5) continue;  // the selection's shape follows the call
    // Compares raw bytes, so packed records and float carries are held to the same exact standard
    // whatever their dtype.
    EXPECT_EQ(step.out[o].bytes, whole.out[o].bytes) << "output " << o;
  }
}

// The prefills end inside a block, so the carry has to bring its start into the decode steps: 9
// positions at ratio 4 are two blocks and one row. The ratio-128 cases start at 120 and 126 and
// run past 128, so a record completes at position 127 and the dense window begins to slide during
// decoding.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CsaDecode,
    ::testing::Values(DecodeCase{"ratio4", CsaShape{.length = 23}, 9},
                      DecodeCase{"ratio128", CsaShape{.ratio = 128, .batch = 1, .length = 140}, 120},
                      DecodeCase{"ratio128_f32", CsaShape{.ratio = 128, .batch = 1, .format = "f32", .length = 133},
                                 126}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  // Used for the node as well as the call, so a case can also make the node itself unfit for
  // execution, as the f32 format at ratio 4 does.
  CsaShape shape;
  // Changes a valid first call of 5 positions (ratio 128: 130).
  std::function<void(CsaCall&)> change;
  // The text without the execution error wrapping, which the test adds with exec_error.
  std::string message;
};

std::vector<ErrorCase> error_cases() {
  using tarnel_ir::DataType;
  const CsaShape r4, r128{.ratio = 128, .batch = 1, .length = 130};
  // Returns a change that writes NaN into element at of a float input and rebuilds the tensor with
  // its old dims, so only the finiteness check can object.
  auto bad_float = [](size_t input, size_t at) {
    return [=](CsaCall& c) {
      auto v = c.in[input].values<float>();
      v[at] = std::numeric_limits<float>::quiet_NaN();
      c.in[input] = HostTensor::of<float>(c.in[input].spec.dims, v);
    };
  };
  // Most numbers follow from the first call. With 5 positions seqlens_k must be 4, so a 5 implies
  // a total of 6. A call from position 0 needs caches with no records, so one row is refused. At
  // ratio 128, 100 dense rows of 130 begin at position 30, too late for the query at position 0.
  // The f32 case also has a wrong query, which shows the format is judged first.
  return {
      {"absent input", r4, [](CsaCall& c) { c.in[3] = HostTensor::filled(DataType::Float32, {}); c.in[3].spec.data = nullptr; },
       kCsa + "required frozen-v1 input 3 ('compressor_gate') is absent"},
      {"rows differ", r4,
       [](CsaCall& c) { c.in[8] = HostTensor::of<int32_t>({2}, {5, 3}); },
       kCsa + "v1 requires total_sequence_length == seqlens_k[b] + 1; row 0 gives 6, total is 5"},
      {"query not finite", r4, bad_float(0, 5), kCsa + "query[5] must be finite, got NaN"},
      {"index weight not finite", r4, bad_float(12, 1), kCsa + "index_weight[1] must be finite, got NaN"},
      {"query heads", r4,
       [](CsaCall& c) { c.in[0] = HostTensor::filled(DataType::Float32, {2, 5, 3, 512}); },
       kCsa + "query must be non-empty and end in [num_heads=2, head_dim=512], got [2, 5, 3, 512]"},
      {"short current_kv", r4,
       [](CsaCall& c) { c.in[1] = HostTensor::filled(DataType::Float32, {2, 7, 512}); },
       kCsa + "current_kv length exceeds total_sequence_length"},
      {"selection shape", r4,
       [](CsaCall& c) { c.out[5] = HostTensor::filled(DataType::Int32, {2, 2, 5, 2}); },
       kCsa + "selected_indices must have shape [2,2,5,1]; each index-head row repeats the shared selection, got "
              "[2, 2, 5, 2]"},
      {"index carry shape", r4,
       [](CsaCall& c) { c.in[18] = HostTensor::filled(DataType::Float32, {2, 8, 2, 128}); },
       kCsa + "ratio-4 compressor/index tensor shape mismatch: ape=[4, 1024], norm=[512], carry=[2, 8, 2, 1024], "
              "index_query=[2, 5, 2, 128], index_weight=[2, 5, 2], index_ape=[4, 256], index_norm=[128], "
              "index_carry=[2, 8, 2, 128]"},
      {"past caches", r4,
       [](CsaCall& c) { c.in[6] = HostTensor::filled(DataType::Uint8, {2, 1, 583}); },
       kCsa + "ratio-4 past cache shapes must be [2,0,583] and [2,0,68], got [2, 1, 583] and [2, 0, 68]"},
      {"f32 records at ratio 4", CsaShape{.format = "f32"}, [](CsaCall& c) { c.in[0] = HostTensor::filled(DataType::Int8, {1}); },
       kCsa + "Unsupported: ratio-4 attention records require hybrid FP8/BF16 cache_format='fp8_e4m3_block64'; "
              "the index-key stream is independently fixed to FP4 E2M1 block-32"},
      {"ratio 128 with index data", r128,
       [](CsaCall& c) { c.in.resize(12, HostTensor::filled(DataType::Float32, {1})); },
       kCsa + "Unsupported: ratio-4-only input 11 is not supported by the ratio-128 stateful path"},
      {"ratio 128 cache type", r128,
       [](CsaCall& c) { c.in[6] = HostTensor::filled(DataType::Float32, {1, 0, 583}); },
       kCsa + "past_compressed_kv must have dtype Uint8, got Float32"},
      {"ratio 128 window", r128,
       [](CsaCall& c) { c.in[1] = HostTensor::filled(DataType::Float32, {1, 100, 512}); },
       kCsa + "current_kv starts at absolute position 30, but the earliest query needs dense-window position 0"},
  };
}

class CsaErrors : public ::testing::TestWithParam<ErrorCase> {};

// Creation has to succeed for every case; the refusal must come from running the changed call.
TEST_P(CsaErrors, RefusedWithItsText) {
  const ErrorCase& c = GetParam();
  const CsaSequence seq(c.shape);
  auto kernel = csa_kernel(csa_node(c.shape));
  ASSERT_TRUE(kernel);
  // Matches the lengths the error texts are written for; the ratio-128 call covers its whole
  // sequence of 130.
  const uint64_t S = c.shape.ratio == 4 ? 5 : 130;
  CsaCall call = seq.call(0, S, S);
  c.change(call);
  EXPECT_EQ(call.run(*kernel), exec_error(c.message));
}

INSTANTIATE_TEST_SUITE_P(Calls, CsaErrors, ::testing::ValuesIn(error_cases()), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest allows only letters, digits and underscores in parameterized test names, so "absent
  // input" becomes absent_input. The cast is needed because isalnum is undefined for negative char
  // values.
  for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

// A later call validates the carry it is given; only a first call ignores it.
TEST(CsaCarry, ALaterCallRefusesANaNCarry) {
  const CsaShape shape{.length = 8};
  const CsaSequence seq(shape);
  auto kernel = csa_kernel(csa_node(shape));
  CsaCall first = seq.call(0, 5, 5);
  ASSERT_EQ(first.run(*kernel), "ok");
  // Continues at position 5 with one query and a total of 6. A start other than 0 is what makes
  // the kernel read the carry instead of resetting it.
  CsaCall second = seq.call(5, 1, 6, &first);
  auto carry = second.in[7].values<float>();
  // The carry is laid out as [batch, 8 rows, kv then score, 1024], so row 1 begins at 2 * 1024 =
  // 2048 and the changed element is 2051.
  carry[2 * 1024 + 3] = std::numeric_limits<float>::quiet_NaN();  // batch 0, row 1, kv element 3
  second.in[7] = HostTensor::of<float>(second.in[7].spec.dims, carry);
  EXPECT_EQ(second.run(*kernel), exec_error(kCsa + "past_compression_carry kv_state[0,1,3] must be finite"));
}

// Every stored record of the past caches is checked, selected or not.
TEST(CsaCarry, ALaterCallRefusesCorruptStoredRecords) {
  const CsaShape shape{.length = 12};
  const CsaSequence seq(shape);
  auto kernel = csa_kernel(csa_node(shape));
  // Nine positions complete two blocks of four, so the next call gets two stored records per batch
  // in each past cache.
  CsaCall first = seq.call(0, 9, 9);
  ASSERT_EQ(first.run(*kernel), "ok");
  struct Case {
    // The byte is an offset into the flat cache over all batches and records.
    size_t input, byte;
    uint8_t value;
    std::string message;
  };
  // With two records per batch, 583 + 65 is byte 65 of batch 0's record 1, and 3 * 583 + 10 is
  // byte 10 of batch 1's record 1. In the index cache, with 68 bytes per record, 68 + 17 is byte
  // 17 of batch 0's record 1.
  const Case cases[] = {
      {6, 583 + 65, 255, "block dequantization: FP8 E4M3FN block uses reserved E8M0 scale exponent 0xff"},
      {6, 3 * 583 + 10, 0x7F, "block dequantization: FP8 E4M3FN block contains reserved NaN code 0x7f"},
      {17, 68 + 17, 255, "block dequantization: FP4 E2M1 block uses reserved E8M0 scale exponent 0xff"},
  };
  for (const Case& c : cases) {
    // Each case builds its own second call from the same finished first call.
    CsaCall second = seq.call(9, 1, 10, &first);
    second.in[c.input].bytes[c.byte] = c.value;
    EXPECT_EQ(second.run(*kernel), exec_error(c.message));
  }
}

struct CreateCase {
  const char* name;
  std::function<void(tarnel_ir::Node&)> change;
  std::string message;  // empty: created
};

// Every case changes one thing on a valid ratio-4 node and expects the first text creation gives,
// without running a kernel.
TEST(CsaFactory, CreationChecksInOrder) {
  // Captures the name and value by copy, since the returned change runs later, in the loop. It
  // replaces an existing attribute or adds a missing one.
  auto set = [](const char* name, tarnel_ir::Attribute a) {
    return [=](tarnel_ir::Node& n) { n.attributes.insert_or_assign(name, a); };
  };
  using A = tarnel_ir::Attribute;
  // Close pairs mark the borders: a topk of 0 and of -1 fail with different texts, and a float
  // scale of -0.0 passes where -1.0 does not, because negative zero is not less than zero.
  const std::vector<CreateCase> cases = {
      {"valid", [](tarnel_ir::Node&) {}, ""},
      {"too few inputs", [](tarnel_ir::Node& n) { n.inputs.resize(10); },
       "frozen v1 requires 11..=20 positional inputs, got 10"},
      {"omitted input", [](tarnel_ir::Node& n) { n.inputs[4].reset(); }, "required frozen-v1 input 4 ('compressor_ape') is omitted"},
      {"no heads", [](tarnel_ir::Node& n) { n.attributes.erase("num_heads"); }, "missing required integer attribute num_heads"},
      {"rope too wide", set("qk_rope_head_dim", A::Int(513)), "qk_rope_head_dim 513 exceeds head_dim 512"},
      {"ratio 8", set("compression_ratio", A::Int(8)), "compression_ratio must be exactly 4 or 128, got 8"},
      {"ratio 4 without index inputs", [](tarnel_ir::Node& n) { n.inputs.resize(11); },
       "ratio-4 requires all eight positional index inputs (11..=18)"},
      {"ratio 4 with 3 outputs", [](tarnel_ir::Node& n) { n.outputs.resize(3); }, "ratio-4 requires 5 or 6 outputs, got 3"},
      {"zero topk", set("index_topk", A::Int(0)), "ratio-4 requires positive index_num_heads, index_head_dim, and index_topk"},
      {"negative topk", set("index_topk", A::Int(-1)), "index_topk must be non-negative, got -1"},
      {"causal 0", set("causal", A::Int(0)), "causal must be 1, got 0"},
      {"causal 1", set("causal", A::Int(1)), ""},
      {"sink mode", set("sink_mode", A::String("full")),
       "Unsupported: sink_mode='full' is unsupported for the learned per-head logit input `head_sink`; v1 requires "
       "'logit_only'. Metadata `sink_tokens` configures retained prefix tokens and is unrelated"},
      {"format", set("cache_format", A::String("fp8")),
       "Unsupported: cache_format='fp8' is unsupported; expected f32, fp8_e4m3_block64, or fp4_e2m1_block32"},
      {"negative zero scale", set("scale", A::Float(-0.0f)), ""},
      {"negative scale", set("scale", A::Float(-1.0f)), "scale must be finite and non-negative"},
      {"int scale", set("scale", A::Int(-3)), ""},
      // Kernel creation accepts the f32 format at ratio 4; claim and execution refuse it.
      {"f32 at ratio 4", set("cache_format", A::String("f32")), ""},
  };
  for (const CreateCase& c : cases) {
    tarnel_ir::Node node = csa_node(CsaShape{});
    c.change(node);
    // No shapes are passed, so creation must decide from the node alone.
    auto k = csa::CompressedSparseAttentionFactory().create(node, {});
    // An empty message means creation succeeded, so both sides become empty strings; otherwise the
    // expected text gets the operator prefix and the error wrapping.
    EXPECT_EQ(k ? std::string() : k.error().message(), c.message.empty() ? "" : exec_error(kCsa + c.message)) << c.name;
  }
  // Ratio 128 refuses the index attributes and extra outputs.
  tarnel_ir::Node r128 = csa_node(CsaShape{.ratio = 128});
  // One nonzero index attribute is enough to break the ratio-128 rule that all three are 0.
  r128.attributes.insert_or_assign("index_topk", A::Int(8));
  EXPECT_EQ(csa::CompressedSparseAttentionFactory().create(r128, {}).error().message(),
            exec_error(kCsa + "ratio-128 requires index_num_heads=index_head_dim=index_topk=0"));
  // Starts from a new node, because the old one still has index_topk = 8, which is a reason for
  // refusal of its own.
  r128 = csa_node(CsaShape{.ratio = 128});
  // Adds one output beyond the three allowed; the id 200 fills only the added place.
  r128.outputs.resize(4, tarnel_ir::ValueId(200));
  EXPECT_EQ(csa::CompressedSparseAttentionFactory().create(r128, {}).error().message(),
            exec_error(kCsa + "Unsupported: ratio-128 supports exactly 3 outputs, got 4"));
}

}  // namespace
