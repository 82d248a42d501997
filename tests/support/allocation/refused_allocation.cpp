// The replaceable allocation functions of the standard library, for support/refused_allocation.hpp.
// Every form but the aligned ones is replaced (the aligned ones keep their own pairing of
// allocation and release), each on malloc and free.
#include "support/refused_allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEST_SANITIZED_ALLOCATOR 1
#endif

namespace kest_test {
namespace {

std::string refusal_text;
// The size from which an allocation is refused; 0 when no such refusal is asked for.
std::atomic<std::size_t> refuse_from{0};
thread_local bool refuse_here = false;
std::atomic<bool> refused{false};

struct RefusedAllocation final : std::bad_alloc {
  const char* what() const noexcept override { return refusal_text.c_str(); }
};

[[maybe_unused]] bool refusal_due(std::size_t bytes) {
  if (refuse_here) {
    refuse_here = false;
    refused = true;
    return true;
  }
  std::size_t from = refuse_from.load();
  if (from != 0 && bytes >= from && refuse_from.compare_exchange_strong(from, 0)) {
    refused = true;
    return true;
  }
  return false;
}

}  // namespace

bool allocation_refusal_available() {
#ifdef KEST_SANITIZED_ALLOCATOR
  return false;
#else
  return true;
#endif
}

void refuse_allocation_of(std::size_t bytes, std::string what) {
  refusal_text = std::move(what);
  refused = false;
  refuse_from = bytes == 0 ? 1 : bytes;
}

void refuse_next_allocation_here(std::string what) {
  refusal_text = std::move(what);
  refused = false;
  refuse_here = true;
}

bool allocation_refused() {
  return refused;
}

}  // namespace kest_test

#ifndef KEST_SANITIZED_ALLOCATOR

namespace {

void* allocate(std::size_t bytes) {
  if (kest_test::refusal_due(bytes)) throw kest_test::RefusedAllocation();
  for (;;) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t bytes) noexcept {
  try {
    return allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t bytes) {
  return allocate(bytes);
}
void* operator new[](std::size_t bytes) {
  return allocate(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null(bytes);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

#endif
