// Lazy weights: a weight input whose bytes live in external memory-mapped
// regions instead of in a resident tensor. Kernels receive one through
// KernelInput; those that cannot bind lazy weights refuse it. Nothing in this
// provider builds one; a weight loader subclasses this to carry its regions.
#pragma once

namespace tarnel_ep_api {

class WeightHandle {
 public:
  virtual ~WeightHandle() = default;

 protected:
  WeightHandle() = default;
  WeightHandle(const WeightHandle&) = default;
  WeightHandle& operator=(const WeightHandle&) = default;
};

}  // namespace tarnel_ep_api
