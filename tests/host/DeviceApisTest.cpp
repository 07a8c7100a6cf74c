// The table of device APIs as ListCaptureDevices and OpenCaptureDevice walk it: the default device
// is the first API's, a named one the first API's that opens it, and a failure is told by the API
// that has the device; a listing holds every API's devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "NamedCases.h"
#include "capture/DeviceApis.h"

namespace zirir::test {
namespace {

using zirir::host::CaptureDevice;
using zirir::host::CaptureDeviceInfo;
using zirir::host::DeviceApi;

// What a fake API has: the devices its listing names and those that open ("" its default).
struct FakeApi {
    std::vector<std::string> listed;
    std::vector<std::string> opens;
    bool listFails = false;
};

FakeApi g_fakes[2];
std::vector<int> g_opensAsked; // the APIs asked to open, in order
int g_listings = 0;

class FakeDevice : public CaptureDevice {
public:
    explicit FakeDevice(std::string name) : CaptureDevice(std::move(name)) {}
    const zirir::host::InputFormat& Format() const override { return m_format; }

private:
    size_t ReadDevice(int32_t*, size_t) override { return 0; }
    zirir::host::InputFormat m_format;
};

bool Has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

const char* const kApiNames[] = {"A", "B"};

template <int I> bool List(std::vector<CaptureDeviceInfo>& devices, std::string& error)
{
    ++g_listings;
    if (g_fakes[I].listFails) {
        error = std::string(kApiNames[I]) + " cannot be asked";
        return false;
    }
    for (const std::string& name : g_fakes[I].listed)
        devices.push_back({name, kApiNames[I], "", false});
    return true;
}

// A device it opens is named for its API; one it lists but does not open is busy.
template <int I>
std::unique_ptr<CaptureDevice> Open(const std::string& name, std::string& negotiated,
                                    std::string& error)
{
    g_opensAsked.push_back(I);
    if (Has(g_fakes[I].opens, name)) {
        negotiated = std::string(kApiNames[I]) + " agreed";
        return std::make_unique<FakeDevice>(std::string(kApiNames[I]) + ":" + name);
    }
    error = std::string(kApiNames[I]) + (Has(g_fakes[I].listed, name) ? ": busy" : ": no such");
    return nullptr;
}

const std::vector<DeviceApi> kOneApi = {{"A", List<0>, Open<0>}};
const std::vector<DeviceApi> kTwoApis = {{"A", List<0>, Open<0>}, {"B", List<1>, Open<1>}};

struct OpenCase {
    const char* name;
    bool twoApis;
    FakeApi first;
    FakeApi second;
    std::string device;          // asked for; "" the default
    std::string opened;          // the device's name, "" none
    std::string error;           // when none opened
    std::vector<int> opensAsked; // which APIs were asked, in order
};

ZIRIR_NAMED_CASE(OpenCase, name)

class DeviceApiTable : public testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override
    {
        g_fakes[0] = GetParam().first;
        g_fakes[1] = GetParam().second;
        g_opensAsked.clear();
        g_listings = 0;
    }
};

TEST_P(DeviceApiTable, OpensFromTheApiThatHasTheDevice)
{
    const OpenCase& c = GetParam();
    std::string negotiated;
    std::string error;
    const std::unique_ptr<CaptureDevice> device = zirir::host::OpenCaptureDeviceOf(
        c.twoApis ? kTwoApis : kOneApi, c.device, negotiated, error);
    if (c.opened.empty()) {
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(error, c.error);
    } else {
        ASSERT_NE(device, nullptr) << error;
        EXPECT_EQ(device->Name(), c.opened);
        EXPECT_EQ(negotiated, c.opened.substr(0, 1) + " agreed");
    }
    EXPECT_EQ(g_opensAsked, c.opensAsked);
    // One API tells its own error: nothing is listed to choose it.
    if (!c.twoApis) {
        EXPECT_EQ(g_listings, 0);
    }
}

const OpenCase kOpenCases[] = {
    {"OneApiOpensItsDefault", false, {{}, {""}}, {}, "", "A:", "", {0}},
    {"OneApiTellsItsOwnError", false, {{"mic"}, {}}, {}, "mic", "", "A: busy", {0}},
    {"TheDefaultIsTheFirstApis", true, {{}, {""}}, {{}, {""}}, "", "A:", "", {0}},
    {"NoSecondApiGivesTheDefault", true, {{}, {}}, {{}, {""}}, "", "", "A: no such", {0}},
    {"TheFirstApiThatOpensANameHasIt",
     true,
     {{"mic"}, {"mic"}},
     {{"mic"}, {"mic"}},
     "mic",
     "A:mic",
     "",
     {0}},
    {"ANameTheFirstLacksComesFromTheNext",
     true,
     {{}, {}},
     {{"mic"}, {"mic"}},
     "mic",
     "B:mic",
     "",
     {0, 1}},
    {"TheApiThatListsTheNameTellsWhyItFailed",
     true,
     {{}, {}},
     {{"mic"}, {}},
     "mic",
     "",
     "B: busy",
     {0, 1}},
    {"TheFirstListingTheNameTellsWhy",
     true,
     {{"mic"}, {}},
     {{"mic"}, {}},
     "mic",
     "",
     "A: busy",
     {0, 1}},
    {"ANameNoneListsIsTheFirstApisError",
     true,
     {{}, {}},
     {{}, {}},
     "mic",
     "",
     "A: no such",
     {0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Names, DeviceApiTable, testing::ValuesIn(kOpenCases), CaseName());

TEST(DeviceApiListing, HoldsEveryApisDevicesInTheTablesOrder)
{
    g_fakes[0] = {{"a1", "a2"}, {}};
    g_fakes[1] = {{"b1"}, {}};
    std::vector<CaptureDeviceInfo> devices;
    std::string error;
    ASSERT_TRUE(zirir::host::ListCaptureDevicesOf(kTwoApis, devices, error)) << error;
    std::vector<std::string> names;
    for (const CaptureDeviceInfo& device : devices)
        names.push_back(device.description + ":" + device.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A:a1", "A:a2", "B:b1"}));
}

TEST(DeviceApiListing, FailsWithTheErrorOfAnApiThatCannotBeAsked)
{
    g_fakes[0] = {{"a1"}, {}};
    g_fakes[1] = {{"b1"}, {}, true};
    std::vector<CaptureDeviceInfo> devices;
    std::string error;
    EXPECT_FALSE(zirir::host::ListCaptureDevicesOf(kTwoApis, devices, error));
    EXPECT_EQ(error, "B cannot be asked");
}

} // namespace
} // namespace zirir::test
