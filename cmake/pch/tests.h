// What the test programs add to the common headers (see common.h).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
