// The device adapters over a provider whose memory is a separate arena: the
// allocator with its tracked buffers and fail-closed teardown, sync streams
// and notifications, the factory's device configuration, and the switch for
// partial claims.
#include "ep_plugin/device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "arena_provider.h"
#include "ep_plugin/ep.h"
#include "ep_plugin/factory.h"
#include "ep_plugin/text.h"
#include "ep_plugin/transfer.h"
#include "fake_host.h"
#include "test_provider.h"

namespace tarnel_ep_plugin::testing {
namespace {

using device::DeviceAllocator;
using device::DeviceSyncStream;
using device::EpRef;
using device::SharedProvider;

// The provider logs to the caller's ArenaLog, so a test can still count its calls and inject
// errors after ownership has moved into the allocator.
std::unique_ptr<DeviceAllocator> owned_allocator(const std::shared_ptr<ArenaLog>& log, const FakeMemInfo* info) {
  return DeviceAllocator::new_owned(std::make_unique<ArenaProvider>(log),
                                    reinterpret_cast<const ort::OrtMemoryInfo*>(info));
}

TEST(DeviceAllocator, HandsOutArenaMemoryAndFreesEachBufferOnce) {
  auto log = std::make_shared<ArenaLog>();
  FakeMemInfo mem{"arena_ep", 1, 0};
  auto a = owned_allocator(log, &mem);
  EXPECT_EQ(a->version, 29u);
  EXPECT_EQ(a->GetStats, nullptr);
  EXPECT_EQ(a->AllocOnStream, nullptr);
  // The allocator hands back the very address it was built with, not a copy. mem is declared
  // before the allocator and so outlives it.
  EXPECT_EQ(a->Info(a.get()), reinterpret_cast<const ort::OrtMemoryInfo*>(&mem));
  EXPECT_EQ(device::device_info(nullptr), nullptr);

  void* zero = a->Alloc(a.get(), 0);
  // Reserve takes the same route as Alloc: it reaches the provider as an ordinary allocation,
  // recorded below as {100, 16}.
  void* big = a->Reserve(a.get(), 100);
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(log->arena->contains(big, 100));
  // Zero bytes are asked for as one, always 16-byte aligned.
  EXPECT_EQ(log->allocations, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 16}, {100, 16}}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 16, 0u);

  a->Free(a.get(), big);
  // Only addresses still on record go to the provider. The repeated free, the host's own variable
  // and null are all ignored, so five table calls that include four frees leave one deallocation.
  a->Free(a.get(), big);
  int host_byte = 0;
  a->Free(a.get(), &host_byte);
  a->Free(a.get(), nullptr);
  EXPECT_EQ(log->deallocations, 1);
  EXPECT_EQ(device::device_alloc(nullptr, 8), nullptr);

  // Alloc has no status to return, so a provider error reaches the host as null. The one buffer
  // still live is the zero-byte one, since big was freed above.
  log->allocate_error = "out of device memory";
  EXPECT_EQ(a->Alloc(a.get(), 8), nullptr);
  EXPECT_EQ(log->arena->live(), 1u);
}

TEST(DeviceAllocator, ReleaseGivesBackWhatTheHostKeptAndRefusesLaterUse) {
  auto log = std::make_shared<ArenaLog>();
  auto a = owned_allocator(log, nullptr);
  void* p = a->Alloc(a.get(), 32);
  // The pointer is dropped on purpose: the allocator's own record is then the only way back to
  // this buffer.
  a->Alloc(a.get(), 64);
  auto first = a->release_tracked();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->count, 2u);
  EXPECT_FALSE(first->already_released);
  EXPECT_EQ(log->deallocations, 2);
  // Deferred releases are settled once per teardown, not once per buffer: two deallocations, one
  // settle.
  EXPECT_EQ(log->settles, 1);
  EXPECT_EQ(log->arena->live(), 0u);

  // Release closes the allocator for good. Alloc now yields null, and a late Free of p finds no
  // record, so p is not given to the provider twice and the count stays at 2.
  EXPECT_EQ(a->Alloc(a.get(), 8), nullptr);
  a->Free(a.get(), p);
  EXPECT_EQ(log->deallocations, 2);
  // Releasing again is a success with a count of 0 and the flag set, so callers need not remember
  // whether it has been done. The provider is not settled a second time.
  auto second = a->release_tracked();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 0u);
  EXPECT_TRUE(second->already_released);
  EXPECT_EQ(log->settles, 1);
}

TEST(DeviceAllocator, ABufferMadeWhileTheAllocatorIsReleasedGoesStraightBack) {
  auto log = std::make_shared<ArenaLog>();
  auto a = owned_allocator(log, nullptr);
  // The provider is called without the allocator's lock, so a release can
  // land between the allocation and its record.
  log->on_allocate = [&] { ASSERT_TRUE(a->release_tracked()); };
  // The hook has closed the allocator by the time the provider returns its buffer. That buffer was
  // not on record when the release ran, so Alloc itself has to give it back, or it would leak, and
  // must not show it to the host.
  EXPECT_EQ(a->Alloc(a.get(), 8), nullptr);
  EXPECT_EQ(log->arena->live(), 0u);
  EXPECT_EQ(log->deallocations, 1);
  // One settle belongs to the release inside the hook, which runs even with nothing on record, and
  // the other follows the return of the late buffer.
  EXPECT_EQ(log->settles, 2);
}

TEST(DeviceAllocator, TeardownFailuresAreCollectedIntoOneMessage) {
  struct Case {
    const char* what;
    std::function<void(ArenaLog&, void* first)> inject;
    std::string expected;  // "{0}" stands for the first buffer's address
  } cases[] = {
      {"one buffer rejected", [](ArenaLog& l, void* p) { l.rejected.insert(p); },
       "device allocator teardown attempted 2 tracked deallocation(s), but 1 lifecycle operation(s) failed: "
       "deallocate rejected tracked device buffer at {0}: " + execution("buffer still in use")},
      {"deferred releases do not settle", [](ArenaLog& l, void*) { l.settle_error = "queue stuck"; },
       "device allocator teardown attempted 2 tracked deallocation(s), but 1 lifecycle operation(s) failed: "
       "deferred device releases did not settle: " + execution("queue stuck")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<ArenaLog>();
    auto a = owned_allocator(log, nullptr);
    void* p = a->Alloc(a.get(), 16);
    // The second buffer shows that teardown goes on past a failure: both deallocations are
    // attempted even when the first buffer is rejected.
    a->Alloc(a.get(), 16);
    c.inject(*log, p);
    auto r = a->release_tracked();
    ASSERT_FALSE(r);
    std::string expected = c.expected;
    // The address is known only once the buffer exists, so it is filled in here. The settle case
    // has no placeholder, so find returns npos and the text is compared as it stands.
    if (auto at = expected.find("{0}"); at != std::string::npos) expected.replace(at, 3, address_text(p));
    EXPECT_EQ(r.error().message(), expected);
  }

  // A provider that faults while deallocating, then one that cannot be reached.
  auto log = std::make_shared<ArenaLog>();
  auto a = owned_allocator(log, nullptr);
  void* p = a->Alloc(a.get(), 16);
  log->fault_in_deallocate = true;
  // The fault is caught during teardown and counted as one failed operation. Its wording differs
  // from a rejection and ends at the address, without the provider's own text.
  EXPECT_EQ(a->release_tracked().error().message(),
            "device allocator teardown attempted 1 tracked deallocation(s), but 1 lifecycle operation(s) failed: "
            "owning EP panicked while deallocating tracked device buffer at " + address_text(p));
  log->fault_in_deallocate = false;

  DeviceAllocator unreachable(EpRef::owned(nullptr), nullptr);
  int host_byte = 0;
  // The record is planted by hand, because an allocator without a provider cannot allocate a
  // buffer to tear down.
  unreachable.tracked.emplace(&host_byte, tarnel_ep_api::DeviceBuffer::from_borrowed_parts(
                                              &host_byte, tarnel_ir::DeviceId::cpu(), 1, 1));
  EXPECT_EQ(unreachable.Alloc(&unreachable, 8), nullptr);
  // Failures are counted per lifecycle operation, not per buffer. The one buffer cannot be
  // deallocated and the settle cannot be made either, which gives 1 attempted but 2 failed, joined
  // by a semicolon.
  EXPECT_EQ(unreachable.release_tracked().error().message(),
            "device allocator teardown attempted 1 tracked deallocation(s), but 2 lifecycle operation(s) failed: "
            "could not reach the owning EP for tracked device buffer at " + address_text(&host_byte) +
                ": EP pointer is null; could not reach the owning EP to settle deferred device releases: EP pointer "
                "is null");
}

TEST(DeviceAllocator, DestroyingAnAllocatorThatCannotTearDownSaysSo) {
  auto log = std::make_shared<ArenaLog>();
  auto a = owned_allocator(log, nullptr);
  void* p = a->Alloc(a.get(), 16);
  log->rejected.insert(p);
  ::testing::internal::CaptureStderr();
  // A destructor has no result to return, so the text that release_tracked would report goes to
  // stderr with the plug-in's prefix. Capturing has to start before this line.
  a.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tarnel-ep-plugin: ERROR: device allocator teardown attempted 1 tracked deallocation(s), but 1 lifecycle "
            "operation(s) failed: deallocate rejected tracked device buffer at " + address_text(p) + ": " +
                execution("buffer still in use") + "\n");
}

TEST(DeviceAllocator, ASharedProviderIsCalledUnderItsLock) {
  auto log = std::make_shared<ArenaLog>();
  auto shared = std::make_shared<SharedProvider>();
  shared->provider = std::make_unique<ArenaProvider>(log);
  auto a = DeviceAllocator::new_shared(shared, nullptr);
  bool locked_during_call = false;
  log->on_allocate = [&] {
    locked_during_call = !shared->mu.try_lock();
    if (!locked_during_call) shared->mu.unlock();
  };
  void* p = a->Alloc(a.get(), 8);
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(locked_during_call);
  // The two owners are the test and the allocator.
  EXPECT_EQ(shared.use_count(), 2);
  // Nothing freed p, so destroying the allocator must both return that buffer and drop its
  // reference. The provider itself lives on through the test's pointer.
  a.reset();
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(log->arena->live(), 0u);
}

TEST(DeviceStreams, FlushAndNotificationWaitsSynchroniseTheDevice) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  // Only the address of this variable matters: GetHandle returns the native handle unchanged.
  int native = 0;
  DeviceSyncStream stream(EpRef::owned(std::make_unique<ArenaProvider>(log)), &native);
  EXPECT_EQ(stream.ort_version_supported, 29u);
  EXPECT_EQ(stream.GetHandle(&stream), &native);
  EXPECT_EQ(device::stream_get_handle(nullptr), nullptr);
  EXPECT_EQ(take(stream.Flush(&stream)).message, "");
  EXPECT_EQ(take(stream.OnSessionRunEnd(&stream)).message, "");
  // Flush and the end of a session run each synchronise the device once.
  EXPECT_EQ(log->syncs, 2);

  ASSERT_NE(stream.CreateNotification, nullptr);
  ort::OrtSyncNotificationImpl* n = nullptr;
  EXPECT_EQ(take(stream.CreateNotification(&stream, &n)).message, "");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ort_version_supported, 29u);
  EXPECT_EQ(take(n->Activate(n)).message, "");
  EXPECT_EQ(take(n->WaitOnHost(n)).message, "");
  EXPECT_EQ(take(n->WaitOnDevice(n, nullptr)).message, "");
  // Three notification calls add only two syncs, from 2 to 4: Activate does no device work, and
  // each wait does a full sync. WaitOnDevice accepts a null stream because it syncs through the
  // notification's own provider reference.
  EXPECT_EQ(log->syncs, 4);

  log->sync_error = "device lost";
  const StatusText flushed = take(stream.Flush(&stream));
  EXPECT_EQ(flushed.code, 1);
  EXPECT_EQ(flushed.message, "Flush: sync failed: " + execution("device lost"));
  EXPECT_EQ(take(n->WaitOnDevice(n, nullptr)).message, "WaitOnDevice: device sync failed: " + execution("device lost"));
  // The error is cleared first so that the fault alone decides the next two results.
  log->sync_error.reset();
  log->fault_in_sync = true;
  // A fault in the provider must not cross the C interface. It comes back as a status that names
  // the entry point and carries the fault's text.
  EXPECT_EQ(take(stream.Flush(&stream)).message, "Flush: internal panic: arena sync broke");
  EXPECT_EQ(take(n->WaitOnHost(n)).message, "WaitOnHost: internal panic: arena sync broke");
  n->Release(n);

  // The free functions are called directly here, since a null object has no table to call through.
  // Each must check its argument and still return a status.
  EXPECT_EQ(take(device::stream_flush(nullptr)).message, "Flush: null stream pointer");
  EXPECT_EQ(take(device::notification_activate(nullptr)).message, "Activate: null notification pointer");
  EXPECT_EQ(take(device::notification_wait_on_host(nullptr)).message, "WaitOnHost: null notification pointer");
  EXPECT_EQ(take(device::stream_create_notification(&stream, nullptr)).message, "CreateNotification: null argument");

  // Without a provider the stream offers no CreateNotification, yet Flush stays callable and
  // reports the missing provider as a status.
  DeviceSyncStream unreachable(EpRef::owned(nullptr), nullptr);
  EXPECT_EQ(unreachable.CreateNotification, nullptr);
  EXPECT_EQ(take(unreachable.Flush(&unreachable)).message, "Flush: EP pointer is null");
  device::DeviceNotification orphan(EpRef::borrowed(nullptr));
  EXPECT_EQ(take(orphan.WaitOnHost(&orphan)).message, "WaitOnHost: device sync failed: EP pointer is null");
  // Every status made above must have been released by now; one left over would keep this count
  // above zero.
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(DeviceStreams, SharedStreamsShareTheProviderWithTheirNotifications) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  auto shared = std::make_shared<SharedProvider>();
  shared->provider = std::make_unique<ArenaProvider>(log);
  auto stream = DeviceSyncStream::new_shared(shared, nullptr);
  ort::OrtSyncNotificationImpl* n = nullptr;
  ASSERT_EQ(take(stream->CreateNotification(stream.get(), &n)).message, "");
  // The three owners are the test, the stream and the notification, which takes a reference of its
  // own and does not lean on the stream's.
  EXPECT_EQ(shared.use_count(), 3);
  // The notification keeps the provider even when the stream goes first.
  device::stream_release(stream.release());
  EXPECT_EQ(take(n->WaitOnHost(n)).message, "");
  EXPECT_EQ(log->syncs, 1);
  n->Release(n);
  EXPECT_EQ(shared.use_count(), 1);

  // A stream of a provider working in host memory has nothing to notify.
  auto cpu = std::make_shared<SharedProvider>();
  cpu->provider = std::make_unique<ArenaProvider>(log, false, tarnel_ir::DeviceType::Cpu);
  // The entry is left null when the stream is built, judging by the provider's device type. The
  // temporary stream lives until the end of this statement, long enough to read the field.
  EXPECT_EQ(DeviceSyncStream::new_shared(cpu, nullptr)->CreateNotification, nullptr);
}

// Sets a variable for the length of a scope, or unsets it when value is null. Destruction unsets
// it whatever it held before, so a test has to set each variable it depends on.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
};

// Surrounding blanks and letter case are ignored, so " On\t" counts as on. The accepted words are
// 1, true, yes and on, while 2 and y are not. One accepted value is enough and the other variable
// cannot veto it: "true" with "0" is still on.
TEST(PartialClaims, SwitchedOnByEitherVariable) {
  struct Case {
    const char* partial;
    const char* ms_domain;
    bool on;
  } cases[] = {
      {nullptr, nullptr, false}, {" TRUE ", nullptr, true}, {"on", nullptr, true},   {"Yes", nullptr, true},
      {"1", nullptr, true},      {"2", nullptr, false},     {"y", nullptr, false},   {"2", "yes", true},
      {"y", " On\t", true},      {"true", "0", true},       {nullptr, "1", true},    {"0", "off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.partial ? c.partial : "(unset)") << " / "
                                      << (c.ms_domain ? c.ms_domain : "(unset)"));
    // Both objects live for one pass of the loop, so no case sees the values of the one before.
    EnvVar a("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM", c.partial), b("ZENDRA_PLUGIN_CLAIM_MS_DOMAIN", c.ms_domain);
    EXPECT_EQ(device::partial_gpu_claim_enabled(), c.on);
  }
}

TEST(PartialClaims, ADeviceProviderTakesTheWholeGraphOrNothingUnlessSwitchedOn) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  auto provider = std::make_unique<ArenaProvider>(log);
  // A kernel maker that returns null will do, since the test only asks for claims and never runs a
  // graph. Floor is left out, so the provider covers just one of the two nodes in partial.
  provider->with("Relu", [] { return std::unique_ptr<tarnel_ep_api::Kernel>(); });
  auto ep = ep::ExportedEp::new_with_registry_and_entries(std::move(provider), {}, test_registrations());
  auto capability = [&](FakeGraphBuilder& b) {
    // fused gathers what the host was asked to claim. Clearing it makes the returned size count
    // this query alone.
    host.fused.clear();
    // The support info is an opaque handle to the plug-in, so the address of an int serves.
    int dummy = 0;
    EXPECT_EQ(take(ep->GetCapability(ep.get(), b.handle(), reinterpret_cast<ort::OrtEpGraphSupportInfo*>(&dummy)))
                  .message,
              "");
    return host.fused.size();
  };
  FakeGraphBuilder partial;
  partial.input("x");
  partial.node("Relu", {"x"}, {"a"});
  partial.node("Floor", {"a"}, {"y"});
  partial.output("y");
  FakeGraphBuilder whole;
  whole.input("x");
  whole.node("Relu", {"x"}, {"y"});
  whole.output("y");

  // Both variables are unset first, so values from the environment the tests run in cannot switch
  // partial claims on.
  EnvVar off("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM", nullptr), off2("ZENDRA_PLUGIN_CLAIM_MS_DOMAIN", nullptr);
  // partial runs x to Relu to a to Floor to y. Claiming Relu alone would split the graph between
  // providers, so with the switch off the answer is nothing, while whole is claimed as one piece.
  EXPECT_EQ(capability(partial), 0u);
  EXPECT_EQ(capability(whole), 1u);
  // The same ep now answers differently, which shows that the switch is read at each query and not
  // fixed when the ep is built.
  EnvVar on("ZENDRA_PLUGIN_CLAIM_MS_DOMAIN", "yes");
  EXPECT_EQ(capability(partial), 1u);
}

// ---- The factory's device configuration -------------------------------------------------

std::unique_ptr<factory::ExportedFactory> device_factory(const std::shared_ptr<ArenaLog>& log) {
  // The maker holds its own reference to the log, so every provider the factory builds reports to
  // the same counters.
  auto f = factory::build_factory("arena_ep", [log] { return std::make_unique<ArenaProvider>(log); });
  // The factory consults device_support when an adapter is requested, so it can be replaced after
  // building but must be in place before the first request.
  f->device_support = device::DeviceSupport{{0, 1}, "arena_ep", 0, true, false};
  return f;
}

TEST(DeviceFactory, HandsOutTrackedAllocatorsOverTheProvidersMemory) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  auto f = device_factory(log);
  FakeMemInfo mem{"arena_ep", 1, 0};
  ort::OrtAllocator* a = nullptr;
  ASSERT_EQ(take(f->CreateAllocator(f.get(), reinterpret_cast<const ort::OrtMemoryInfo*>(&mem), nullptr, &a)).message,
            "");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(log->initialized, 1);
  EXPECT_EQ(a->Info(a), reinterpret_cast<const ort::OrtMemoryInfo*>(&mem));
  void* p = a->Alloc(a, 64);
  EXPECT_TRUE(log->arena->contains(p, 64));
  EXPECT_EQ(f->tracked_allocators.size(), 1u);

  // Releasing gives back what the host still held; a failure is printed.
  a->Alloc(a, 8);
  // Two buffers are now on record and only p is refused. Teardown attempts both, reports one
  // failure and leaves exactly one live in the arena.
  log->rejected.insert(p);
  ::testing::internal::CaptureStderr();
  f->ReleaseAllocator(f.get(), a);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "tarnel-ep-plugin: ERROR: ReleaseAllocator failed: device allocator teardown attempted 2 tracked "
                     "deallocation(s), but 1 lifecycle operation(s) failed: deallocate rejected tracked device buffer "
                     "at " + address_text(p) + ": " + execution("buffer still in use") + "\n");
  // The allocator leaves the tracked set even though its teardown failed, so it is never torn down
  // again.
  EXPECT_TRUE(f->tracked_allocators.empty());
  EXPECT_EQ(log->arena->live(), 1u);
  // The allocator behind a may be gone by now, so the factory has to look it up by address before
  // reading anything through it.
  f->ReleaseAllocator(f.get(), a);  // no longer tracked: nothing happens

  log->init_error = "no device";
  EXPECT_EQ(take(f->CreateAllocator(f.get(), nullptr, nullptr, &a)).message,
            "CreateAllocator: EP initialization failed: no device");
  // a still held the old address before the failed call, so null here proves that the factory
  // clears the output on failure.
  EXPECT_EQ(a, nullptr);
}

TEST(DeviceFactory, ReleasingTheFactoryReleasesItsAllocators) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  auto f = device_factory(log);
  ort::OrtAllocator* a = nullptr;
  ASSERT_EQ(take(f->CreateAllocator(f.get(), nullptr, nullptr, &a)).message, "");
  a->Alloc(a, 8);
  a->Alloc(a, 8);
  EXPECT_EQ(log->arena->live(), 2u);
  // The release function takes over the raw factory. The host never released a or its two buffers,
  // so the factory has to tear down the allocators it tracks, with one settle for the single
  // allocator.
  EXPECT_EQ(take(factory::release_ep_factory(f.release())).message, "");
  EXPECT_EQ(log->arena->live(), 0u);
  EXPECT_EQ(log->settles, 1);
}

TEST(DeviceFactory, DataTransferAndStreamsOverOwnedOrSharedProviders) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  auto f = device_factory(log);
  ort::OrtDataTransferImpl* t = nullptr;
  ASSERT_EQ(take(f->CreateDataTransfer(f.get(), &t)).message, "");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ort_version_supported, 29u);
  // The host sees only the C table; from_table gets back to the whole adapter that contains it.
  auto* full = transfer::DeviceDataTransferFull::from_table(t);
  // With no shared provider set, the factory makes a provider for this adapter alone.
  EXPECT_EQ(full->ep.kind(), EpRef::Kind::Owned);
  EXPECT_EQ(full->api, &host.api);
  EXPECT_EQ(full->ep_api, &host.ep_api);
  EXPECT_EQ(full->support.memory_name, "arena_ep");
  t->Release(t);

  EXPECT_TRUE(f->IsStreamAware(f.get()));
  ort::OrtSyncStreamImpl* s = nullptr;
  ASSERT_EQ(take(f->CreateSyncStreamForDevice(f.get(), nullptr, nullptr, &s)).message, "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(take(s->Flush(s)).message, "");
  EXPECT_EQ(log->syncs, 1);
  s->Release(s);

  // With a shared provider every adapter holds it, and releasing the factory
  // while they are alive leaves the provider to the last of them.
  auto shared = std::make_shared<SharedProvider>();
  shared->provider = std::make_unique<ArenaProvider>(log);
  // Setting shared_provider makes later adapters take a reference to this provider instead of
  // building their own.
  f->shared_provider = shared;
  const int made = log->initialized;
  ASSERT_EQ(take(f->CreateDataTransfer(f.get(), &t)).message, "");
  EXPECT_EQ(transfer::DeviceDataTransferFull::from_table(t)->ep.kind(), EpRef::Kind::Shared);
  ASSERT_EQ(take(f->CreateSyncStreamForDevice(f.get(), nullptr, nullptr, &s)).message, "");
  // The count has not moved since it was saved, so neither adapter initialised another provider.
  EXPECT_EQ(log->initialized, made);
  // With the test's reference gone, the owners are the factory, the transfer and the stream. That
  // is the strong_count of 3 in the message below, 2 of them apart from the factory.
  shared.reset();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(take(factory::release_ep_factory(f.release())).message, "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorq ep plugin: ReleaseEpFactory called while 2 other strong reference(s) to the shared EP are still "
            "alive (allocator / sync stream / data transfer / OrtEp). ORT should release those before releasing the "
            "factory. Skipping explicit shutdown() and falling back to the Drop-only invariant: the EP is released "
            "when the last strong reference goes away. (strong_count=3, weak_count=0)\n");
  // The factory is gone, but the stream still reaches the provider through its own reference. The
  // provider goes away only after both releases below.
  EXPECT_EQ(take(s->Flush(s)).message, "");
  s->Release(s);
  t->Release(t);
}

TEST(DeviceFactory, TheCpuConfigurationStillDeclinesEveryAdapter) {
  FakeHost host;
  auto log = std::make_shared<ArenaLog>();
  auto f = device_factory(log);
  f->device_support = device::DeviceSupport::cpu();
  // A non-null start value shows that the factory really writes null. Declining is a success with
  // no adapter, not an error.
  ort::OrtDataTransferImpl* t = reinterpret_cast<ort::OrtDataTransferImpl*>(0x1);
  EXPECT_EQ(take(f->CreateDataTransfer(f.get(), &t)).message, "");
  EXPECT_EQ(t, nullptr);
  // Its allocator serves host memory from the cache, not from a provider.
  ort::OrtAllocator* a = nullptr;
  EXPECT_EQ(take(f->CreateAllocator(f.get(), nullptr, nullptr, &a)).message, "");
  EXPECT_EQ(f->cached_allocators.count(a), 1u);
  EXPECT_TRUE(f->tracked_allocators.empty());
  f->ReleaseAllocator(f.get(), a);
  EXPECT_TRUE(f->cached_allocators.empty());
  // No provider was initialised at any point, neither for the declined transfer nor for the host
  // memory allocator.
  EXPECT_EQ(log->initialized, 0);
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
