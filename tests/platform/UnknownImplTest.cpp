// The stand-ins' IUnknown: the interface table, the out-pointer, the count and the last Release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComObjects.h"
#include "HResult.h"
#include "NamedCases.h"
#include "Platform.h"
#include "UnknownImpl.h"

namespace zirir::test {
namespace {

// Two interfaces of one object, as a stand-in with a second face would have; its destruction
// is seen through the flag.
class TwoFaced final : public IgnoresNotifications<IClassFactory, IMMNotificationClient> {
public:
    explicit TwoFaced(bool& destroyed) : m_destroyed(destroyed) {}
    ~TwoFaced() override { m_destroyed = true; }

    // Defined so that the class can be instantiated; the tests call only its IUnknown methods.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    // Refers to a local of the test, which must outlive the object because it is read after the
    // destruction.
    bool& m_destroyed;
};

// A case names the face, not an address, since the object is created only inside the test.
enum class Face { None, Factory, Client };

struct QueryCase {
    const char* name;
    IID iid;
    HRESULT expected;
    Face face; // which interface pointer comes back
};

ZIRIR_NAMED_CASE(QueryCase, name)

class UnknownImpl : public testing::TestWithParam<QueryCase> {};

TEST_P(UnknownImpl, AnswersItsInterfacesAndCountsEachAnswer)
{
    const QueryCase& c = GetParam();
    bool destroyed = false;
    auto* object = new TwoFaced(destroyed);
    void* answer = Garbage<void>();
    EXPECT_HR(object->QueryInterface(c.iid, &answer), c.expected);
    // Stays null for Face::None, so QueryInterface must clear the out-pointer even when it
    // refuses.
    void* expected = nullptr;
    if (c.face == Face::Factory)
        expected = static_cast<IClassFactory*>(object);
    else if (c.face == Face::Client)
        expected = static_cast<IMMNotificationClient*>(object);
    EXPECT_EQ(answer, expected);
    // Creation counts 1 and a successful query adds 1. AddRef and Release return the new count,
    // which is how it is read here: 3, then 2 after a successful query.
    const ULONG held = c.face == Face::None ? 1u : 2u;
    EXPECT_EQ(object->AddRef(), held + 1);
    EXPECT_EQ(object->Release(), held);
    // Gives back the query's reference through a base pointer, so the count must be the same one
    // whichever interface is used.
    if (c.face != Face::None) {
        EXPECT_EQ(static_cast<IUnknown*>(static_cast<IClassFactory*>(object))->Release(), 1u);
    }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(destroyed) << "the last Release frees the object";
}

// IID_IUnknown is answered with the first interface's pointer. COM compares objects by that
// pointer, so it has to be the same each time.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, UnknownImpl,
    testing::Values(QueryCase{"Unknown", IID_IUnknown, S_OK, Face::Factory},
                    QueryCase{"First", IID_IClassFactory, S_OK, Face::Factory},
                    QueryCase{"Second", IID_IMMNotificationClient, S_OK, Face::Client},
                    QueryCase{"Other", IID_IMMDevice, E_NOINTERFACE, Face::None}),
    CaseName());

// The refused query must not add a reference: the single Release that follows has to reach 0 and
// destroy the object.
TEST(UnknownImplArguments, ANullOutPointerIsRefused)
{
    bool destroyed = false;
    auto* object = new TwoFaced(destroyed);
    EXPECT_HR(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

} // namespace
} // namespace zirir::test
