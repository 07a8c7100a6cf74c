// The Linux COM runtime: apartments, class registration and activation, task memory, PROPVARIANT.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "ComObjects.h"
#include "HResult.h"
#include "NamedCases.h"
#include "Platform.h"
#include "ScopedCom.h"

namespace zirir::test {
namespace {

// Exercises the COM runtime from the test's own thread and from short-lived helper threads, and
// judges it by result codes, cleared out-pointers and reference counts. Fake factories start with
// the test's single reference, so a count of two shows that a registration holds one and a count
// of one that it let go. The tests share one thread, so each must leave COM as often as it
// entered; a leftover level would upset the tests that expect a thread without COM. The last part
// covers task memory and the clearing of PROPVARIANT values.
constexpr CLSID kFakeClass = {
    0x6f1c2a90, 0x3b1e, 0x4c55, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb}};
// Differs from the fake class in the last digit of its first field and is not registered by any
// test here.
constexpr CLSID kUnknownClass = {
    0x6f1c2a91, 0x3b1e, 0x4c55, {0x9a, 0x10, 0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb}};

constexpr DWORD kSta = COINIT_APARTMENTTHREADED;
constexpr DWORD kMta = COINIT_MULTITHREADED;

const char* ModelName(DWORD model)
{
    return model == kSta ? "single-threaded" : "multithreaded";
}

// On success the caller owns the one reference in the out-pointer and must release it.
HRESULT CreateFake(DWORD context, IUnknown** object)
{
    return CoCreateInstance(kFakeClass, nullptr, context, IID_IUnknown,
                            reinterpret_cast<void**>(object));
}

HRESULT TryCreateFake()
{
    // Null at the start, so a call that fails without touching the pointer leaves nothing to
    // release.
    IUnknown* object = nullptr;
    const HRESULT hr = CreateFake(CLSCTX_ALL, &object);
    if (object != nullptr)
        object->Release();
    return hr;
}

// What a thread in the given state gets when it asks for the fake class.
HRESULT CreateFakeOnAnotherThread(DWORD model, bool initialise = true)
{
    // No test expects E_FAIL, so a thread that never stored its result would be noticed.
    HRESULT hr = E_FAIL;
    // The join comes before the result is read, which is what lets the thread write it through a
    // reference without a lock.
    std::thread([&] {
        // Without this call the thread asks with no apartment of its own, and the model passed in
        // has no effect.
        if (initialise)
            CoInitializeEx(nullptr, model);
        hr = TryCreateFake();
        if (initialise)
            CoUninitialize();
    }).join();
    return hr;
}

// S_OK where the calling thread may use COM, CO_E_NOTINITIALIZED where it may not.
HRESULT ProbeCom()
{
    // The built-in enumerator serves as the probe because it needs no registration; it is released
    // at once, so probing leaves nothing behind.
    IMMDeviceEnumerator* enumerator = nullptr;
    const HRESULT hr =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void**>(&enumerator));
    if (enumerator != nullptr)
        enumerator->Release();
    return hr;
}

TEST(ComRuntime, EveryCallNeedsCom)
{
    FakeFactory factory;
    IUnknown* object = Garbage<IUnknown>();
    EXPECT_HR(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
    // The pointer began as garbage, so null here shows that the refused call cleared it.
    EXPECT_EQ(object, nullptr);
    object = Garbage<IUnknown>();
    EXPECT_HR(CoGetClassObject(CLSID_MMDeviceEnumerator, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    DWORD cookie = 0;
    EXPECT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              CO_E_NOTINITIALIZED);
    // Still the test's own reference: the refused registration kept none.
    EXPECT_EQ(factory.Count(), 1u);
    // The missing apartment is reported ahead of the bad cookie, which would give E_INVALIDARG on
    // a thread with COM.
    EXPECT_HR(CoRevokeClassObject(1), CO_E_NOTINITIALIZED);
}

TEST(ComRuntime, UninitialiseBalancesInitialise)
{
    EXPECT_HR(ProbeCom(), CO_E_NOTINITIALIZED);
    CoUninitialize(); // without COM: nothing to undo

    // The first call enters the apartment and the next two only deepen it. S_FALSE is a success
    // that counts, so three calls need three CoUninitialize calls: after two the probe still
    // works, after the third it does not.
    EXPECT_HR(CoInitializeEx(nullptr, kMta), S_OK);
    EXPECT_HR(CoInitializeEx(nullptr, kMta), S_FALSE);
    EXPECT_HR(CoInitializeEx(nullptr, kMta), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_HR(ProbeCom(), S_OK);
    CoUninitialize();
    EXPECT_HR(ProbeCom(), CO_E_NOTINITIALIZED);
    // One call too many must not drive the count below zero, or the S_OK from the next
    // initialisation would not come.
    CoUninitialize();
    EXPECT_HR(CoInitialize(nullptr), S_OK);
    EXPECT_HR(ProbeCom(), S_OK);
    CoUninitialize();
    EXPECT_HR(ProbeCom(), CO_E_NOTINITIALIZED);
}

struct ModeCase {
    const char* name;
    DWORD first;
    DWORD second;
    // The answer to the second call; the first must give S_OK in each row.
    HRESULT expected;
};

ZIRIR_NAMED_CASE(ModeCase, name)

class ApartmentModel : public testing::TestWithParam<ModeCase> {};

// A refused second call is not counted: one CoUninitialize then leaves the thread.
TEST_P(ApartmentModel, SecondInitialisation)
{
    const ModeCase& c = GetParam();
    ASSERT_HR(CoInitializeEx(nullptr, c.first), S_OK);
    EXPECT_HR(CoInitializeEx(nullptr, c.second), c.expected);
    CoUninitialize();
    // Two accepted calls less one leave one level, so the probe succeeds. With a refused second
    // call the single level is already gone.
    EXPECT_HR(ProbeCom(), SUCCEEDED(c.expected) ? S_OK : CO_E_NOTINITIALIZED);
    // Takes off the level an accepted second call added, so that the next test finds the thread
    // without COM.
    if (SUCCEEDED(c.expected))
        CoUninitialize();
    EXPECT_HR(ProbeCom(), CO_E_NOTINITIALIZED);
}

// The model alone decides: asking again for the same one gives S_FALSE, asking for the other gives
// RPC_E_CHANGED_MODE, and an extra flag beside the same model changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ApartmentModel,
                         testing::Values(ModeCase{"StaThenSta", kSta, kSta, S_FALSE},
                                         ModeCase{"MtaThenMta", kMta, kMta, S_FALSE},
                                         ModeCase{"StaThenMta", kSta, kMta, RPC_E_CHANGED_MODE},
                                         ModeCase{"MtaThenSta", kMta, kSta, RPC_E_CHANGED_MODE},
                                         ModeCase{"StaFlagsIgnored", kSta,
                                                  kSta | COINIT_DISABLE_OLE1DDE, S_FALSE}),
                         CaseName());

struct ActivationCase {
    const char* name;
    DWORD registeredContext; // 0: nothing registered
    // The REGCLS value of the registration, which also affects the contexts it serves.
    DWORD flags;
    DWORD requestedContext;
    HRESULT expected;
};

ZIRIR_NAMED_CASE(ActivationCase, name)

class Activation : public testing::TestWithParam<ActivationCase> {};

// CoCreateInstance and CoGetClassObject find a registered class object only for a requested
// context that shares a bit with the registered one.
TEST_P(Activation, FindsTheClassForMatchingContexts)
{
    const ActivationCase& c = GetParam();
    // Both models run the whole case, since the lookup must not depend on the kind of apartment.
    for (DWORD model : {kSta, kMta}) {
        SCOPED_TRACE(ModelName(model));
        ScopedCom apartment(model);
        EXPECT_HR(apartment.Result(), S_OK);
        FakeFactory factory;
        // Stays zero when the case registers nothing, which later tells the cleanup that there is
        // nothing to revoke.
        DWORD cookie = 0;
        if (c.registeredContext != 0) {
            ASSERT_HR(
                CoRegisterClassObject(kFakeClass, &factory, c.registeredContext, c.flags, &cookie),
                S_OK);
        }

        IUnknown* object = Garbage<IUnknown>();
        EXPECT_EQ(CreateFake(c.requestedContext, &object), c.expected);
        // The pointer must be set exactly when the call succeeds, and cleared from its garbage
        // value otherwise.
        EXPECT_EQ(object != nullptr, SUCCEEDED(c.expected));
        if (object != nullptr) {
            // A count of zero shows that the caller held the only reference, the factory having
            // dropped its own after QueryInterface.
            EXPECT_EQ(object->Release(), 0u);
        }

        IClassFactory* classObject = Garbage<IClassFactory>();
        EXPECT_EQ(CoGetClassObject(kFakeClass, c.requestedContext, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&classObject)),
                  c.expected);
        // The registered factory itself comes back, not a wrapper around it.
        EXPECT_EQ(classObject, SUCCEEDED(c.expected) ? &factory : nullptr);
        if (classObject != nullptr)
            classObject->Release();

        // Must happen before the scope ends: the factory is declared after the apartment and so is
        // destroyed first, and a registration still in place would hold a pointer to a dead
        // object.
        if (cookie != 0) {
            EXPECT_HR(CoRevokeClassObject(cookie), S_OK);
        }
        EXPECT_EQ(factory.Count(), 1u);
    }
}

// A request matches on shared context bits: CLSCTX_ALL includes the in-process server bit, the
// handler and local server bits do not. A local server registered for multiple use is also found
// in process although the two contexts share no bit, while REGCLS_MULTI_SEPARATE keeps it to the
// context it named.
INSTANTIATE_TEST_SUITE_P(
    Cases, Activation,
    testing::Values(ActivationCase{"InprocAskedWithAll", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                   CLSCTX_ALL, S_OK},
                    ActivationCase{"InprocAskedInproc", CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE,
                                   CLSCTX_INPROC_SERVER, S_OK},
                    ActivationCase{"InprocAskedOutOfProcess", CLSCTX_INPROC_SERVER,
                                   REGCLS_MULTIPLEUSE, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                   REGDB_E_CLASSNOTREG},
                    ActivationCase{"InprocAskedAsHandler", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                   CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG},
                    ActivationCase{"MultipleUseLocalServerServesInproc", CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER, S_OK},
                    ActivationCase{"SeparateLocalServerNotInproc", CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTI_SEPARATE, CLSCTX_INPROC_SERVER,
                                   REGDB_E_CLASSNOTREG},
                    ActivationCase{"SeparateLocalServerAskedLocal", CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTI_SEPARATE, CLSCTX_LOCAL_SERVER, S_OK},
                    ActivationCase{"NothingRegistered", 0, 0, CLSCTX_ALL, REGDB_E_CLASSNOTREG}),
    CaseName());

struct BuiltInCase {
    const char* name;
    DWORD requestedContext;
    HRESULT expected;
};

ZIRIR_NAMED_CASE(BuiltInCase, name)

class BuiltInEnumerator : public testing::TestWithParam<BuiltInCase> {};

// The device enumerator is an in-process class of every apartment.
TEST_P(BuiltInEnumerator, IsAnInprocServerEverywhere)
{
    const BuiltInCase& c = GetParam();
    for (DWORD model : {kSta, kMta}) {
        SCOPED_TRACE(ModelName(model));
        ScopedCom apartment(model);
        EXPECT_HR(apartment.Result(), S_OK);
        IMMDeviceEnumerator* enumerator = Garbage<IMMDeviceEnumerator>();
        EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, c.requestedContext,
                                   IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
                  c.expected);
        EXPECT_EQ(enumerator != nullptr, SUCCEEDED(c.expected));
        if (enumerator != nullptr) {
            // The counts 2, 1 and 0 show that the caller received exactly one reference and that
            // nothing else holds the enumerator.
            EXPECT_EQ(enumerator->AddRef(), 2u);
            EXPECT_EQ(enumerator->Release(), 1u);
            EXPECT_EQ(enumerator->Release(), 0u);
        }
    }
}

// Only requests that include the in-process server bit find the enumerator; a local server or a
// handler alone gets the answer for an unregistered class.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuiltInEnumerator,
    testing::Values(BuiltInCase{"All", CLSCTX_ALL, S_OK},
                    BuiltInCase{"Inproc", CLSCTX_INPROC_SERVER, S_OK},
                    BuiltInCase{"LocalServer", CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
                    BuiltInCase{"Handler", CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG}),
    CaseName());

TEST(ComRuntime, UnknownClassIsNotRegistered)
{
    ScopedCom apartment(kMta);
    EXPECT_HR(apartment.Result(), S_OK);
    IUnknown* object = Garbage<IUnknown>();
    EXPECT_HR(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    // The class is unknown as well, yet the answer is E_POINTER, so the null out-pointer is
    // checked before the class is looked up.
    EXPECT_HR(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
              E_POINTER);
}

TEST(ComRuntime, RegistrationHoldsOneReferenceUntilRevoked)
{
    ScopedCom apartment(kSta);
    EXPECT_HR(apartment.Result(), S_OK);
    FakeFactory factory;
    DWORD cookie = 0;
    ASSERT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    // Zero is not a valid cookie, which lets a caller use it to mean no registration.
    EXPECT_NE(cookie, 0u);
    // One reference is the test's, the other the registration's.
    EXPECT_EQ(factory.Count(), 2u);

    // CoCreateInstance gives the class object back; CoGetClassObject hands out a reference.
    IUnknown* object = nullptr;
    ASSERT_HR(CreateFake(CLSCTX_ALL, &object), S_OK);
    EXPECT_EQ(factory.Count(), 2u);
    // Reaching two shows that the new object came with a single reference.
    EXPECT_EQ(object->AddRef(), 2u);
    object->Release();
    EXPECT_EQ(object->Release(), 0u);
    IClassFactory* classObject = nullptr;
    ASSERT_HR(CoGetClassObject(kFakeClass, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&classObject)),
              S_OK);
    // The test, the registration and the class object pointer hold one each.
    EXPECT_EQ(factory.Count(), 3u);
    classObject->Release();

    EXPECT_HR(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.Count(), 1u);
    EXPECT_HR(TryCreateFake(), REGDB_E_CLASSNOTREG);
    // A cookie is spent once revoked. The repeat must fail without another release, which would
    // take the test's own reference.
    EXPECT_HR(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(factory.Count(), 1u);
}

TEST(ComRuntime, RefusedRegistrationTakesNoReference)
{
    ScopedCom apartment(kMta);
    EXPECT_HR(apartment.Result(), S_OK);
    FakeFactory factory;
    // With nowhere to put the cookie the caller could not revoke the class, so the registration is
    // refused.
    EXPECT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    nullptr),
              E_INVALIDARG);
    DWORD cookie = 7;
    EXPECT_HR(CoRegisterClassObject(kFakeClass, nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              E_INVALIDARG);
    EXPECT_EQ(factory.Count(), 1u);
    // Neither refused call left the class registered.
    EXPECT_HR(TryCreateFake(), REGDB_E_CLASSNOTREG);
}

// The outer object, which the fake factory remembers, shows which factory served the call.
HRESULT CreateFakeWithOuter(IUnknown* outer)
{
    IUnknown* object = nullptr;
    // The outer object serves as a marker here. The fake factory remembers it and still makes a
    // plain object, so nothing is really aggregated.
    const HRESULT hr = CoCreateInstance(kFakeClass, outer, CLSCTX_ALL, IID_IUnknown,
                                        reinterpret_cast<void**>(&object));
    if (object != nullptr)
        object->Release();
    return hr;
}

// As the Windows DLL sees it under Wine: a second multiple-use registration of a class the
// apartment serves already succeeds, registers nothing and leaves the cookie alone.
TEST(ComRuntime, SecondMultipleUseRegistrationAddsNothing)
{
    ScopedCom apartment(kMta);
    EXPECT_HR(apartment.Result(), S_OK);
    FakeFactory older;
    FakeFactory newer;
    DWORD olderCookie = 0;
    // A recognisable starting value, so that a write by the second registration would show.
    DWORD newerCookie = 7;
    ASSERT_HR(CoRegisterClassObject(kFakeClass, &older, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &olderCookie),
              S_OK);
    ASSERT_HR(CoRegisterClassObject(kFakeClass, &newer, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &newerCookie),
              S_OK);
    EXPECT_EQ(newerCookie, 7u);
    EXPECT_EQ(newer.Count(), 1u); // not kept

    // Passing the newer factory as the outer object lets the next two lines tell the factories
    // apart: the older must have seen it, the newer must not have been called.
    EXPECT_HR(CreateFakeWithOuter(&newer), S_OK);
    EXPECT_EQ(older.LastOuter(), &newer);
    EXPECT_EQ(newer.LastOuter(), nullptr);
    // A single revocation removes the class, as the second registration left no entry of its own.
    EXPECT_HR(CoRevokeClassObject(olderCookie), S_OK);
    EXPECT_HR(TryCreateFake(), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(older.Count(), 1u);
}

// A single-use registration does not join another one of its class.
TEST(ComRuntime, SingleUseRegistrationStandsAlone)
{
    ScopedCom apartment(kSta);
    EXPECT_HR(apartment.Result(), S_OK);
    FakeFactory first;
    FakeFactory second;
    DWORD firstCookie = 0;
    DWORD secondCookie = 0;
    ASSERT_HR(CoRegisterClassObject(kFakeClass, &first, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE,
                                    &firstCookie),
              S_OK);
    // The same sequence with multiple use succeeds quietly; with single use the second
    // registration must fail with CO_E_OBJISREG and keep no reference.
    EXPECT_HR(CoRegisterClassObject(kFakeClass, &second, CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE,
                                    &secondCookie),
              CO_E_OBJISREG);
    EXPECT_EQ(second.Count(), 1u);
    // Single use limits nothing in process: the class serves again and again.
    EXPECT_HR(TryCreateFake(), S_OK);
    EXPECT_HR(TryCreateFake(), S_OK);
    EXPECT_HR(CoRevokeClassObject(firstCookie), S_OK);
    EXPECT_EQ(first.Count(), 1u);
}

TEST(ComRuntime, BuiltInEnumeratorRefusesAggregation)
{
    ScopedCom apartment(kMta);
    EXPECT_HR(apartment.Result(), S_OK);
    // Used here only as an outer object whose reference count can be read.
    FakeFactory outer;
    IUnknown* object = Garbage<IUnknown>();
    // Asks for IUnknown, the interface aggregation requires, so the refusal is due to the outer
    // object and not to the interface.
    EXPECT_HR(CoCreateInstance(CLSID_MMDeviceEnumerator, &outer, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(outer.Count(), 1u);
}

struct VisibilityCase {
    const char* name;
    DWORD registrar;
    DWORD other;
    // What a thread in the other model gets when it creates the fake class.
    HRESULT expectedCreate;
    // What such a thread gets when it tries to revoke the registrar's cookie.
    HRESULT expectedRevoke;
    HRESULT expectedWithoutCom; // a thread without COM is in the multithreaded apartment if any
};

ZIRIR_NAMED_CASE(VisibilityCase, name)

class Visibility : public testing::TestWithParam<VisibilityCase> {};

// A class object registered in a single-threaded apartment serves only that thread; one registered
// in the multithreaded apartment serves every thread in it, and threads without COM.
TEST_P(Visibility, OtherThreadSeesTheRegistrationOfItsApartmentOnly)
{
    const VisibilityCase& c = GetParam();
    ScopedCom apartment(c.registrar);
    EXPECT_HR(apartment.Result(), S_OK);
    FakeFactory factory;
    DWORD cookie = 0;
    ASSERT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);

    EXPECT_EQ(CreateFakeOnAnotherThread(c.other), c.expectedCreate);
    // This thread skips initialisation, so its result depends on whether a multithreaded apartment
    // exists. One made by the previous helper thread ended with that thread, leaving only the
    // registrar's.
    EXPECT_EQ(CreateFakeOnAnotherThread(c.other, false), c.expectedWithoutCom);
    HRESULT revoked = E_FAIL;
    // Revoking must also happen in the apartment that registered; elsewhere it fails and the
    // registration stays in place.
    std::thread([&] {
        CoInitializeEx(nullptr, c.other);
        revoked = CoRevokeClassObject(cookie);
        CoUninitialize();
    }).join();
    EXPECT_EQ(revoked, c.expectedRevoke);

    // After a refusal the registering thread revokes the class itself, while the factory is still
    // alive. In the MtaToMta case the helper thread has already done it.
    if (FAILED(revoked)) {
        EXPECT_HR(CoRevokeClassObject(cookie), S_OK);
    }
    EXPECT_EQ(factory.Count(), 1u);
}

// In MtaToSta a thread in its own single-threaded apartment does not find the class, yet a thread
// without COM does, because it counts as part of the multithreaded apartment.
INSTANTIATE_TEST_SUITE_P(Cases, Visibility,
                         testing::Values(VisibilityCase{"StaToSta", kSta, kSta, REGDB_E_CLASSNOTREG,
                                                        RPC_E_WRONG_THREAD, CO_E_NOTINITIALIZED},
                                         VisibilityCase{"StaToMta", kSta, kMta, REGDB_E_CLASSNOTREG,
                                                        RPC_E_WRONG_THREAD, CO_E_NOTINITIALIZED},
                                         VisibilityCase{"MtaToSta", kMta, kSta, REGDB_E_CLASSNOTREG,
                                                        RPC_E_WRONG_THREAD, S_OK},
                                         VisibilityCase{"MtaToMta", kMta, kMta, S_OK, S_OK, S_OK}),
                         CaseName());

TEST(ComRuntime, LeavingASingleThreadedApartmentRevokesItsClasses)
{
    // Declared outside the inner scope so that it outlives the apartment, which has to release it
    // on the way out.
    FakeFactory factory;
    {
        ScopedCom apartment(kSta);
        EXPECT_HR(apartment.Result(), S_OK);
        DWORD cookie = 0;
        ASSERT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        EXPECT_EQ(factory.Count(), 2u);
    }
    EXPECT_EQ(factory.Count(), 1u);
    // Entering again on the same thread starts a fresh apartment that inherits no registrations.
    ScopedCom next(kSta);
    EXPECT_HR(next.Result(), S_OK);
    EXPECT_HR(TryCreateFake(), REGDB_E_CLASSNOTREG);
}

// The multithreaded apartment outlives the thread that registered in it while other threads
// remain in it.
TEST(ComRuntime, MultithreadedApartmentEndsWithItsLastThread)
{
    FakeFactory factory;
    // This thread joins first and keeps the apartment alive when the helper thread leaves;
    // otherwise the registration would end with the helper.
    ASSERT_HR(CoInitializeEx(nullptr, kMta), S_OK);
    std::thread([&] {
        ScopedCom apartment(kMta);
        EXPECT_HR(apartment.Result(), S_OK);
        DWORD cookie = 0;
        EXPECT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
    }).join();
    // The helper is gone, but its registration still holds its reference.
    EXPECT_EQ(factory.Count(), 2u);
    EXPECT_HR(TryCreateFake(), S_OK);
    // The last thread leaves, so the apartment ends and releases the factory without an explicit
    // revocation.
    CoUninitialize();
    EXPECT_EQ(factory.Count(), 1u);
}

TEST(ComRuntime, ThreadWithoutComRegistersInTheMultithreadedApartment)
{
    ScopedCom apartment(kMta);
    EXPECT_HR(apartment.Result(), S_OK);
    FakeFactory factory;
    // The thread never initialises COM. The apartment held open by the test's thread lets it
    // register, create and revoke.
    std::thread([&] {
        DWORD cookie = 0;
        EXPECT_HR(CoRegisterClassObject(kFakeClass, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        EXPECT_HR(TryCreateFake(), S_OK);
        EXPECT_HR(CoRevokeClassObject(cookie), S_OK);
    }).join();
    EXPECT_EQ(factory.Count(), 1u);
}

TEST(TaskMemory, AllocatesWithoutComAndForZeroBytes)
{
    // A request for zero bytes still yields a real pointer, which has to be freed like any other.
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(64));
    ASSERT_NE(block, nullptr);
    // Writes all 64 bytes, so a block smaller than requested would show in a build with memory
    // checks.
    std::memset(block, 0xA5, 64);
    CoTaskMemFree(block);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
}

struct ClearCase {
    const char* name;
    // Sets up the value to be cleared; the factory is passed in for the case that stores an
    // object.
    std::function<void(PROPVARIANT&, FakeFactory&)> fill;
    HRESULT expected;
};

ZIRIR_NAMED_CASE(ClearCase, name)

LPWSTR TaskString(const wchar_t* text)
{
    // Counts the terminating null and the platform's character size: with the four-byte wchar_t of
    // Linux, "Mikrofon" takes (8 + 1) * 4 = 36 bytes.
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(copy, text, bytes);
    return copy;
}

class PropVariantClearing : public testing::TestWithParam<ClearCase> {};

// Owned memory goes back to the task allocator and an object is released; leaks of the first kind
// show in the sanitiser build. A refused value, which owns nothing here, is emptied too.
TEST_P(PropVariantClearing, FreesWhatTheValueOwnsAndEmptiesIt)
{
    const ClearCase& c = GetParam();
    // Stands in for an object held by the value, since its count can be read afterwards.
    FakeFactory object;
    PROPVARIANT value;
    PropVariantInit(&value);
    c.fill(value, object);
    // Dirties a field that carries no data, so clearing the type alone would not pass the byte
    // comparison.
    value.wReserved1 = 0x1234;

    EXPECT_EQ(PropVariantClear(&value), c.expected);
    PROPVARIANT zero;
    // Filled by memset because the comparison covers each byte of the structure, padding included.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&value, &zero, sizeof value), 0);
    EXPECT_EQ(object.Count(), 1u); // a held object was given back
}

// Static memory that did not come from the task allocator; the refused cases point at it, and
// clearing must not try to free it.
BYTE g_notOwned[4];

// The accepted rows own nothing, a task memory block or a reference; the refused ones use a type
// the runtime does not clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropVariantClearing,
    testing::Values(ClearCase{"Empty", [](PROPVARIANT&, FakeFactory&) {}, S_OK},
                    ClearCase{"UnsignedInteger",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_UI4;
                                  v.ulVal = 0xFFFFFFFF;
                              },
                              S_OK},
                    ClearCase{"WideString",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_LPWSTR;
                                  v.pwszVal = TaskString(L"Mikrofon");
                              },
                              S_OK},
                    ClearCase{"Clsid",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_CLSID;
                                  v.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
                                  *v.puuid = kFakeClass;
                              },
                              S_OK},
                    ClearCase{"Blob",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_BLOB;
                                  v.blob.cbSize = 32;
                                  v.blob.pBlobData = static_cast<BYTE*>(CoTaskMemAlloc(32));
                              },
                              S_OK},
                    ClearCase{"Object",
                              [](PROPVARIANT& v, FakeFactory& object) {
                                  v.vt = VT_UNKNOWN;
                                  // The value gets a reference of its own, raising the count to
                                  // two; clearing must bring it back to one.
                                  object.AddRef();
                                  v.punkVal = &object;
                              },
                              S_OK},
                    ClearCase{"NullObject",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_UNKNOWN;
                                  // A null object is a valid value, and there must be no attempt
                                  // to release it.
                                  v.punkVal = nullptr;
                              },
                              S_OK},
                    ClearCase{"ByReference",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  // A by-reference value only borrows what it points to, even
                                  // though the plain integer type is accepted.
                                  v.vt = VT_BYREF | VT_UI4;
                                  v.pszVal = reinterpret_cast<LPSTR>(g_notOwned);
                              },
                              STG_E_INVALIDPARAMETER},
                    ClearCase{"UnknownType",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = 99;
                                  v.pszVal = reinterpret_cast<LPSTR>(g_notOwned);
                              },
                              STG_E_INVALIDPARAMETER},
                    ClearCase{"BstrUnsupported",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_BSTR;
                                  v.pszVal = reinterpret_cast<LPSTR>(g_notOwned);
                              },
                              STG_E_INVALIDPARAMETER},
                    ClearCase{"VectorUnsupported",
                              [](PROPVARIANT& v, FakeFactory&) {
                                  v.vt = VT_VECTOR | VT_UI4;
                                  v.blob.pBlobData = g_notOwned;
                              },
                              STG_E_INVALIDPARAMETER}),
    CaseName());

TEST(PropVariantClearing, NullIsAccepted)
{
    // Null counts as nothing to clear and succeeds.
    EXPECT_HR(PropVariantClear(nullptr), S_OK);
}

} // namespace
} // namespace zirir::test
