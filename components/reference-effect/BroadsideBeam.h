// The reference effect's signal path: a high-pass per microphone, then a broadside beam.
#pragma once

#include <cstdint>

// Four microphones in, two channels out, interleaved floats on both sides. The input arrives with
// its sign inverted (the pre-processing library multiplies by a negative scale), so the output
// inverts it back: a recording keeps its polarity from the microphones to the host.
class CBroadsideBeam {
public:
    static constexpr uint32_t kMicrophones = 4;
    static constexpr uint32_t kOutputChannels = 2;

    CBroadsideBeam(double sampleRate, double cutoffHz);

    // Forgets the filter history, as if every microphone had been silent for a long time.
    void Reset();

    // Output channel 0: the average of the four high-passed microphones; channel 1: microphone 0
    // high-passed. Allocates nothing and takes no lock.
    void Process(const float* input, float* output, uint32_t frames);

    // Microphones 0 and 1 copied to the two outputs as they are: no filter, no beam, no sign
    // change.
    static void PassThrough(const float* input, float* output, uint32_t frames);

private:
    // Second-order Butterworth high-pass, transposed direct form II; double precision because the
    // poles sit close to the unit circle at this cutoff.
    struct Section {
        double s1 = 0.0;
        double s2 = 0.0;
    };

    double m_b0;
    double m_b1;
    double m_b2;
    double m_a1;
    double m_a2;
    Section m_state[kMicrophones];
};
