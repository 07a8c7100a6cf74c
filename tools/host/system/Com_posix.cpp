// COM on Linux: the platform library's, through its public header, as any Linux host reaches it.
#include "system/Com.h"

#include <cstring>

#include "ZirirPlatform.h"

namespace zirir::host {

// Register copies one type over the other byte by byte, which needs equal sizes.
static_assert(sizeof(ComGuid) == sizeof(ZirirGuid), "ComGuid is laid out as ZirirGuid");

std::unique_ptr<ComApartment> ComApartment::Enter(std::string& error)
{
    // In COM, entering again on a thread already in the same apartment type succeeds too, and
    // every success is owed one uninitialise. The object exists only after a success, so its
    // destructor keeps that balance.
    const int32_t hr = ZirirCoInitializeEx(nullptr, ZIRIR_COINIT_MULTITHREADED);
    if (ZIRIR_FAILED(hr)) {
        error = "CoInitializeEx failed with " + ResultText(hr);
        return nullptr;
    }
    return std::unique_ptr<ComApartment>(new ComApartment());
}

// COM counts initialisation per thread, so this has to run on the thread that called Enter.
ComApartment::~ComApartment()
{
    ZirirCoUninitialize();
}

std::unique_ptr<ClassRegistration>
ClassRegistration::Register(const ComGuid& classId, void* classObject, std::string& error)
{
    ZirirGuid clsid;
    std::memcpy(&clsid, &classId, sizeof clsid);
    uint32_t cookie = 0;
    const int32_t hr = ZirirCoRegisterClassObject(&clsid, classObject, ZIRIR_CLSCTX_INPROC_SERVER,
                                                  ZIRIR_REGCLS_MULTIPLEUSE, &cookie);
    if (ZIRIR_FAILED(hr)) {
        error = "CoRegisterClassObject failed with " + ResultText(hr);
        return nullptr;
    }
    return std::unique_ptr<ClassRegistration>(new ClassRegistration(cookie));
}

ClassRegistration::~ClassRegistration()
{
    // A cookie of 0 is taken as no registration.
    if (m_cookie != 0)
        ZirirCoRevokeClassObject(m_cookie);
}

} // namespace zirir::host
