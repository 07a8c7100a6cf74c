// A deadline for a call that must not block: a regression then fails the run instead of hanging it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace zirir::test {

// Runs `action` on a thread of its own. If it has not returned within `seconds`, the blocked
// thread cannot be taken back, so the whole test program fails at once, naming `what`.
template <typename Action> void WithinSeconds(int seconds, const char* what, Action&& action)
{
    auto done = std::async(std::launch::async, std::forward<Action>(action));
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
        done.get();
        return;
    }
    std::fprintf(stderr, "FAILED: %s did not return within %d s\n", what, seconds);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace zirir::test
