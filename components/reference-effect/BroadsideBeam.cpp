// The high-pass coefficients, the per-block filter and beam loop, and the pass-through.
#include "BroadsideBeam.h"

#include <cmath>

namespace {

// Filter history below this is flushed to zero after each block, so a decaying tail never turns
// into denormal numbers, which cost hundreds of cycles each on x86.
constexpr double kDenormalFloor = 1e-30;

double Flush(double value)
{
    return std::fabs(value) < kDenormalFloor ? 0.0 : value;
}

} // namespace

CBroadsideBeam::CBroadsideBeam(double sampleRate, double cutoffHz)
{
    // Bilinear transform with the cutoff pre-warped, Q = 1/sqrt(2): -3 dB exactly at the cutoff.
    const double pi = std::acos(-1.0);
    const double w0 = 2.0 * pi * cutoffHz / sampleRate;
    const double cosW0 = std::cos(w0);
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    m_b0 = (1.0 + cosW0) / 2.0 / a0;
    m_b1 = -(1.0 + cosW0) / a0;
    m_b2 = m_b0;
    m_a1 = -2.0 * cosW0 / a0;
    m_a2 = (1.0 - alpha) / a0;
}

void CBroadsideBeam::Reset()
{
    for (Section& section : m_state)
        section = Section{};
}

void CBroadsideBeam::Process(const float* input, float* output, uint32_t frames)
{
    for (uint32_t frame = 0; frame < frames; ++frame) {
        const float* mics = input + frame * kMicrophones;
        double filtered[kMicrophones];
        for (uint32_t mic = 0; mic < kMicrophones; ++mic) {
            Section& state = m_state[mic];
            const double x = mics[mic];
            const double y = m_b0 * x + state.s1;
            state.s1 = m_b1 * x - m_a1 * y + state.s2;
            state.s2 = m_b2 * x - m_a2 * y;
            filtered[mic] = y;
        }
        const double beam = (filtered[0] + filtered[1] + filtered[2] + filtered[3]) / kMicrophones;
        output[frame * kOutputChannels] = static_cast<float>(-beam);
        output[frame * kOutputChannels + 1] = static_cast<float>(-filtered[0]);
    }
    for (Section& section : m_state) {
        section.s1 = Flush(section.s1);
        section.s2 = Flush(section.s2);
    }
}

void CBroadsideBeam::PassThrough(const float* input, float* output, uint32_t frames)
{
    for (uint32_t frame = 0; frame < frames; ++frame) {
        output[frame * kOutputChannels] = input[frame * kMicrophones];
        output[frame * kOutputChannels + 1] = input[frame * kMicrophones + 1];
    }
}
