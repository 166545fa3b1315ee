#ifndef TEST_SETTINGS_H
#define TEST_SETTINGS_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "pub_settings.h"

// The defaults with the given values in place; a value the table refuses fails the test.
inline settings_t settings_with(std::initializer_list<std::pair<setting_id, const char*>> values)
{
    settings_t settings;
    for (const auto& value : values) {
        std::string error;
        EXPECT_TRUE(settings.set(value.first, value.second, error)) << error;
    }
    return settings;
}

#endif
