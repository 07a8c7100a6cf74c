// The tests' apartment guard.
#include "ScopedCom.h"

namespace zirir::test {

ScopedCom::ScopedCom(DWORD coInit) : m_hr(CoInitializeEx(nullptr, coInit)) {}

ScopedCom::~ScopedCom()
{
    if (SUCCEEDED(m_hr))
        CoUninitialize();
}

} // namespace zirir::test
