#include <gtest/gtest.h>
#include "core/records.h"

TEST(Build, Links) { EXPECT_EQ(kRecordFail, 6); }
