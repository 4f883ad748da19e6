/*
 * Checks the locator-timeout text built from a name and a millisecond count.
 */
#include <gtest/gtest.h>
#include "settings/settings.h"
TEST(Smoke, Timeout) { EXPECT_EQ(tarnwick::settings::timeout_error("x", 5).text(), "timeout waiting for locator: x timed out after 5 ms"); }
