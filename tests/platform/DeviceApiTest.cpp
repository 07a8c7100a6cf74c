// The device API over ALSA: endpoints under configurations of our own, and the arguments it
// refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "ComObjects.h"
#include "Files.h"
#include "HResult.h"
#include "NamedCases.h"
#include "Platform.h"
#include "Scenario.h"
#include "System.h"
#include "Text.h"

namespace zirir::test {
namespace {

// Eight lower-case digits with leading zeros, so E_INVALIDARG reads 80070057 and S_OK reads
// 00000000. HRESULT is signed, and the cast gives %x the unsigned value it takes.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    return text;
}

// A null pointer becomes an empty string, because std::wcslen must not be given null.
std::string Narrow(const wchar_t* text)
{
    return text != nullptr ? Utf8(text, std::wcslen(text)) : std::string();
}

// GetId hands over a string that the caller has to free. A failure turns into the text "(no id)",
// so it shows up in the report instead of ending it.
std::string DeviceId(IMMDevice* device)
{
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)))
        return "(no id)";
    // The copy has to be made before CoTaskMemFree, after which id points to freed memory.
    std::string text = Narrow(id);
    CoTaskMemFree(id);
    return text;
}

// Puts every result into text instead of asserting it, as this runs in the child process and the
// parent compares the whole output with ExpectedDevice. The store stays the caller's to release.
std::string DescribeStore(IPropertyStore* store)
{
    std::string out;
    DWORD count = 0;
    HRESULT hr = store->GetCount(&count);
    out += "  count " + Hex(hr) + " " + std::to_string(count) + "\n";
    PROPERTYKEY key{};
    hr = store->GetAt(0, &key);
    out +=
        "  key 0 " + Hex(hr) + (key == PKEY_Device_FriendlyName ? " FriendlyName\n" : " other\n");
    // The expected count is 1, so index 1 is the first one past the end and has to give 80070057.
    out += "  key 1 " + Hex(store->GetAt(1, &key)) + "\n";

    PROPVARIANT value;
    hr = store->GetValue(PKEY_Device_FriendlyName, &value);
    out += "  name " + Hex(hr) + " vt " + std::to_string(value.vt) + " " +
           (value.vt == VT_LPWSTR ? Narrow(value.pwszVal) : std::string()) + "\n";
    // A plain copy that shares value's string pointer. Only value is cleared below; clearing both
    // would free the string twice.
    const PROPVARIANT written = value;
    // The store was opened with STGM_READ, so both SetValue and Commit are expected to be refused
    // with 80030005, even though the value offered is the one just read.
    out += "  SetValue " + Hex(store->SetValue(PKEY_Device_FriendlyName, written)) + "\n";
    out += "  Commit " + Hex(store->Commit()) + "\n";
    // Frees the name before value is filled again; the next GetValue would overwrite the only
    // pointer that gets cleared.
    PropVariantClear(&value);
    // A key that the store doesn't list is no error: the expected answer is success with vt 0,
    // which is VT_EMPTY.
    hr = store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value);
    out += "  other key " + Hex(hr) + " vt " + std::to_string(value.vt) + "\n";
    PropVariantClear(&value);
    return out;
}

// Borrows both pointers and releases only what it obtains itself. The lines and their order must
// match ExpectedDevice, so a change to one needs the same change to the other.
std::string DescribeDevice(IMMDeviceEnumerator* enumerator, IMMDevice* device)
{
    std::string out = "id " + DeviceId(device) + "\n";
    DWORD state = 0;
    HRESULT hr = device->GetState(&state);
    out += "state " + Hex(hr) + " " + std::to_string(state) + "\n";

    IPropertyStore* store = nullptr;
    hr = device->OpenPropertyStore(STGM_READ, &store);
    out += "store " + Hex(hr) + "\n";
    if (store != nullptr) {
        out += DescribeStore(store);
        // Release returns the references that remain. The expected 0 shows that nothing else still
        // holds the store.
        out += "  released " + std::to_string(store->Release()) + "\n";
    }
    // Starts from Garbage instead of nullptr, so that "null" in the report is something the
    // refused call had to write itself. The same goes for activated below.
    IPropertyStore* writable = Garbage<IPropertyStore>();
    hr = device->OpenPropertyStore(STGM_READWRITE, &writable);
    out += "writable store " + Hex(hr) + (writable == nullptr ? " null\n" : " set\n");
    void* activated = Garbage<void>();
    hr = device->Activate(IID_IUnknown, CLSCTX_ALL, nullptr, &activated);
    out += "Activate " + Hex(hr) + (activated == nullptr ? " null\n" : " set\n");

    LPWSTR id = nullptr;
    IMMDevice* again = nullptr;
    // Round trip: the id a device reports must lead GetDevice back to a device with the same id.
    // The line is built in pieces, and its line break is added only at the return.
    if (SUCCEEDED(device->GetId(&id))) {
        hr = enumerator->GetDevice(id, &again);
        out += "GetDevice " + Hex(hr);
        // Freed only now, since GetDevice reads the string.
        CoTaskMemFree(id);
    }
    if (again != nullptr) {
        out += " " + DeviceId(again);
        out += " released " + std::to_string(again->Release());
    }
    return out + "\n";
}

// With no default endpoint the device stays null and the report is a single line, such as "default
// 1 role 0 80070490". Flow and role are printed as their enum numbers, eCapture being 1. With
// details false only the id follows.
std::string DescribeDefault(IMMDeviceEnumerator* enumerator, EDataFlow flow, ERole role,
                            bool details)
{
    IMMDevice* device = nullptr;
    const HRESULT hr = enumerator->GetDefaultAudioEndpoint(flow, role, &device);
    std::string out =
        "default " + std::to_string(flow) + " role " + std::to_string(role) + " " + Hex(hr) + "\n";
    if (device != nullptr) {
        out += details ? DescribeDevice(enumerator, device) : "id " + DeviceId(device) + "\n";
        out += "released " + std::to_string(device->Release()) + "\n";
    }
    return out;
}

// Lists the count, every item and then one index too many. A failed enumeration ends after the
// first line, as there is nothing to ask or release.
std::string DescribeCollection(IMMDeviceEnumerator* enumerator, EDataFlow flow, bool details)
{
    IMMDeviceCollection* collection = nullptr;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection);
    std::string out = "collection " + std::to_string(flow) + " " + Hex(hr) + "\n";
    if (collection == nullptr)
        return out;
    UINT count = 0;
    hr = collection->GetCount(&count);
    out += "count " + Hex(hr) + " " + std::to_string(count) + "\n";
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* device = nullptr;
        hr = collection->Item(i, &device);
        out += "item " + std::to_string(i) + " " + Hex(hr) + "\n";
        if (device != nullptr) {
            out += details ? DescribeDevice(enumerator, device) : "id " + DeviceId(device) + "\n";
            // The expected 0 comes while the collection is still alive, so the collection must not
            // keep a reference to a device it has handed out.
            out += "released " + std::to_string(device->Release()) + "\n";
        }
    }
    // Index count is one past the last item. With an empty collection this is index 0, so the same
    // call covers that case too.
    IMMDevice* past = Garbage<IMMDevice>();
    hr = collection->Item(count, &past);
    out += "item past the end " + Hex(hr) + (past == nullptr ? " null\n" : " set\n");
    out += "released " + std::to_string(collection->Release()) + "\n";
    return out;
}

// Writes what the device API reports on standard output; whatever else reaches standard output
// or standard error (redirected into the file named by the argument) shows in the comparison.
ZIRIR_SCENARIO(DescribeEndpoints)
{
    const int errors = open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 3 sets a failed redirection apart from a wrong report, since the parent expects 0.
    if (errors < 0 || dup2(errors, STDERR_FILENO) < 0)
        std::exit(3);
    // Descriptor 2 now keeps the file open, so the first descriptor is no longer needed.
    close(errors);

    // Collected in memory and written in one go at the end, because its last line quotes what went
    // to standard error during all the calls before.
    std::string report;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* enumerator = nullptr;
    const HRESULT hr =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    report += "enumerator " + Hex(hr) + "\n";
    if (enumerator != nullptr) {
        report += DescribeDefault(enumerator, eCapture, eConsole, true);
        report += DescribeDefault(enumerator, eCapture, eMultimedia, false);
        report += DescribeDefault(enumerator, eCapture, eCommunications, false);
        report += DescribeDefault(enumerator, eRender, eConsole, false);
        report += DescribeCollection(enumerator, eCapture, true);
        report += DescribeCollection(enumerator, eAll, false);
        // The enumerator has to go before CoUninitialize. The expected 0 also shows that the
        // devices and collections above left no reference to it behind.
        report += "enumerator released " + std::to_string(enumerator->Release()) + "\n";
    }
    CoUninitialize();
    // Anything still buffered has to reach the file before it is read back on the next line.
    std::fflush(stderr);
    report += "stderr [" + ReadFileBytes(args.at(0)) + "]\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
}

// What DescribeDevice writes for a healthy endpoint. State 1 is active and vt 31 is VT_LPWSTR;
// 80070005 is access denied and 80004002 is no such interface. Each "released 0" stands for an
// object that was given back completely.
std::string ExpectedDevice(const std::string& id, const std::string& name)
{
    return "id " + id +
           "\n"
           "state 00000000 1\n"
           "store 00000000\n"
           "  count 00000000 1\n"
           "  key 0 00000000 FriendlyName\n"
           "  key 1 80070057\n"
           "  name 00000000 vt 31 " +
           name +
           "\n"
           "  SetValue 80030005\n"
           "  Commit 80030005\n"
           "  other key 00000000 vt 0\n"
           "  released 0\n"
           "writable store 80070005 null\n"
           "Activate 80004002 null\n"
           "GetDevice 00000000 " +
           id + " released 0\n";
}

// The two ids differ only in the third number of the prefix, 1 for capture and 0 for render. The
// rest names the ALSA PCM, here "default" for both.
const std::string kCaptureDefault = "{0.0.1.00000000}.alsa.default";
const std::string kRenderDefault = "{0.0.0.00000000}.alsa.default";

// The full report when a default PCM exists; only its name varies. The one PCM shows up in both
// directions, so flow 2 (eAll) counts two endpoints, and their order, render before capture, is
// part of the expectation.
std::string ExpectedWithDefault(const std::string& name)
{
    return "enumerator 00000000\n"
           "default 1 role 0 00000000\n" +
           ExpectedDevice(kCaptureDefault, name) +
           "released 0\n"
           "default 1 role 1 00000000\n"
           "id " +
           kCaptureDefault +
           "\n"
           "released 0\n"
           "default 1 role 2 00000000\n"
           "id " +
           kCaptureDefault +
           "\n"
           "released 0\n"
           "default 0 role 0 00000000\n"
           "id " +
           kRenderDefault +
           "\n"
           "released 0\n"
           "collection 1 00000000\n"
           "count 00000000 1\n"
           "item 0 00000000\n" +
           ExpectedDevice(kCaptureDefault, name) +
           "released 0\n"
           "item past the end 80070057 null\n"
           "released 0\n"
           "collection 2 00000000\n"
           "count 00000000 2\n"
           "item 0 00000000\n"
           "id " +
           kRenderDefault +
           "\n"
           "released 0\n"
           "item 1 00000000\n"
           "id " +
           kCaptureDefault +
           "\n"
           "released 0\n"
           "item past the end 80070057 null\n"
           "released 0\n"
           "enumerator released 0\n"
           "stderr []\n";
}

// Without a default PCM, asking for the default endpoint fails with 80070490 (not found), while
// enumerating still succeeds with a count of 0. The empty stderr brackets matter as much: ALSA's
// own complaints must not get through.
const std::string kWithoutDefault = "enumerator 00000000\n"
                                    "default 1 role 0 80070490\n"
                                    "default 1 role 1 80070490\n"
                                    "default 1 role 2 80070490\n"
                                    "default 0 role 0 80070490\n"
                                    "collection 1 00000000\n"
                                    "count 00000000 0\n"
                                    "item past the end 80070057 null\n"
                                    "released 0\n"
                                    "collection 2 00000000\n"
                                    "count 00000000 0\n"
                                    "item past the end 80070057 null\n"
                                    "released 0\n"
                                    "enumerator released 0\n"
                                    "stderr []\n";

struct ConfigurationCase {
    const char* name;
    const char* configuration; // replaces the whole of ALSA's configuration
    // The child's entire standard output, compared as one string.
    std::string expected;
};

ZIRIR_NAMED_CASE(ConfigurationCase, name)

class Discovery : public testing::TestWithParam<ConfigurationCase> {};

// ALSA reads its configuration once per process, so each one runs in a child of its own.
TEST_P(Discovery, ReportsTheDefaultPcmAndNothingElse)
{
    if (MachineHasSoundCards())
        GTEST_SKIP() << "sound cards would add endpoints of their own";
    const ConfigurationCase& c = GetParam();
    TempDir dir;
    const auto configuration = dir.Path() / "asound.conf";
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the configuration is complete on disk before the child starts.
    std::ofstream(configuration) << c.configuration;

    ChildOptions options;
    // Arrives in the scenario as args.at(0), the file that standard error is redirected into.
    options.args = {(dir.Path() / "stderr").string()};
    options.environment = {{"ALSA_CONFIG_PATH", configuration.string()}};
    options.record = false;
    const ScenarioResult result = RunScenario("DescribeEndpoints", options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, c.expected);
}

// The first description has characters outside ASCII, so the name has to survive the way into a
// wide string and back through Narrow. The second has no description and expects the fallback
// name. The last two define no usable default and share one expectation.
INSTANTIATE_TEST_SUITE_P(
    Configurations, Discovery,
    testing::Values(
        ConfigurationCase{
            "NullPcmWithDescription",
            "pcm.!default { type null hint.description \"Mikrofon \xc3\xa4\xe2\x82\xac\" }\n",
            ExpectedWithDefault("Mikrofon \xc3\xa4\xe2\x82\xac")},
        ConfigurationCase{"NullPcmWithoutDescription", "pcm.!default { type null }\n",
                          ExpectedWithDefault("Default ALSA device")},
        // ALSA would print "Unknown PCM default" here.
        ConfigurationCase{"NoDefaultPcm", "pcm.other { type null }\n", kWithoutDefault},
        // And here two complaints about the file itself.
        ConfigurationCase{"BrokenConfiguration", "pcm.!default { type\n", kWithoutDefault}),
    CaseName());

// Gives each test an enumerator of its own, created in the test process. TearDown checks that the
// test's reference was the last, so a test that leaks one fails there.
class DeviceEnumerator : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_HR(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_HR(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&m_enumerator)),
                  S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed, and then there may be no enumerator to release.
        if (m_enumerator != nullptr) {
            EXPECT_EQ(m_enumerator->Release(), 0u);
        }
        CoUninitialize();
    }

    IMMDeviceEnumerator* m_enumerator = nullptr;
};

// None of these depends on the machine's devices.
TEST_F(DeviceEnumerator, RefusesBadArguments)
{
    IMMDeviceCollection* collection = nullptr;
    EXPECT_HR(m_enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, nullptr), E_POINTER);
    EXPECT_HR(
        m_enumerator->EnumAudioEndpoints(EDataFlow_enum_count, DEVICE_STATE_ACTIVE, &collection),
        E_INVALIDARG);
    // 0x10 is the first bit above DEVICE_STATEMASK_ALL, which is 0xF.
    EXPECT_HR(m_enumerator->EnumAudioEndpoints(eCapture, 0x10, &collection), E_INVALIDARG);
    // One pointer serves all the refused calls, so this shows that none of them left an object
    // behind.
    EXPECT_EQ(collection, nullptr);

    IMMDevice* device = nullptr;
    EXPECT_HR(m_enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, nullptr), E_POINTER);
    // eAll is fine for enumerating, but a default endpoint needs a single direction.
    EXPECT_HR(m_enumerator->GetDefaultAudioEndpoint(eAll, eConsole, &device), E_INVALIDARG);
    EXPECT_HR(m_enumerator->GetDefaultAudioEndpoint(eCapture, ERole_enum_count, &device),
              E_INVALIDARG);
    // The id has the right form but names a PCM that doesn't exist, which is "not found" and not a
    // bad argument.
    EXPECT_HR(m_enumerator->GetDevice(L"{0.0.1.00000000}.alsa.no-such-pcm", &device), E_NOTFOUND);
    EXPECT_HR(m_enumerator->GetDevice(nullptr, &device), E_POINTER);
    EXPECT_EQ(device, nullptr);
}

// Every endpoint found is active, so the other states have none.
TEST_F(DeviceEnumerator, InactiveStatesHaveNoEndpoints)
{
    IMMDeviceCollection* collection = nullptr;
    ASSERT_HR(m_enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL & ~DEVICE_STATE_ACTIVE,
                                               &collection),
              S_OK);
    // Starts at 99 so that the 0 checked below must have been written by GetCount.
    UINT count = 99;
    EXPECT_HR(collection->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(collection->Release(), 0u);
}

TEST_F(DeviceEnumerator, AnswersForItsOwnInterfacesOnly)
{
    IUnknown* unknown = nullptr;
    ASSERT_HR(m_enumerator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(m_enumerator));
    // QueryInterface added a reference; once it is released, the 1 left is the fixture's own,
    // which TearDown gives back.
    EXPECT_EQ(unknown->Release(), 1u);
    IUnknown* other = Garbage<IUnknown>();
    EXPECT_HR(m_enumerator->QueryInterface(IID_IMMDevice, reinterpret_cast<void**>(&other)),
              E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_HR(m_enumerator->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// Unregistering works only between a registration and the first removal; before and after it
// answers E_NOTFOUND. The client lives on the stack, so the enumerator must have let go of it
// before the test returns, and its count has to end at 1.
TEST_F(DeviceEnumerator, NotificationClientsRegisterOnce)
{
    NullNotificationClient client;
    EXPECT_HR(m_enumerator->RegisterEndpointNotificationCallback(nullptr), E_POINTER);
    EXPECT_HR(m_enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
    EXPECT_HR(m_enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_HR(m_enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
    EXPECT_HR(m_enumerator->UnregisterEndpointNotificationCallback(&client), E_NOTFOUND);
    EXPECT_EQ(client.Count(), 1u);
}

} // namespace
} // namespace zirir::test
