// The platform layer's opt-in fixme trace: each unimplemented call named on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ComObjects.h"
#include "Files.h"
#include "NamedCases.h"
#include "Platform.h"
#include "Scenario.h"

namespace zirir::test {
namespace {

constexpr CLSID kUnregisteredClass = {
    0x5E0F7A11, 0x0B1D, 0x4C3E, {0x9A, 0x21, 0x6D, 0x44, 0x10, 0x7B, 0x2C, 0x01}};

// Makes each call the layer only stands in for, with standard error going to the file named by
// the argument, and writes that file's bytes on standard output.
ZIRIR_SCENARIO(CallTheUnimplemented)
{
    const int errors = open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errors < 0 || dup2(errors, STDERR_FILENO) < 0)
        std::exit(3);
    close(errors);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* enumerator = nullptr;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                     IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
    if (enumerator == nullptr)
        std::exit(4);
    IMMDevice* device = nullptr;
    enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device);
    if (device == nullptr)
        std::exit(5);
    void* activated = nullptr;
    device->Activate(IID_IUnknown, CLSCTX_ALL, nullptr, &activated);
    device->Release();

    // Registered and unregistered at once: only the registration is traced.
    NullNotificationClient client;
    enumerator->RegisterEndpointNotificationCallback(&client);
    enumerator->UnregisterEndpointNotificationCallback(&client);
    enumerator->Release();

    IUnknown* object = nullptr;
    CoCreateInstance(kUnregisteredClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                     reinterpret_cast<void**>(&object));
    CoUninitialize();

    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = VT_BSTR;
    PropVariantClear(&value);

    std::fflush(stderr);
    const std::string written = ReadFileBytes(args.at(0));
    std::fwrite(written.data(), 1, written.size(), stdout);
    std::fflush(stdout);
}

constexpr const char* kAllFixmes =
    "fixme:platform:IMMDevice::Activate {00000000-0000-0000-C000-000000000046} not implemented, "
    "answering E_NOINTERFACE\n"
    "fixme:platform:IMMDeviceEnumerator::RegisterEndpointNotificationCallback: the client is "
    "kept but never notified\n"
    "fixme:platform:CoGetClassObject {5E0F7A11-0B1D-4C3E-9A21-6D44107B2C01}: no registry here, "
    "only classes registered in this process are found\n"
    "fixme:platform:PropVariantClear of type 8 not implemented, emptied without freeing\n";

struct SettingCase {
    const char* name;
    const char* value; // of ZIRIR_PLATFORM_FIXME in the child
    const char* expected;
};

ZIRIR_NAMED_CASE(SettingCase, name)

class FixmeTrace : public testing::TestWithParam<SettingCase> {};

// ALSA's configuration is read once per process, so the calls run in a child with its own.
TEST_P(FixmeTrace, NamesEachUnimplementedCallOnlyWhenAskedTo)
{
    const SettingCase& c = GetParam();
    TempDir dir;
    const auto configuration = dir.Path() / "asound.conf";
    std::ofstream(configuration) << "pcm.!default { type null }\n";

    ChildOptions options;
    options.args = {(dir.Path() / "stderr").string()};
    options.environment = {{"ALSA_CONFIG_PATH", configuration.string()},
                           {"ZIRIR_PLATFORM_FIXME", c.value}};
    options.record = false;
    const ScenarioResult result = RunScenario("CallTheUnimplemented", options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, FixmeTrace,
                         testing::Values(SettingCase{"One", "1", kAllFixmes},
                                         SettingCase{"AnyWord", "all", kAllFixmes},
                                         SettingCase{"Zero", "0", ""},
                                         SettingCase{"Empty", "", ""}),
                         CaseName());

} // namespace
} // namespace zirir::test
