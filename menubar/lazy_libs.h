// The shared libraries a program binds on first use rather than at its start
// (see lazy_libs.cmake): the names the build wrote for it, and the binding
// its stubs call.
#pragma once

#include <cstddef>

namespace ovrin::app::lazy {

struct Symbol {
  const char* name;
  unsigned library;  // index into kLibraries
};

extern const char* const kLibraries[];  // the libraries' file names (sonames)
extern const size_t kLibraryCount;
extern const Symbol kSymbols[];
extern const size_t kSymbolCount;

}  // namespace ovrin::app::lazy

extern "C" {
// Where stub i jumps; empty until its library is bound.
extern void* ovrin_lazy_slots[];
// Binds the library of symbol index (all its symbols, once per process) and
// returns the symbol's address. A library that cannot be loaded, or lacks a
// symbol, ends the process with a log line: it could not have started had it
// been linked.
void* ovrin_lazy_bind(unsigned index);
}
