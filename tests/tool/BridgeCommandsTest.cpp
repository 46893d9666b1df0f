/*
 * Checks the text js-literal prints, byte for byte: quotes, backslashes and newlines are escaped,
 * "</" becomes "<\/", Chinese text passes through as it is, and a missing argument exits 2.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

using lumo::test::runCommand;

TEST(LumoTool, JsLiteralPrintsTheLiteralAndANewline) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "\"\"\n"},
        {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\"\n"},
        {"</x>", "\"<\\/x>\"\n"},
        {"中文", "\"中文\"\n"},
    };
    for (auto& c : cases) {
        auto r = runCommand({LUMO_TOOL, "js-literal", c.in});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.in;
    }
    EXPECT_EQ(runCommand({LUMO_TOOL, "js-literal"}).exitCode, 2);
}
