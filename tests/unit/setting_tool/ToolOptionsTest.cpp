#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setting_tool/core/ToolOptions.h"

namespace {

struct OptionsCase {
    std::vector<std::string> arguments;
    ToolOptions expected;
};

TEST(ToolOptions, PagesAndPictureDirectoryAreTakenAndBadInputIgnored) {
    const OptionsCase cases[] = {
        {{}, {0, ""}},
        {{"--page", "2"}, {2, ""}},
        {{"--page", "0"}, {0, ""}},
        {{"--screenshots", "C:\\docs\\shots"}, {0, "C:\\docs\\shots"}},
        {{"--page", "1", "--screenshots", "out"}, {1, "out"}},
        // A page that does not exist, or no number: the first page.
        {{"--page", "3"}, {0, ""}},
        {{"--page", "-1"}, {0, ""}},
        {{"--page", "12"}, {0, ""}},
        {{"--page", ""}, {0, ""}},
        {{"--page"}, {0, ""}},
        // A missing value does not take the next option as one.
        {{"--screenshots"}, {0, ""}},
        {{"--screenshots", ""}, {0, ""}},
        // Unknown options leave the rest intact.
        {{"/embedding", "--page", "2", "extra"}, {2, ""}},
    };
    for (const OptionsCase& c : cases) {
        std::string joined;
        for (const std::string& argument : c.arguments) {
            joined += "[" + argument + "]";
        }
        EXPECT_EQ(ParseToolOptions(c.arguments), c.expected) << joined;
    }
}

}  // namespace
