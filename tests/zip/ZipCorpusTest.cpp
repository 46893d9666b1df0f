// Replays the fuzz corpus through the reader (built with AddressSanitizer where the compiler has
// it).
#include "ZipInvariants.h"

#include "platform/Files.h"
#include "support/TestSupport.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(ZipCorpus, EveryInputKeepsTheInvariants) {
    auto dir = lumo::test::sourceDir() / "tests/zip/corpus";
    size_t inputs = 0;
    size_t withEntries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto bytes = lumo::Files::read(entry.path());
        ASSERT_TRUE(bytes) << entry.path();
        // A heap copy of exactly the input's size, so that any read past it is caught.
        std::vector<std::uint8_t> input(bytes->begin(), bytes->end());
        auto items = lumo::MiniZip::read(std::span<const std::uint8_t>(input));
        EXPECT_EQ(lumo::test::zipInvariantFailure(input.data(), input.size(), items), "")
            << entry.path();
        for (const auto& item : items) {
            // GLib's validator is independent of ours; it refuses NUL, which UTF-8 allows.
            if (item.name.find('\0') == std::string::npos) {
                EXPECT_TRUE(g_utf8_validate(item.name.data(), item.name.size(), nullptr))
                    << entry.path();
            }
        }
        ++inputs;
        withEntries += items.empty() ? 0 : 1;
    }
    EXPECT_GT(inputs, 20u);
    EXPECT_GT(withEntries, 5u);
}

} // namespace
