// Entering COM's multithreaded apartment, and HRESULTs as messages show them.
#include "system/Com.h"

#include <cstdio>

#include "Platform.h"

namespace zirir::host {

std::string ResultText(long result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

std::unique_ptr<ComApartment> ComApartment::Enter(std::string& error)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        error = "CoInitializeEx failed with " + ResultText(hr);
        return nullptr;
    }
    return std::unique_ptr<ComApartment>(new ComApartment());
}

ComApartment::~ComApartment()
{
    CoUninitialize();
}

} // namespace zirir::host
