// ZirirPlatform.h, the host's header: its names are the platform's own calls and values, whether a
// C host or our Windows-named sources make them.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "ComObjects.h"
#include "HResult.h"
#include "HostSide.h"
#include "Platform.h"

namespace zirir::test {
namespace {

// Checks at compile time that the host header's types and constants equal the platform's, then
// mixes the C wrappers of HostSide with the platform's own calls. The first test registers a class
// through the C side and creates it with CoCreateInstance, so both must work on one COM
// initialisation count and one set of registered classes. The second attaches a C listener and
// feeds it through OutputDebugStringW.
static_assert(std::is_same_v<ZirirGuid, GUID>);
static_assert(ZIRIR_COINIT_MULTITHREADED == COINIT_MULTITHREADED &&
              ZIRIR_COINIT_APARTMENTTHREADED == COINIT_APARTMENTTHREADED);
static_assert(ZIRIR_CLSCTX_INPROC_SERVER == CLSCTX_INPROC_SERVER);
static_assert(ZIRIR_REGCLS_SINGLEUSE == REGCLS_SINGLEUSE &&
              ZIRIR_REGCLS_MULTIPLEUSE == REGCLS_MULTIPLEUSE);
static_assert(ZIRIR_S_OK == S_OK && ZIRIR_S_FALSE == S_FALSE);
static_assert(std::is_same_v<ZIRIR_DEBUG_LISTENER, void (*)(LPCWSTR, void*)>);

constexpr CLSID kHostClass = {
    0x6f1c2a92, 0x3b1e, 0x4c55, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb}};

// Gives back only the result; an object that comes back is released at once, so the creation
// leaves nothing held.
HRESULT CreateHostClass()
{
    IUnknown* object = nullptr;
    const HRESULT hr = CoCreateInstance(kHostClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
    if (object != nullptr)
        object->Release();
    return hr;
}

TEST(HostHeader, ComCallsAreTheRuntimes)
{
    ZirirGuid clsid;
    std::memcpy(&clsid, &kHostClass, sizeof clsid);
    FakeFactory factory;

    ASSERT_HR(HostSideInitialise(), S_OK);
    EXPECT_HR(HostSideInitialise(), S_FALSE); // the same thread's COM, counted once more
    // Balances the S_FALSE call, which counts as well; COM stays initialised until the last call
    // below.
    HostSideUninitialise();
    // The cast to IClassFactory* comes before the conversion to void*, which carries no type: the
    // receiver gets exactly that interface's address.
    const uint32_t cookie = HostSideRegister(&clsid, static_cast<IClassFactory*>(&factory));
    ASSERT_NE(cookie, 0u);
    // One reference is the test's own, the other the registration's; revoking must bring the count
    // back to 1.
    EXPECT_EQ(factory.Count(), 2u);
    EXPECT_HR(CreateHostClass(), S_OK);

    EXPECT_HR(HostSideRevoke(cookie), S_OK);
    EXPECT_EQ(factory.Count(), 1u);
    EXPECT_HR(CreateHostClass(), REGDB_E_CLASSNOTREG);
    EXPECT_HR(HostSideRevoke(cookie), E_INVALIDARG);

    HostSideUninitialise();
    // The class is still unregistered, but the missing initialisation is now what gets reported.
    EXPECT_HR(CreateHostClass(), CO_E_NOTINITIALIZED);
}

TEST(HostHeader, ListenerHearsOutputDebugString)
{
    HostSideListen();
    OutputDebugStringW(L"ZirirSstPreProcProcess \n");
    EXPECT_EQ(HostSideTextCount(), 1);
    EXPECT_STREQ(HostSideLastText(), L"ZirirSstPreProcProcess \n");
    HostSideStopListening();
    OutputDebugStringW(L"dropped");
    EXPECT_EQ(HostSideTextCount(), 1);
}

} // namespace
} // namespace zirir::test
