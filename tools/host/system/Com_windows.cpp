// COM on Windows: ole32's.
#include "system/Com.h"

#include <windows.h>

#include <objbase.h>

#include <cstring>

namespace zirir::host {

// Register copies the id byte for byte, so the fields must match GUID's in order as well as in
// total size, which is all this checks.
static_assert(sizeof(ComGuid) == sizeof(GUID), "ComGuid is laid out as GUID");

std::unique_ptr<ComApartment> ComApartment::Enter(std::string& error)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for a thread already in the multithreaded apartment, passes and still needs its
    // CoUninitialize; RPC_E_CHANGED_MODE, for a single-threaded one, fails and leaves nothing to
    // undo.
    if (FAILED(hr)) {
        error = "CoInitializeEx failed with " + ResultText(hr);
        return nullptr;
    }
    return std::unique_ptr<ComApartment>(new ComApartment());
}

ComApartment::~ComApartment()
{
    // COM counts initialisations per thread, so this must run on the thread that called Enter,
    // after every ClassRegistration made there is gone.
    CoUninitialize();
}

std::unique_ptr<ClassRegistration>
ClassRegistration::Register(const ComGuid& classId, void* classObject, std::string& error)
{
    CLSID clsid;
    std::memcpy(&clsid, &classId, sizeof clsid);
    DWORD cookie = 0;
    // A cast from void* adjusts no pointer: classObject must already be the object's IUnknown
    // address.
    const HRESULT hr = CoRegisterClassObject(clsid, static_cast<IUnknown*>(classObject),
                                             CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
        error = "CoRegisterClassObject failed with " + ResultText(hr);
        return nullptr;
    }
    return std::unique_ptr<ClassRegistration>(new ClassRegistration(cookie));
}

ClassRegistration::~ClassRegistration()
{
    if (m_cookie != 0)
        CoRevokeClassObject(m_cookie);
}

} // namespace zirir::host
