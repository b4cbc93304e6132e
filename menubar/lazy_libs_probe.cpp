// The tables of lazy_libs.h, empty, for the probe that ovrin_link_lazily
// links directly against the libraries to learn what the program takes from
// them: the probe is never run.
#include "menubar/lazy_libs.h"

namespace ovrin::app::lazy {

const char* const kLibraries[] = {""};
const size_t kLibraryCount = 0;
const Symbol kSymbols[] = {{nullptr, 0}};
const size_t kSymbolCount = 0;

}  // namespace ovrin::app::lazy
