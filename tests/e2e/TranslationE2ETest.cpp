// The shell's own texts follow the locale: Chinese (the source texts) under C and Chinese
// locales, English under English ones; what the page posts is shown as it came.
#include "ShellProcess.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::e2e;
namespace fs = std::filesystem;

namespace {

// One language setting and the three texts the shell must show under it.
struct LocaleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* failTitle;
    const char* unknownError;
    const char* ok;
};

class TranslationE2E : public ::testing::TestWithParam<LocaleCase> {};

// Posts the same failure twice: without a message, where the shell supplies its own text, and with
// one, which must come through unchanged. The page has no script, so it raises no alerts itself.
TEST_P(TranslationE2E, AlertsOfTheShellUseTheLocale) {
    const auto& c = GetParam();
    auto page = pageFolder("<!DOCTYPE html><title>t</title>");
    ShellProcess shell;
    ShellOptions options;
    options.resources = page;
    // Nothing from the test's own environment decides the language.
    options.env = {{"LANG", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""}};
    // The "Unset" case adds nothing here and runs with the four blank values.
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();

    ASSERT_TRUE(shell.post({{"op", "liveFail"}}));
    auto alert = shell.waitForEvent("alert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->data["title"], c.failTitle);
    EXPECT_EQ(alert->data["message"], c.unknownError);
    // Stops the test here on a wrong count, since the next line reads the first action.
    ASSERT_EQ(alert->data["actions"].size(), 1u);
    EXPECT_EQ(alert->data["actions"][0]["title"], c.ok);
    ASSERT_TRUE(shell.answerAlert(c.ok));

    // The page's own text is never translated.
    ASSERT_TRUE(shell.post({{"op", "liveFail"}, {"msg", "好"}}));
    // The first alert was already taken, so this returns the second.
    alert = shell.waitForEvent("alert");
    ASSERT_TRUE(alert);
    // This text is also the source of the button label, which English shows as "OK", so a message
    // translated by mistake would differ in that case.
    EXPECT_EQ(alert->data["message"], "好");
    ASSERT_TRUE(shell.answerAlert(c.ok));
}

// The Chinese and English cases share LC_ALL and differ only in LANGUAGE. The names become part of
// the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Locales, TranslationE2E,
    ::testing::Values(LocaleCase{"C", {{"LC_ALL", "C"}}, "实况导出失败", "未知错误", "好"},
                      LocaleCase{"Unset", {}, "实况导出失败", "未知错误", "好"},
                      LocaleCase{"Chinese",
                                 {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}},
                                 "实况导出失败",
                                 "未知错误",
                                 "好"},
                      LocaleCase{"English",
                                 {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "en_GB:en"}},
                                 "Live Photo export failed",
                                 "Unknown error",
                                 "OK"}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.name); });

} // namespace
