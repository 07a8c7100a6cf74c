// COM base: IUnknown, IClassFactory, the class-context, init and registration values, the COM
// calls.
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

// Supplies the COM groundwork that the device and property interfaces build on: result codes, the
// two base interfaces, activation flags and the calls that create objects. A thread initializes
// COM first, then turns a class id into an interface pointer through CoCreateInstance or
// CoGetClassObject, releases what it got, and uninitializes last. Some calls are declared here
// with their exported name bound to them; the others are inline forwarders to functions with the
// Zirir prefix.
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define CO_E_OBJISREG ((HRESULT)0x800401FC)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
// Reports that the thread already runs under the other concurrency model. That initialization
// failed, so it must not be matched by CoUninitialize.
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define RPC_E_WRONG_THREAD ((HRESULT)0x8001010E)
#define E_ACCESSDENIED ((HRESULT)0x80070005)

// These three methods fill the first vtable slots of every derived interface, so their order is
// part of the binary contract. There is no virtual destructor: an object's life ends through
// Release, not through delete on an interface pointer.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    // A non-null pUnkOuter asks for aggregation; a class that does not support it answers
    // CLASS_E_NOAGGREGATION.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

enum CLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_INPROC_SERVER16 = 0x8,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_INPROC_HANDLER16 = 0x20,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
    CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
    CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000,
    CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
// The value is 0x1 | 0x2 | 0x4 | 0x10 = 0x17, which leaves out the 16-bit contexts 0x8 and 0x20.
#define CLSCTX_ALL                                                                                 \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// The multithreaded model is zero and cannot be tested as a bit; test for COINIT_APARTMENTTHREADED
// instead.
enum COINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum REGCLS {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

// Storage access modes, as OpenPropertyStore takes them.
#define STGM_READ 0x00000000L
// Access is a number, not a set of independent flags: STGM_READ | STGM_WRITE gives 1, which is
// write only, so reading and writing needs STGM_READWRITE.
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

extern "C" {

HRESULT STDMETHODCALLTYPE CoInitialize(LPVOID pvReserved) ZIRIR_PLATFORM_EXPORT(CoInitialize);

HRESULT STDMETHODCALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved,
                                           REFIID riid, LPVOID* ppv)
    ZIRIR_PLATFORM_EXPORT(CoGetClassObject);
HRESULT STDMETHODCALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                           REFIID riid, LPVOID* ppv)
    ZIRIR_PLATFORM_EXPORT(CoCreateInstance);

// Memory that one module allocates here can be freed by another through CoTaskMemFree, which is
// how strings returned by COM methods change owner.
LPVOID STDMETHODCALLTYPE CoTaskMemAlloc(SIZE_T cb) ZIRIR_PLATFORM_EXPORT(CoTaskMemAlloc);
void STDMETHODCALLTYPE CoTaskMemFree(LPVOID pv) ZIRIR_PLATFORM_EXPORT(CoTaskMemFree);
}

// The calls a host makes too are declared once, in C, by ZirirPlatform.h; their Windows names
// forward to those, so the compiler holds the two forms to one signature.
inline HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    return ZirirCoInitializeEx(pvReserved, dwCoInit);
}
// Each successful initialization needs one matching call, including one that returned S_FALSE
// because the thread was already initialized.
inline void CoUninitialize()
{
    ZirirCoUninitialize();
}
// A class already registered in the apartment is not registered again: a multiple-use
// registration of it succeeds and leaves *lpdwRegister as it was, any other gives CO_E_OBJISREG.
inline HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                     DWORD flags, LPDWORD lpdwRegister)
{
    // The class id goes on as a pointer because the C declaration cannot take a reference.
    return ZirirCoRegisterClassObject(&rclsid, pUnk, dwClsContext, flags, lpdwRegister);
}
// Takes the number that registration stored through lpdwRegister. As a repeated multiple-use
// registration succeeds without storing one, set the variable to a known value beforehand.
inline HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    return ZirirCoRevokeClassObject(dwRegister);
}
