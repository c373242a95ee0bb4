#pragma once
// A failure of the run travels upward as its fixed result code, thrown as a
// string and turned into the R record by the run.
#include <string>

namespace foreign {

[[noreturn]] inline void fail(const char* code) { throw std::string(code); }

}  // namespace foreign
