// COM on the calling thread for one scope: the one apartment guard of the tests.
#pragma once

#include "Platform.h"

namespace zirir::test {

// Multithreaded by default, so that the library finds a class registered here from any thread of
// the process. Uninitialises only what it initialised; Result() is CoInitializeEx's answer.
class ScopedCom {
public:
    explicit ScopedCom(DWORD coInit = COINIT_MULTITHREADED);
    ~ScopedCom();
    ScopedCom(const ScopedCom&) = delete;
    ScopedCom& operator=(const ScopedCom&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

} // namespace zirir::test
