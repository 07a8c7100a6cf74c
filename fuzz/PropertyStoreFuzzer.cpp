// The simulated property store driven by arbitrary calls: interface identifiers, keys, values,
// reference counting. Every answer and every debugger text is checked against what the store
// promises, written out here independently of its code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "effect/SimPropertyStore.h"

namespace {

// The identifiers' bytes as they lie in memory.
const uint8_t kIUnknown[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
const uint8_t kIPropertyStore[16] = {0xEB, 0x8E, 0x6D, 0x88, 0xF2, 0x8C, 0x46, 0x44,
                                     0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99};
const uint8_t kDisableSysFx[16] = {0x03, 0xD8, 0xA5, 0x1D, 0x92, 0xD4, 0xDD, 0x4E,
                                   0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E};
constexpr DWORD kDisableSysFxPid = 5;

const std::wstring kQueryText = L"ZirirSstPreProcInitialize, CSimPropertyStore::QueryInterface \n";
const std::wstring kGetValueText = L"ZirirSstPreProcInitialize, CSimPropertyStore::GetValue \n";
const std::wstring kUi4Text = L"ZirirSstPreProcInitialize, pv->vt = VT_UI4 \n";
const std::wstring kEmptyText = L"ZirirSstPreProcInitialize, pv->vt = VT_EMPTY \n";

std::vector<std::wstring> g_texts;

void Listen(LPCWSTR text, void*)
{
    g_texts.emplace_back(text);
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void ExpectTexts(std::vector<std::wstring> expected)
{
    Check(g_texts == expected);
    g_texts.clear();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_size == 0; }
    uint8_t Byte()
    {
        if (m_size == 0)
            return 0;
        --m_size;
        return *m_data++;
    }
    void Bytes(void* out, size_t count)
    {
        auto* bytes = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i)
            bytes[i] = Byte();
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// 16 identifier bytes: one of the known ones, a known one with one byte changed, or any.
void Identifier(Input& in, uint8_t out[16])
{
    const uint8_t* known[] = {kIUnknown, kIPropertyStore, kDisableSysFx};
    const uint8_t choice = in.Byte() % 5;
    if (choice < 3) {
        std::memcpy(out, known[choice], 16);
    } else if (choice == 3) {
        std::memcpy(out, known[in.Byte() % 3], 16);
        out[in.Byte() % 16] ^= static_cast<uint8_t>(in.Byte() | 1);
    } else {
        in.Bytes(out, 16);
    }
}

PROPERTYKEY Key(Input& in)
{
    uint8_t fmtid[16];
    Identifier(in, fmtid);
    PROPERTYKEY key;
    std::memcpy(&key.fmtid, fmtid, 16);
    if (in.Byte() % 2 == 0) {
        key.pid = kDisableSysFxPid;
    } else {
        DWORD pid;
        in.Bytes(&pid, sizeof pid);
        key.pid = pid;
    }
    return key;
}

bool IsSysFxKey(const PROPERTYKEY& key)
{
    return std::memcmp(&key.fmtid, kDisableSysFx, 16) == 0 && key.pid == kDisableSysFxPid;
}

void CheckValue(const PROPERTYKEY& key, const PROPVARIANT& pv)
{
    uint8_t expected[sizeof(PROPVARIANT)] = {};
    if (IsSysFxKey(key))
        expected[0] = 19; // VT_UI4, value 0
    Check(std::memcmp(&pv, expected, sizeof pv) == 0);
    if (IsSysFxKey(key))
        ExpectTexts({kGetValueText, kUi4Text});
    else
        ExpectTexts({kGetValueText, kEmptyText});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZirirSetDebugListener(Listen, nullptr);
    g_texts.clear();
    Input in(data, size);
    auto* store = new CSimPropertyStore();
    IPropertyStore* pStore = store;
    ULONG count = 1;
    std::vector<IUnknown*> held; // references taken through QueryInterface or AddRef

    for (int step = 0; step < 256 && !in.Empty(); ++step) {
        switch (in.Byte() % 7) {
        case 0: { // QueryInterface
            uint8_t iid[16];
            Identifier(in, iid);
            IID riid;
            std::memcpy(&riid, iid, 16);
            void* result = reinterpret_cast<void*>(uintptr_t{0x5A5A5A5A});
            const HRESULT hr = pStore->QueryInterface(riid, &result);
            ExpectTexts({kQueryText});
            if (std::memcmp(iid, kIUnknown, 16) == 0 ||
                std::memcmp(iid, kIPropertyStore, 16) == 0) {
                Check(hr == S_OK && result == static_cast<void*>(pStore));
                held.push_back(static_cast<IUnknown*>(result));
                ++count;
            } else {
                Check(hr == static_cast<HRESULT>(0x80004002) && result == nullptr);
            }
            break;
        }
        case 1: // QueryInterface without a result address
            Check(pStore->QueryInterface(IID_IPropertyStore, nullptr) ==
                  static_cast<HRESULT>(0x80004003));
            ExpectTexts({kQueryText});
            break;
        case 2: { // GetValue into a PROPVARIANT full of garbage, which is overwritten, not freed
            const PROPERTYKEY key = Key(in);
            PROPVARIANT pv;
            in.Bytes(&pv, sizeof pv);
            Check(pStore->GetValue(key, &pv) == S_OK);
            CheckValue(key, pv);
            break;
        }
        case 3: { // SetValue keeps nothing: the same key answers as before
            const PROPERTYKEY key = Key(in);
            PROPVARIANT value;
            in.Bytes(&value, sizeof value);
            Check(pStore->SetValue(key, value) == S_OK);
            ExpectTexts({});
            PROPVARIANT pv;
            Check(pStore->GetValue(key, &pv) == S_OK);
            CheckValue(key, pv);
            break;
        }
        case 4: // AddRef
            Check(pStore->AddRef() == ++count);
            held.push_back(pStore);
            break;
        case 5: // Release of a reference taken earlier
            if (!held.empty()) {
                Check(held.back()->Release() == --count);
                held.pop_back();
            }
            break;
        case 6: { // GetCount and GetAt list nothing
            DWORD props = 0xFFFFFFFF;
            Check(pStore->GetCount(&props) == S_OK && props == 0);
            PROPERTYKEY key;
            in.Bytes(&key, sizeof key);
            DWORD index;
            in.Bytes(&index, sizeof index);
            Check(pStore->GetAt(index, &key) == S_OK);
            Check(pStore->Commit() == S_OK);
            ExpectTexts({});
            break;
        }
        }
    }
    for (IUnknown* reference : held)
        Check(reference->Release() == --count);
    // The creator's reference is the last one: the store frees itself (the leak check sees it).
    Check(pStore->Release() == 0);
    ZirirSetDebugListener(nullptr, nullptr);
    return 0;
}
