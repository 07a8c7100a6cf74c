// A test effect of the library's effect class that allocates nothing per block: it writes a known
// function of its input, and can misbehave on request (special values, failing lock and unlock,
// references kept on the stores, a thread of its own calling a store during blocks).
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform.h"
#include "effect/ApoInterfaces.h"

namespace zirir::test {

enum class TestOutput {
    // Channel 0: microphone 0 + microphone 1 of the frame (float sum, may pass ±1); channel 1:
    // microphone 2.
    SumOfFirstTwo,
    // Channel 0: a cycle of NaNs, infinities, huge values and denormals; channel 1: the same,
    // shifted.
    SpecialValues,
    // The first 1600 input floats as they are: one copy of 6400 bytes.
    Copy,
};

struct TestEffectOptions {
    TestOutput output = TestOutput::SumOfFirstTwo;
    HRESULT lockResult = S_OK;
    HRESULT unlockResult = S_OK;
    // Initialize takes a reference on each store of its record and gives it back only when the
    // effect object is destroyed.
    bool keepStores = false;
    // From the lock to the unlock (or destruction), a thread of the effect calls the system-effects
    // store over and over: GetValue, QueryInterface, AddRef, Release.
    bool storeThread = false;
    // When set, every block's output is these 1600 floats, whatever the mode; and the input the
    // effect was given is copied to inputSeen (3200 floats) when that is set.
    const float* outputSource = nullptr;
    float* inputSeen = nullptr;
};

// Channel 0 of frame `frame` in SpecialValues mode: a cycle of NaNs, infinities, huge values,
// denormals, ±1 and the floats just beyond, and values where the 16-bit output rounds.
float SpecialValue(uint32_t frame);

// Live effect objects of this process, and the store calls the effect's threads made.
long LiveTestEffects();
long StoreThreadCalls();

// Registers the class in the calling thread's apartment (COM initialised there) until destroyed.
class TestEffectClass {
public:
    explicit TestEffectClass(const TestEffectOptions& options = {});
    ~TestEffectClass();
    TestEffectClass(const TestEffectClass&) = delete;
    TestEffectClass& operator=(const TestEffectClass&) = delete;
    HRESULT RegisterResult() const { return m_registerResult; }

private:
    class Factory;
    Factory* m_factory;
    HRESULT m_registerResult = E_FAIL;
    DWORD m_cookie = 0;
};

} // namespace zirir::test
