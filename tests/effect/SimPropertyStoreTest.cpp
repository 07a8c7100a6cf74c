// The simulated system-effects property store: its one key, its interfaces, its texts and its
// count under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DebugRecorder.h"
#include "HResult.h"
#include "NamedCases.h"
#include "Platform.h"
#include "effect/ApoInterfaces.h"
#include "effect/SimPropertyStore.h"

namespace zirir::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

// Tests CSimPropertyStore from the outside: what it answers for keys and interfaces, which debug
// texts it writes, and how it counts references. The fixture owns one reference and checks in
// TearDown that releasing it frees the store, so each test must give back what it takes. Output
// variables are filled with garbage first, which shows whether a call wrote to them or left them
// alone. ScopedRecording catches the texts, and two helpers call through the method table to pass
// null where C++ takes a reference.
const std::string kQueryInterfaceText =
    "ZirirSstPreProcInitialize, CSimPropertyStore::QueryInterface \n";
const std::string kGetValueText = "ZirirSstPreProcInitialize, CSimPropertyStore::GetValue \n";
// The second text of a GetValue call for the one known key; for other keys kEmptyText takes its
// place.
const std::string kUi4Text = "ZirirSstPreProcInitialize, pv->vt = VT_UI4 \n";
const std::string kEmptyText = "ZirirSstPreProcInitialize, pv->vt = VT_EMPTY \n";

// Takes all 24 bytes, including those the current type does not use, so leftovers behind a value
// are noticed as well.
Bytes BytesOf(const PROPVARIANT& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(bytes, bytes + sizeof value);
}

// Filled with 0xCD, a value shows two things: after a success no such byte may remain, and after a
// refusal they must all still be there.
PROPVARIANT Filled(uint8_t byte)
{
    PROPVARIANT value;
    std::memset(&value, byte, sizeof value);
    return value;
}

// What a caller written in C does: hand the key or the identifier over by address, here null.
// Slots: QueryInterface 0, AddRef 1, Release 2, GetCount 3, GetAt 4, GetValue 5.
template <typename Fn> Fn Slot(IUnknown* object, size_t slot)
{
    // A COM object begins with the address of its method table, so the first pointer read gives
    // the table, and the slot number picks the method in declaration order.
    void** table = *reinterpret_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot]);
}

HRESULT QueryInterfaceByAddress(IPropertyStore* store, const IID* iid, void** result)
{
    using Fn = HRESULT(STDMETHODCALLTYPE*)(IPropertyStore*, const IID*, void**);
    // The object goes in as the first argument, since a call through a plain function pointer has
    // no implicit this.
    return Slot<Fn>(store, 0)(store, iid, result);
}

HRESULT GetValueByAddress(IPropertyStore* store, const PROPERTYKEY* key, PROPVARIANT* value)
{
    using Fn = HRESULT(STDMETHODCALLTYPE*)(IPropertyStore*, const PROPERTYKEY*, PROPVARIANT*);
    return Slot<Fn>(store, 5)(store, key, value);
}

// A store as the context makes it: one reference, the creator's, given back at the end.
class SimPropertyStore : public testing::Test {
protected:
    void TearDown() override
    {
        // Lets a test that has already given up the store set the field to null and skip the
        // check.
        if (m_store != nullptr) {
            EXPECT_EQ(m_store->Release(), 0u) << "a reference was left behind";
        }
    }
    // The count, seen through a balanced AddRef and Release.
    ULONG Count()
    {
        // Release returns what is left after taking back the extra reference, which is the count
        // before AddRef. The store must still be alive when this is called.
        m_store->AddRef();
        return m_store->Release();
    }

    IPropertyStore* m_store = new CSimPropertyStore();
};

struct KeyCase {
    const char* name;
    PROPERTYKEY key;
    // True for the key that reads as an unsigned zero, false for those that read as empty.
    bool known;
};

ZIRIR_NAMED_CASE(KeyCase, name)

class StoreKeys : public SimPropertyStore, public testing::WithParamInterface<KeyCase> {};

PROPERTYKEY WithPid(PROPERTYKEY key, DWORD pid)
{
    key.pid = pid;
    return key;
}

// Flips the lowest bit of one byte of the format GUID, giving the smallest possible difference.
// The index must lie between 0 and 15.
PROPERTYKEY WithFormatByte(PROPERTYKEY key, size_t byte)
{
    reinterpret_cast<uint8_t*>(&key.fmtid)[byte] ^= 0x01;
    return key;
}

// An unknown key is no error: it also returns S_OK, with all 24 bytes zero. The known key differs
// in the type byte and in the second text, while its value is zero too.
TEST_P(StoreKeys, AnswersTheOneKeyAndReadsEveryOtherAsEmpty)
{
    ScopedRecording recording;
    PROPVARIANT value = Filled(0xCD);
    EXPECT_HR(m_store->GetValue(GetParam().key, &value), S_OK);

    Bytes expected(24, 0);
    Texts texts = {kGetValueText, kEmptyText};
    if (GetParam().known) {
        expected[0] = VT_UI4;
        texts[1] = kUi4Text;
    }
    EXPECT_EQ(BytesOf(value), expected);
    EXPECT_EQ(recording.Texts(), texts);
}

// Near misses on both halves of the key: the neighbours 4 and 6 of pid 5, one bit changed in the
// first or last format byte, and pid 5 under other formats. A comparison that skipped either half
// would fail here.
INSTANTIATE_TEST_SUITE_P(
    Keys, StoreKeys,
    testing::Values(
        KeyCase{"DisableSysFx", PKEY_AudioEndpoint_Disable_SysFx, true},
        KeyCase{"SameFormatPid0", WithPid(PKEY_AudioEndpoint_Disable_SysFx, 0), false},
        KeyCase{"SameFormatPid4", WithPid(PKEY_AudioEndpoint_Disable_SysFx, 4), false},
        KeyCase{"SameFormatPid6", WithPid(PKEY_AudioEndpoint_Disable_SysFx, 6), false},
        KeyCase{"SameFormatPidMax", WithPid(PKEY_AudioEndpoint_Disable_SysFx, 0xFFFFFFFF), false},
        KeyCase{"Pid5FirstFormatByte", WithFormatByte(PKEY_AudioEndpoint_Disable_SysFx, 0), false},
        KeyCase{"Pid5LastFormatByte", WithFormatByte(PKEY_AudioEndpoint_Disable_SysFx, 15), false},
        KeyCase{"Pid5FriendlyNameFormat", WithPid(PKEY_Device_FriendlyName, 5), false},
        KeyCase{"Pid5NullFormat", PROPERTYKEY{GUID_NULL, 5}, false},
        KeyCase{"FriendlyName", PKEY_Device_FriendlyName, false}),
    CaseName());

// Fixes the number that the cases named Pid5 take for granted.
TEST(SimPropertyStoreKey, IsPropertyFiveOfTheEndpointFormat)
{
    EXPECT_EQ(PKEY_AudioEndpoint_Disable_SysFx.pid, 5u);
}

TEST_F(SimPropertyStore, RefusesNullAddressesAfterItsEntryText)
{
    ScopedRecording recording;
    PROPVARIANT value = Filled(0xCD);
    EXPECT_HR(GetValueByAddress(m_store, nullptr, &value), E_POINTER);
    // A refused call leaves the caller's value untouched.
    EXPECT_EQ(BytesOf(value), BytesOf(Filled(0xCD)));
    EXPECT_HR(m_store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, nullptr), E_POINTER);
    // One text for each call: the entry text comes before the null check, and the text naming the
    // type is not reached.
    EXPECT_EQ(recording.Texts(), (Texts{kGetValueText, kGetValueText}));

    recording.Clear();
    // Not null at first, so the null found afterwards was written by the store.
    void* result = &value;
    EXPECT_HR(QueryInterfaceByAddress(m_store, nullptr, &result), E_POINTER);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(recording.Texts(), Texts{kQueryInterfaceText});
    EXPECT_EQ(Count(), 1u);
}

TEST_F(SimPropertyStore, ListsNoKeyAndKeepsNothingWritten)
{
    // Any number other than 0 would do; it shows that GetCount really writes its answer.
    DWORD count = 7;
    EXPECT_HR(m_store->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    PROPERTYKEY key = PKEY_Device_FriendlyName;
    // Index 0 is past the end of an empty list, yet the store answers S_OK and a key of zeros.
    EXPECT_HR(m_store->GetAt(0, &key), S_OK);
    const PROPERTYKEY zero{};
    EXPECT_EQ(std::memcmp(&key, &zero, sizeof key), 0);
    EXPECT_HR(m_store->GetCount(nullptr), E_POINTER);
    EXPECT_HR(m_store->GetAt(0, nullptr), E_POINTER);

    ScopedRecording recording;
    PROPVARIANT written = Filled(0);
    written.vt = VT_UI4;
    written.ulVal = 1; // system effects disabled, if it were kept
    EXPECT_HR(m_store->SetValue(PKEY_AudioEndpoint_Disable_SysFx, written), S_OK);
    EXPECT_HR(m_store->SetValue(PKEY_Device_FriendlyName, written), S_OK);
    EXPECT_HR(m_store->Commit(), S_OK);
    // Checked before the values are read back, because GetValue writes texts of its own.
    EXPECT_EQ(recording.Texts(), Texts{}) << "writing is silent";

    PROPVARIANT value = Filled(0xCD);
    EXPECT_HR(m_store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value), S_OK);
    // Type VT_UI4 with value 0, although 1 was written above: SetValue reports success and drops
    // what it was given.
    Bytes expected(24, 0);
    expected[0] = VT_UI4;
    EXPECT_EQ(BytesOf(value), expected);
    value = Filled(0xCD);
    EXPECT_HR(m_store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
    EXPECT_EQ(BytesOf(value), Bytes(24, 0));
    EXPECT_HR(m_store->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

struct InterfaceCase {
    const char* name;
    IID iid;
    HRESULT result;
};

ZIRIR_NAMED_CASE(InterfaceCase, name)

class StoreInterfaces : public SimPropertyStore,
                        public testing::WithParamInterface<InterfaceCase> {};

// Changes one bit in the last byte of the identifier, so a comparison that stopped early would
// take it for the original.
IID WithLastByte(IID iid)
{
    iid.Data4[7] ^= 0x01;
    return iid;
}

TEST_P(StoreInterfaces, GivesItselfForItsOwnInterfacesOnly)
{
    ScopedRecording recording;
    // Points at something real but unrelated, so both outcomes have to overwrite it: with the
    // store on success, with null on refusal.
    void* result = &recording;
    EXPECT_EQ(m_store->QueryInterface(GetParam().iid, &result), GetParam().result);
    EXPECT_EQ(recording.Texts(), Texts{kQueryInterfaceText});
    if (GetParam().result == S_OK) {
        EXPECT_EQ(result, static_cast<void*>(m_store));
        // A successful query adds one reference to the fixture's. It is given back on the next
        // line, as TearDown expects a count of 1.
        EXPECT_EQ(Count(), 2u);
        EXPECT_EQ(static_cast<IUnknown*>(result)->Release(), 1u);
    } else {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(Count(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, StoreInterfaces,
    testing::Values(
        InterfaceCase{"IUnknown", IID_IUnknown, S_OK},
        InterfaceCase{"IPropertyStore", IID_IPropertyStore, S_OK},
        InterfaceCase{"IPropertyStoreButLastByte", WithLastByte(IID_IPropertyStore), E_NOINTERFACE},
        InterfaceCase{"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
        InterfaceCase{"IAudioProcessingObject", IID_IAudioProcessingObject, E_NOINTERFACE},
        InterfaceCase{"Null", GUID_NULL, E_NOINTERFACE}),
    CaseName());

// With nowhere to put the pointer, the store must not take a reference either, or the count would
// stay at 2 for good.
TEST_F(SimPropertyStore, RefusesANullResultAddress)
{
    ScopedRecording recording;
    EXPECT_HR(m_store->QueryInterface(IID_IPropertyStore, nullptr), E_POINTER);
    EXPECT_EQ(recording.Texts(), Texts{kQueryInterfaceText});
    EXPECT_EQ(Count(), 1u);
}

// The context's single Release frees a store nobody else referenced (LeakSanitizer sees the rest).
TEST(SimPropertyStoreLife, IsFreedByItsCreatorsOnlyRelease)
{
    // Starts before the store is made, so a text written by the constructor would be caught.
    ScopedRecording recording;
    IPropertyStore* store = new CSimPropertyStore();
    EXPECT_EQ(recording.Texts(), Texts{}) << "construction writes no text";
    EXPECT_EQ(store->Release(), 0u);
}

// The effect takes and gives back references from its own threads, also while the library works.
TEST(SimPropertyStoreLife, CountsReferencesFromSeveralThreadsAtOnce)
{
    IPropertyStore* store = new CSimPropertyStore();
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<bool> go{false};
    // Far above any count the threads can reach, so the first real minimum replaces it.
    std::atomic<int> lowestSeen{1 << 30};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Holds the threads back until all have been started, so that their rounds overlap.
            while (!go)
                std::this_thread::yield();
            int lowest = 1 << 30;
            for (int i = 0; i < kRounds; ++i) {
                // Two references are held at once and both given back, so each thread ends a round
                // where it began. What Release returns can drop to 1, the creator's reference, but
                // not below.
                store->AddRef();
                store->AddRef();
                lowest = std::min(lowest, static_cast<int>(store->Release()));
                lowest = std::min(lowest, static_cast<int>(store->Release()));
            }
            int seen = lowestSeen;
            // Lowers the shared minimum without a lock. A failed exchange loads the current value
            // into seen, and the loop ends once that is no higher than this thread's own minimum.
            while (lowest < seen && !lowestSeen.compare_exchange_weak(seen, lowest)) {
            }
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_GE(lowestSeen, 1) << "the creator's reference was given away";
    // All 320000 pairs have balanced out by now, so the count must be exactly 1 before this call.
    // A single lost update would show here as a different number.
    EXPECT_EQ(store->AddRef(), 2u);
    EXPECT_EQ(store->Release(), 1u);
    EXPECT_EQ(store->Release(), 0u);
}

} // namespace
} // namespace zirir::test
