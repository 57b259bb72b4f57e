// The desktop test program. Run with a child mode's argument it is instead
// the child process a test starts, in the test's own desktop session.
#include "harness.h"

#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == tovek::desktop::leave_offline_mode)
        return tovek::desktop::leave_a_company_offline();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
