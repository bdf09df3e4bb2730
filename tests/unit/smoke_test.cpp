#include <gtest/gtest.h>
#include "platform/records.h"

TEST(Build, Links) { EXPECT_EQ(kRecordFail, 6); }
