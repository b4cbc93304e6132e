/*
 * Binds each library at the first call of one of its stubs, filling the slots of all its symbols
 * in one go. A once flag per library makes concurrent first calls wait for the one that binds.
 */
#include "menubar/lazy_libs.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/log.h"

namespace {

// A library index of 8 or more aborts in ovrin_lazy_bind, as it would have no flag.
constexpr size_t kMaxLibraries = 8;

void bindLibrary(unsigned library) {
  using namespace ovrin::app::lazy;
  const char* name = kLibraries[library];
  // The handle is never closed, so the addresses put in the slots stay valid.
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    ovrin::base::Logf("{} could not be loaded: {}", name, why ? why : "no reason given");
    std::abort();
  }
  for (size_t i = 0; i < kSymbolCount; ++i) {
    if (kSymbols[i].library != library) continue;
    void* fn = ::dlsym(handle, kSymbols[i].name);
    if (fn == nullptr) {
      ovrin::base::Logf("{} could not be loaded: it has no {}", name, kSymbols[i].name);
      std::abort();
    }
    __atomic_store_n(&ovrin_lazy_slots[i], fn, __ATOMIC_RELEASE);
  }
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* ovrin_lazy_bind(unsigned index) {
  using namespace ovrin::app::lazy;
  static std::once_flag bound[kMaxLibraries];
  if (index >= kSymbolCount || kSymbols[index].library >= kMaxLibraries) std::abort();
  unsigned library = kSymbols[index].library;
  std::call_once(bound[library], bindLibrary, library);
  return __atomic_load_n(&ovrin_lazy_slots[index], __ATOMIC_ACQUIRE);
}
