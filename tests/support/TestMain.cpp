// The test executables' main: a scenario child when asked, GoogleTest otherwise.
#include <gtest/gtest.h>

#include "Scenario.h"

int main(int argc, char** argv)
{
    if (zirir::test::RunScenarioFromCommandLine(argc, argv))
        return 0;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
