// Property keys, PROPVARIANT and IPropertyStore, laid out as on 64-bit Windows.
#pragma once

#include <cstddef>

#include "ObjBase.h"
#include "WinTypes.h"

// Defines typed property values and the store interface that reads and writes them by key. A key
// pairs a GUID with a number, and a value is a PROPVARIANT whose vt tag tells which union member
// is meaningful. A value is initialized, filled by a store, read according to its tag and then
// cleared. The static asserts stop the build if the layout drifts from the 64-bit Windows one.
#define STG_E_ACCESSDENIED ((HRESULT)0x80030005)
#define STG_E_INVALIDPARAMETER ((HRESULT)0x80030057)

typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;
typedef LONG SCODE;
typedef unsigned char UCHAR;
typedef double DOUBLE;

// True is -1, all sixteen bits set, so comparing a boolVal with 1 fails; compare with
// VARIANT_FALSE instead.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// On a little-endian machine the halves overlay the whole: QuadPart 0x100000002 reads as HighPart
// 1 and LowPart 2. HighPart is signed here because it carries the sign.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

// The low twelve bits give the base type and the higher bits modify it. A vector of bytes is
// VT_VECTOR | VT_UI1 = 0x1011, and masking that with VT_TYPEMASK gives back 0x11, which is VT_UI1.
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_STREAM = 66,
    VT_STORAGE = 67,
    VT_STREAMED_OBJECT = 68,
    VT_STORED_OBJECT = 69,
    VT_BLOB_OBJECT = 70,
    VT_CF = 71,
    VT_CLSID = 72,
    VT_VERSIONED_STREAM = 73,
    VT_BSTR_BLOB = 0xfff,
    VT_VECTOR = 0x1000,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xffff,
    VT_ILLEGALMASKED = 0xfff,
    VT_TYPEMASK = 0xfff,
};

// A plain record with no destructor: assignment copies pointers and not what they point to, so
// only one of two copies may be cleared.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LARGE_INTEGER hVal;
        ULARGE_INTEGER uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CLSID* puuid;
        BLOB blob;
        LPSTR pszVal;
        LPWSTR pwszVal;
        IUnknown* punkVal;
    };
};
typedef const PROPVARIANT& REFPROPVARIANT;
// The tag and three reserved words take 8 bytes. The largest member, BLOB, takes 16: a 4-byte
// size, 4 bytes of padding and an 8-byte pointer.
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT is 24 bytes");
static_assert(offsetof(PROPVARIANT, vt) == 0, "vt leads");
static_assert(offsetof(PROPVARIANT, wReserved3) == 6, "three reserved words follow vt");
static_assert(offsetof(PROPVARIANT, ulVal) == 8, "the value starts at offset 8");
static_assert(offsetof(PROPVARIANT, pwszVal) == 8, "the value starts at offset 8");
static_assert(offsetof(PROPVARIANT, blob) == 8, "the value starts at offset 8");

inline void PropVariantInit(PROPVARIANT* pvar)
{
    // Zero is VT_EMPTY, so clearing the bytes yields a valid empty value. Nothing is freed, so
    // using this on a filled value leaks what it owns.
    std::memset(pvar, 0, sizeof(PROPVARIANT));
}

// Frees according to vt, so the tag must match the member that was stored, and owned strings must
// come from CoTaskMemAlloc.
extern "C" HRESULT STDMETHODCALLTYPE PropVariantClear(PROPVARIANT* pvar)
    ZIRIR_PLATFORM_EXPORT(PropVariantClear);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
typedef const PROPERTYKEY& REFPROPERTYKEY;
static_assert(sizeof(PROPERTYKEY) == 20, "PROPERTYKEY is 20 bytes");

// Each argument is evaluated twice, so pass expressions without side effects. The number is
// compared first, and the GUIDs only when it matches.
#define IsEqualPropertyKey(a, b) (((a).pid == (b).pid) && IsEqualIID((a).fmtid, (b).fmtid))
inline bool operator==(REFPROPERTYKEY a, REFPROPERTYKEY b)
{
    return IsEqualPropertyKey(a, b);
}
inline bool operator!=(REFPROPERTYKEY a, REFPROPERTYKEY b)
{
    return !(a == b);
}

// Keys here are definitions everywhere they are included, as with INITGUID on Windows.
#define DEFINE_PROPERTYKEY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, pid)                   \
    inline constexpr PROPERTYKEY name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, pid}

DEFINE_PROPERTYKEY(PKEY_Device_FriendlyName, 0xa45c254e, 0xdf1c, 0x4efd, 0x80, 0x20, 0x67, 0xd1,
                   0x46, 0xa8, 0x50, 0xe0, 14);

struct IPropertyStore : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // By the Windows contract an absent key still succeeds and yields VT_EMPTY, so check vt before
    // reading a member. The caller clears the value afterwards.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};

inline constexpr IID IID_IPropertyStore = {
    0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
