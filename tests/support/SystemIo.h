// Plain system file writes for the recorder (no stdio: it must work while exit() runs).
#pragma once

#include <string>

namespace zirir::test {
int OpenForAppend(const std::string& path);
void WriteAll(int descriptor, const std::string& bytes);
} // namespace zirir::test
