// What a program or library exports, as nm reads its dynamic symbol table.
#pragma once

#include <map>
#include <string>

namespace kvo_test {

// The names binary defines in its dynamic symbol table, each with its nm type
// letter ("T" code, "B" zeroed data, ...), less the toolchain's own (a
// leading underscore, though not the "_Z" of a C++ name; data_start), libc's
// versioned ones ("stdout@GLIBC_2.2.5"), and every name less_library
// defines too: a program's copies of the library's variables it uses (copy
// relocations) land in its own table. Throws std::runtime_error, which fails
// the test, when nm cannot read either file.
std::map<std::string, std::string> exported_names(const std::string &binary, const std::string &less_library = "");

}  // namespace kvo_test
