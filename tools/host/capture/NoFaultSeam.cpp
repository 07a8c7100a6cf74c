// A build without the test seam: nothing reads ZIRIR_HOST_TEST_SEAM and no fault is made.
#include "capture/FaultSeam.h"

namespace zirir::host {

bool FaultSeam::FromEnvironment(FaultSeam& seam, std::string&)
{
    seam = FaultSeam();
    return true;
}

std::unique_ptr<CaptureDevice> WithFaults(std::unique_ptr<CaptureDevice> device, const FaultSeam&)
{
    return device;
}

} // namespace zirir::host
