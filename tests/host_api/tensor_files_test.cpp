// The TensorProto and .npy readers, checked against files written by onnx and
// numpy themselves.
#include "host_harness/tensor_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "host_api/contains.h"
#include "host_harness/host.h"
#include "host_harness/models.h"

namespace tarnel_host_harness {
namespace {

namespace fs = std::filesystem;

// The result refers into ts, so ts must outlive it. The first match wins, and a missing name
// throws, which ends the calling test.
const Tensor& by_name(const std::vector<Tensor>& ts, const std::string& name) {
  for (const Tensor& t : ts)
    if (t.name == name) return t;
  throw std::runtime_error("no tensor " + name);
}

// Builds the encodings model once and shares it through a static pointer, so the tests of this
// suite must treat it as read-only.
class TensorEncodings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = build_model("tensor_encodings");
    // FAIL returns from this function, so case_ stays null after a failed build and SetUp has
    // something to detect.
    if (!c) FAIL() << c.error();
    case_ = new ModelCase(std::move(*c));
  }
  static void TearDownTestSuite() {
    // Deleting the case also removes its temporary directory, so the tests must not keep paths
    // into it beyond the suite.
    delete case_;
    case_ = nullptr;
  }
  // Stops a test before its body dereferences a null case_.
  void SetUp() override { ASSERT_NE(case_, nullptr); }
  static ModelCase* case_;
};
ModelCase* TensorEncodings::case_ = nullptr;

// Each tensor is written twice: in its typed field (packed repeated values, one
// int32 per small element or per packed byte) and as raw bytes. Both must read
// the same.
TEST_F(TensorEncodings, TypedFieldsAndRawDataReadTheSame) {
  // The data set's inputs hold one encoding and its outputs the other, paired by position.
  const DataSet& data = case_->data_sets.at(0);
  ASSERT_EQ(data.inputs.size(), data.outputs.size());
  // A lower bound keeps the loop from passing on a list that has shrunk or is empty.
  ASSERT_GE(data.inputs.size(), 20u);
  for (size_t k = 0; k < data.inputs.size(); ++k) {
    SCOPED_TRACE(data.inputs[k].name);
    // Drops the two-character prefix, so x_i64 is compared as i64 and the pair is known to
    // describe the same case.
    EXPECT_EQ(data.inputs[k].name.substr(2), data.outputs[k].name.substr(2));
    EXPECT_EQ(compare_tensors(data.inputs[k], data.outputs[k], {0, 0}), "");
  }
  // Spot values where a decoding slip would show.
  EXPECT_EQ(by_name(data.inputs, "x_i64").values<int64_t>(), (std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}));
  // Comparing the two encodings would miss a mistake common to both, so these lines compare with
  // literal values. The integer limits show lost sign or high bits.
  EXPECT_EQ(by_name(data.inputs, "x_u64").values<uint64_t>(), (std::vector<uint64_t>{0, UINT64_MAX}));
  EXPECT_EQ(by_name(data.inputs, "x_i16").values<int16_t>(), (std::vector<int16_t>{-32768, 32767}));
  EXPECT_EQ(by_name(data.inputs, "x_f32").dims, (std::vector<int64_t>{2, 3}));
  // Covers an empty entry and multi-byte UTF-8: the last string is two characters in five bytes.
  EXPECT_EQ(by_name(data.inputs, "x_str").strings,
            (std::vector<std::string>{"", "a", "hello", "\xC3\xBC\xE2\x82\xAC"}));
  // Two 4-bit elements share a byte with the first in the low half, so 0x78 reads as -8 then 7,
  // and 0x0F as -1 then 0.
  EXPECT_EQ(by_name(data.inputs, "x_i4").bytes, (std::vector<uint8_t>{0x78, 0x0F, 0x03}));
  EXPECT_EQ(by_name(data.inputs, "x_i4").dtype, DataType::Int4);
  // No dims means a scalar with one element, unlike x_empty below, whose zero extent means no
  // elements at all.
  EXPECT_TRUE(by_name(data.inputs, "x_scalar").dims.empty());
  EXPECT_EQ(by_name(data.inputs, "x_scalar").values<float>(), (std::vector<float>{3.5f}));
  EXPECT_EQ(by_name(data.inputs, "x_empty").dims, (std::vector<int64_t>{0, 3}));
  EXPECT_TRUE(by_name(data.inputs, "x_empty").bytes.empty());
}

// numpy's own .npy files beside the .pb files read as the same tensors.
TEST_F(TensorEncodings, NpyTwinsMatchTheirTensorProtos) {
  const fs::path dir = case_->dir / "test_data_set_0";
  int checked = 0;
  for (size_t k = 0; k < case_->data_sets[0].outputs.size(); ++k) {
    fs::path npy = dir / ("output_" + std::to_string(k) + ".npy");
    // Types without a numpy counterpart have no twin file and are passed over. The count after the
    // loop keeps missing files from making this test pass unnoticed.
    if (!fs::exists(npy)) continue;
    const Tensor& pb = case_->data_sets[0].outputs[k];
    SCOPED_TRACE(pb.name);
    auto t = read_npy(npy);
    ASSERT_TRUE(t) << t.error();
    // The tensor takes its name from the file name without the extension, not from the name in the
    // .pb file.
    EXPECT_EQ(t->name, "output_" + std::to_string(k));
    EXPECT_EQ(compare_tensors(*t, pb, {0, 0}), "");
    ++checked;
  }
  EXPECT_GE(checked, 15);  // every type numpy has, strings included
}

// Every element type goes to the host and back unchanged (the host has no
// complex tensors, and its Identity no 4-bit ones).
TEST(HostValues, IdentityOnTheHostKeepsTheValuesOfEachElementType) {
  // The cases parameter limits the model to the listed element types, so the host can load and run
  // the whole graph in one session.
  auto c = build_model("tensor_encodings", {{"cases",
                                             "['f32', 'f64', 'f16', 'bf16', 'i8', 'u8', 'i16', 'u16', 'i32', "
                                             "'i64', 'u32', 'u64', 'bool', 'str', 'f8e4m3fn', "
                                             "'scalar', 'empty']"}});
  ASSERT_TRUE(c) << c.error();
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  const DataSet& data = c->data_sets.at(0);
  auto out = run_model(*env, c->model, data.inputs);
  ASSERT_TRUE(out) << out.error();
  // The expected values are the stored outputs, read from their own files, so this checks the
  // readers and the trip through the host together.
  EXPECT_EQ(compare_outputs(*out, data.outputs, {0, 0}), "");
}

// Values made and read without a session: the packed types of every width
// (including the ones the host reports under other numbers), strings with
// empty entries, and tensors without elements.
TEST(HostValues, TensorsRoundTripThroughHostValues) {
  // Takes bytes that are already packed, so the sub-byte types can be given without an element
  // type in C++.
  auto packed = [](DataType dt, std::vector<int64_t> dims, std::vector<uint8_t> bytes) {
    Tensor t;
    t.name = "p";
    t.dtype = dt;
    t.dims = std::move(dims);
    t.bytes = std::move(bytes);
    return t;
  };
  // Sub-byte elements fill a byte from its low bits. Five Uint2 values need ten bits and so two
  // bytes: 0xE4 holds 0, 1, 2, 3 and 0x03 holds the fifth value, 3.
  const Tensor cases[] = {
      packed(DataType::Uint2, {5}, {0xE4, 0x03}),
      packed(DataType::Int2, {4}, {0x1B}),
      packed(DataType::Float8E8M0, {3}, {0x7F, 0x80, 0x01}),
      packed(DataType::Float4E2M1, {3}, {0x21, 0x07}),
      Tensor::of_strings("s", {3}, {"", "x", std::string("a\0b", 3)}),
      Tensor::of<float>("empty", {2, 0}, std::vector<float>{}),
      Tensor::of<double>("scalar", {}, {2.5}),
  };
  // Reports a host that cannot be loaded once, before the cases start.
  ASSERT_TRUE(Host::get()) << Host::get().error();
  for (const Tensor& t : cases) {
    SCOPED_TRACE(describe(t));
    auto value = to_host_value(t);
    ASSERT_TRUE(value) << value.error();
    // A host value carries no name, so the tensor's own name is passed in for the way back.
    auto back = from_host_value(value->get(), t.name);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->name, t.name);
    EXPECT_EQ(compare_tensors(*back, t, {0, 0}), "");
  }
}

// Hand-made protobuf bytes for what onnx never writes.
std::vector<uint8_t> bytes_of(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  // Taking int lets callers mix character literals and hex values in one list; the cast keeps the
  // low eight bits.
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// A protobuf tag is the field number times 8 plus the wire type: 0x28 is field 5 as a varint, and
// the two bytes 0x99 0x06 make 793, field 99 as fixed64. The value -1 takes ten varint bytes, nine
// 0xFF and a final 0x01, since negative int32 values are sign-extended to 64 bits.
TEST(TensorProto, UnpackedRepeatedFieldsAndUnknownFieldsAreRead) {
  // dims 2 (unpacked), data_type 6 (int32), int32_data 5 and -1 unpacked,
  // doc_string "d" (skipped), name "t", an unknown fixed64 field 99 (skipped).
  auto t = parse_tensor_proto(bytes_of({0x08, 0x02, 0x10, 0x06, 0x28, 0x05, 0x28, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x62, 0x01, 'd',  0x42, 0x01,
                                        't',  0x99, 0x06, 1,    2,    3,    4,    5,    6,    7,    8}));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "t");
  EXPECT_EQ(t->dims, (std::vector<int64_t>{2}));
  // The two separate field 5 entries must be appended in order; keeping just the last one would
  // give a single -1 for a shape of 2.
  EXPECT_EQ(t->values<int32_t>(), (std::vector<int32_t>{5, -1}));
}

// Each entry breaks one rule. 0x80 promises another varint byte that does not come, and 0x4A 0x09
// announces nine bytes where two follow. Three floats need 12 bytes but one is given. In the
// overflow case, five 0x80 bytes and 0x20 encode 32 shifted left by 35, which is 2^40.
TEST(TensorProto, MalformedMessagesAreErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"truncated varint", bytes_of({0x08, 0x80}), "malformed field 1"},
      {"length past the end", bytes_of({0x10, 0x01, 0x4A, 0x09, 0, 0}), "malformed field 9"},
      {"too few values", bytes_of({0x08, 0x03, 0x10, 0x01, 0x22, 0x04, 0, 0, 0x80, 0x3F}),
       "holds 4 bytes of data, expected 12"},
      {"unknown element type", bytes_of({0x10, 0x63}), "unsupported data_type 99"},
      {"missing element type", bytes_of({0x08, 0x01}), "unsupported data_type 0"},
      {"external data", bytes_of({0x10, 0x01, 0x42, 0x01, 'w', 0x70, 0x01}), "external file"},
      {"segment", bytes_of({0x10, 0x01, 0x1A, 0x00}), "segmented"},
      {"string with raw data", bytes_of({0x10, 0x08, 0x4A, 0x00}), "raw_data"},
      {"group wire type", bytes_of({0x10, 0x01, 0x7B}), "malformed field 15"},
      // dims 2^40 x 2^40: the element count does not fit 64 bits.
      {"dims product overflows",
       bytes_of({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x10, 0x01}),
       "more elements than memory can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = parse_tensor_proto(c.bytes);
    // Must be fatal, since the next line reads error(), which is undefined on a success.
    ASSERT_FALSE(t);
    EXPECT_TRUE(contains(t.error().message, c.message)) << t.error();
  }
}

// Assembles a .npy file from magic, version, little-endian header length, header text and filler
// data. Version 1 has a two-byte length and later versions four. Just the low 16 bits of the
// length are written, so a header must stay below 65536 bytes; 300 would become 0x2C 0x01. The
// header is not padded as numpy pads it, so a reader must go by the stated length.
std::vector<uint8_t> npy(const std::string& header, size_t data_bytes, uint8_t major = 1) {
  std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
  size_t len = header.size();
  out.push_back(static_cast<uint8_t>(len));
  out.push_back(static_cast<uint8_t>(len >> 8));
  // The two upper length bytes are zero because the header is short.
  if (major > 1) {
    out.push_back(0);
    out.push_back(0);
  }
  out.insert(out.end(), header.begin(), header.end());
  // The fill value does not matter to the tests that use this helper; they check type, shape, size
  // or error text.
  out.resize(out.size() + data_bytes, 0x11);
  return out;
}

// Accepts spellings of the header dictionary that mean the same thing. Fortran order is harmless
// for a vector, because with one dimension both orders lay the elements out alike.
TEST(Npy, HeaderVariantsAreRead) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DataType dtype;
    std::vector<int64_t> dims;
  } cases[] = {
      {"version 2, scalar",
       npy("{'descr': '<i8', 'fortran_order': False, 'shape': (), }\n", 8, 2),
       DataType::Int64,
       {}},
      {"native order, one-entry tuple",
       npy("{'descr': '=u2', 'fortran_order': False, 'shape': (3,), }", 6),
       DataType::Uint16,
       {3}},
      {"Fortran order of a vector",
       npy("{'descr': '<f4', 'fortran_order': True, 'shape': (2,), }", 8),
       DataType::Float32,
       {2}},
      {"key order and double quotes",
       npy("{\"shape\": (2, 0), \"descr\": \"|b1\", \"fortran_order\": False}", 0),
       DataType::Bool,
       {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = parse_npy(c.bytes, "n");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->dtype, c.dtype);
    EXPECT_EQ(t->dims, c.dims);
    // The scalar needs 8 bytes, one int64, while shape (2, 0) needs none.
    EXPECT_EQ(t->bytes.size(), t->expected_byte_count());
  }
}

// Covers headers that cannot be read or are not supported, and data sizes that disagree with the
// shape. A (2, 2) float matrix needs 16 bytes, so both 12 and 20 must be refused: surplus data is
// an error just as missing data is.
TEST(Npy, UnsupportedOrDamagedFilesAreErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"bad magic", bytes_of({'N', 'U', 'M', 'P', 'Y', 0, 1, 0, 0, 0}), "not a .npy file"},
      {"big-endian", npy("{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }", 4),
       "unsupported dtype >f4"},
      {"object array", npy("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }", 8),
       "unsupported dtype |O"},
      {"Fortran-order matrix", npy("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }", 16),
       "Fortran-order"},
      {"short data", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", 12),
       "needs 16 bytes"},
      {"long data", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), }", 20),
       "the file holds 20"},
      {"header missing shape", npy("{'descr': '<f4', 'fortran_order': False, }", 0), "unreadable header"},
      {"format version 4", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (), }", 4, 4), "version 4"},
      {"extent past int64", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (99999999999999999999,), }", 0),
       "unreadable header"},
      // 2^62 float elements wrap to 0 bytes, which an empty file would match.
      {"byte count overflows", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (4611686018427387904,), }", 0),
       "more elements than memory can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No tensor name is passed; these cases check just the error.
    auto t = parse_npy(c.bytes);
    ASSERT_FALSE(t);
    EXPECT_TRUE(contains(t.error().message, c.message)) << t.error();
  }
}

TEST(Npy, MissingFileNamesThePath) {
  auto t = read_npy("/nonexistent/x.npy");
  ASSERT_FALSE(t);
  // Searches the error's full text, not its message field alone, so the path may stand in any part
  // of it.
  EXPECT_TRUE(contains(to_string(t.error()), "/nonexistent/x.npy")) << t.error();
}

}  // namespace
}  // namespace tarnel_host_harness
