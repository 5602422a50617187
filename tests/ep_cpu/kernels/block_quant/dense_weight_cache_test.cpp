// The dense weight cache and the constant-weight identity: budget and least
// recently used eviction, nothing stored with budget 0 or for a weight larger
// than the budget, failed expansions, one expansion shared by concurrent
// callers of a key while other keys stay reachable, and the identity's
// generations (hashing once per generation, a new one when the view changes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ep_cpu/kernels/block_quant/dense_weight_cache.h"
#include "ep_cpu/test_views.h"

namespace dense_weight_cache_test {

using namespace tarnel_ep_cpu::kernels::block_quantized_matmul;
using tarnel_ep_api::TensorBacking;

SharedKey key(uint64_t hash, uint64_t k = 4, uint64_t n = 4) {
  DenseWeightCacheKey kk;
  kk.generation = 1;
  kk.dtype = DataType::Uint8;
  kk.format = BlockFormat::Q8_0;
  kk.k = k;
  kk.n = n;
  kk.dims = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{n, 1, 34});
  kk.strides = kk.dims;
  kk.content_hash = hash;
  return std::make_shared<const DenseWeightCacheKey>(kk);
}

// An expansion that counts its calls and yields `values` values of `fill`.
struct Expander {
  std::atomic<int> calls{0};
  std::function<Result<DenseMatrix>()> make(size_t values, float fill) {
    return [this, values, fill]() -> Result<DenseMatrix> { return matrix(values, fill); };
  }
  DenseMatrix matrix(size_t values, float fill) {
    ++calls;
    DenseMatrix m(values, DenseMatrix::Init::Uninit);
    std::fill(m.data(), m.data() + values, fill);
    return m;
  }
};

TEST(DenseWeightCache, BudgetAndLeastRecentlyUsedEviction) {
  // Room for two 64-byte weights, not three.
  DenseWeightCache cache(160);
  Expander e;
  const SharedKey a = key(1), b = key(2), c = key(3);
  auto got = [&](const SharedKey& k, float fill) { return cache.get_or_insert_with(k, e.make(16, fill)); };
  EXPECT_EQ(got(a, 1)->outcome, CacheOutcome::Inserted);
  EXPECT_EQ(got(b, 2)->outcome, CacheOutcome::Inserted);
  EXPECT_EQ(cache.total_bytes(), 128u);
  const auto hit = got(a, 9);  // refreshes a; b is now the oldest
  EXPECT_EQ(hit->outcome, CacheOutcome::Hit);
  EXPECT_EQ(hit->weight->data()[0], 1.0f);
  EXPECT_EQ(e.calls, 2);
  EXPECT_EQ(got(c, 3)->outcome, CacheOutcome::Inserted);
  EXPECT_TRUE(cache.contains(*a));
  EXPECT_FALSE(cache.contains(*b));
  EXPECT_TRUE(cache.contains(*c));
  EXPECT_EQ(cache.total_bytes(), 128u);
  // An equal key built apart finds the entry.
  EXPECT_EQ(got(key(3), 7)->outcome, CacheOutcome::Hit);
  EXPECT_EQ(e.calls, 3);
}

TEST(DenseWeightCache, NothingStoredWithoutRoom) {
  Expander e;
  DenseWeightCache disabled(0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(disabled.get_or_insert_with(key(1), e.make(4, 1))->outcome, CacheOutcome::NotStored);
  EXPECT_EQ(e.calls, 2);
  EXPECT_EQ(disabled.entry_count(), 0u);

  // A weight above the budget is not stored and evicts nothing.
  DenseWeightCache small(64);
  EXPECT_EQ(small.get_or_insert_with(key(1), e.make(16, 1))->outcome, CacheOutcome::Inserted);
  const auto big = small.get_or_insert_with(key(2), e.make(17, 2));
  EXPECT_EQ(big->outcome, CacheOutcome::NotStored);
  EXPECT_EQ(big->weight->size(), 17u);
  EXPECT_TRUE(small.contains(*key(1)));
}

TEST(DenseWeightCache, FailedExpansionStoresNothingAndIsRetried) {
  DenseWeightCache cache(1024);
  int calls = 0;
  auto failing = [&]() -> Result<DenseMatrix> {
    ++calls;
    return std::unexpected(error("boom"));
  };
  const auto r = cache.get_or_insert_with(key(1), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "kernel execution failed: pkg.vorq::BlockQuantizedMatMul: boom");
  EXPECT_EQ(cache.entry_count(), 0u);
  Expander e;
  EXPECT_EQ(cache.get_or_insert_with(key(1), e.make(4, 1))->outcome, CacheOutcome::Inserted);
  EXPECT_EQ(calls, 1);
  // A fault inside an expansion leaves the cache usable.
  EXPECT_THROW(cache.get_or_insert_with(key(5), []() -> Result<DenseMatrix> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cache.get_or_insert_with(key(5), e.make(4, 5))->outcome, CacheOutcome::Inserted);
}

// While one caller expands a weight, another weight is served at once (the
// lock is not held over the expansion), and a second caller of the same key
// waits for that expansion instead of making its own.
TEST(DenseWeightCache, ExpansionRunsOutsideTheLock) {
  using namespace std::chrono_literals;
  DenseWeightCache cache(1 << 20);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_calls{0};
  Expander e;
  auto slow = [&]() -> Result<DenseMatrix> {
    ++slow_calls;
    started.set_value();
    if (released.wait_for(10s) != std::future_status::ready) return std::unexpected(error("never released"));
    return e.matrix(8, 4.0f);
  };
  auto first = std::async(std::launch::async, [&] { return cache.get_or_insert_with(key(1), slow); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  auto other = std::async(std::launch::async, [&] { return cache.get_or_insert_with(key(2), e.make(8, 2)); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "another key waited for the expansion";
  EXPECT_EQ(other.get()->outcome, CacheOutcome::Inserted);

  auto same = std::async(std::launch::async, [&] { return cache.get_or_insert_with(key(1), e.make(8, 9)); });
  EXPECT_EQ(same.wait_for(50ms), std::future_status::timeout) << "the same key did not wait";
  release.set_value();
  const auto a = first.get();
  const auto b = same.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->outcome, CacheOutcome::Inserted);
  EXPECT_EQ(b->outcome, CacheOutcome::Hit);
  EXPECT_EQ(a->weight, b->weight);
  EXPECT_EQ(slow_calls, 1);
  EXPECT_EQ(e.calls, 2);  // the slow expansion's matrix and the other key's
}

TEST(DenseWeightIdentity, HashesOncePerGenerationAndFollowsTheView) {
  std::vector<uint8_t> one(68, 3), two(68, 3);
  const tarnel_test::ViewSpec v1({2, 1, 34}, one.data(), DataType::Uint8), v2({2, 1, 34}, two.data(), DataType::Uint8);
  DenseWeightIdentity id;
  const auto first = id.resolve(v1.in(), BlockFormat::Q8_0, 32, 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->bytes);
  EXPECT_EQ(first->key->content_hash, fnv1a64(one));
  EXPECT_EQ(first->key->generation, 1u);

  const auto again = id.resolve(v1.in(), BlockFormat::Q8_0, 32, 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->bytes) << "the bytes were read again";
  EXPECT_EQ(again->key, first->key);

  // Another sub-key of the same generation reads the bytes for its own key.
  const auto wider = id.resolve(v1.in(), BlockFormat::Q8_0, 32, 3);
  ASSERT_TRUE(wider && wider->bytes);
  EXPECT_EQ(wider->key->generation, 1u);

  // Same content at another address, then another format: new generations
  // with keys unequal to the old ones.
  const auto moved = id.resolve(v2.in(), BlockFormat::Q8_0, 32, 2);
  ASSERT_TRUE(moved && moved->bytes);
  EXPECT_EQ(moved->key->generation, 2u);
  EXPECT_FALSE(*moved->key == *first->key);
  const auto reformatted = id.resolve(v2.in(), BlockFormat::Iq4Nl, 32, 2);
  ASSERT_TRUE(reformatted);
  EXPECT_EQ(id.generation(), 3u);
}

TEST(DenseWeightSource, HostExternalAndSealedViews) {
  std::vector<uint8_t> bytes(8);
  tarnel_test::ViewSpec spec({8}, bytes.data(), DataType::Uint8);
  spec.byte_offset = 0;
  tarnel_ep_api::TensorView v = spec.in();
  const auto host = DenseWeightSource::from_tensor(v);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->kind, DenseWeightSource::Kind::Host);
  EXPECT_EQ(host->byte_size, 8u);

  v.backing.kind = TensorBacking::Kind::ExternalPacked;
  v.backing.packed_id = 7;
  v.backing.packed_base_offset = 100;
  v.backing.packed_tag = 9;
  v.byte_offset = 4;
  const auto external = DenseWeightSource::from_tensor(v);
  ASSERT_TRUE(external);
  EXPECT_EQ(external->offset, 104u);
  EXPECT_EQ(external->word0, 7u);
  EXPECT_EQ(external->word1, 9u);
  v.backing.packed_base_offset = UINT64_MAX;
  EXPECT_EQ(DenseWeightSource::from_tensor(v).error().message(),
            "kernel execution failed: pkg.vorq::BlockQuantizedMatMul: external packed weight byte offset overflow");

  v.backing.kind = TensorBacking::Kind::ProviderSealed;
  EXPECT_EQ(DenseWeightSource::from_tensor(v).error().message(),
            "kernel execution failed: pkg.vorq::BlockQuantizedMatMul: provider-sealed device weights cannot be "
            "admitted by the CPU kernel");
}

}  // namespace dense_weight_cache_test
