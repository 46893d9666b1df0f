// The shell's texts: every text marked for translation is in the English catalog and translated
// there, and tr() gives the source text without a catalog.
#include "platform/Text.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace lumo {
namespace {
namespace fs = std::filesystem;

std::string describe(const test::CommandResult& r) {
    return "exit " + std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

// Every source file that marks texts, as po/update.sh finds them.
std::vector<std::string> markingSources() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(test::sourceDir() / "src")) {
        auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("tr(\"") != std::string::npos ||
            text.find("trNoop(\"") != std::string::npos) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Text, EveryMarkedTextHasAnEnglishTranslation) {
    auto sources = markingSources();
    ASSERT_GT(sources.size(), 5u);
    fs::path pot = test::makeTempDir("pot") / "lumo.pot";
    std::vector<std::string> extract = {"xgettext",     "--from-code=UTF-8", "--language=C++",
                                        "--keyword=tr", "--keyword=trNoop",  "-o",
                                        pot.string()};
    extract.insert(extract.end(), sources.begin(), sources.end());
    auto extracted = test::runCommand(extract);
    ASSERT_EQ(extracted.exitCode, 0) << describe(extracted);

    fs::path po = test::sourceDir() / "po" / "en.po";
    // Every text of the sources is in the catalog...
    auto compared = test::runCommand({"msgcmp", "--use-untranslated", po.string(), pot.string()});
    EXPECT_EQ(compared.exitCode, 0) << describe(compared);
    // ...and translated, with nothing fuzzy left over.
    auto stats =
        test::runCommand({"msgfmt", "--check", "--statistics", "-o", "/dev/null", po.string()});
    EXPECT_EQ(stats.exitCode, 0) << describe(stats);
    EXPECT_EQ(stats.err.find("untranslated"), std::string::npos) << stats.err;
    EXPECT_EQ(stats.err.find("fuzzy"), std::string::npos) << stats.err;
}

TEST(Text, WithoutACatalogTheSourceTextStays) {
    // This test binary has no catalog beside it: under any locale the Chinese text comes back.
    Text::setUp();
    EXPECT_STREQ(tr("好"), "好");
    EXPECT_EQ(tr("封面已单独存成照片。原因：%@", "磁盘已满"), "封面已单独存成照片。原因：磁盘已满");
    EXPECT_EQ(tr("没有占位的文字", "x"), "没有占位的文字");
}

TEST(Text, LanguageTagOfACatalogHeader) {
    struct Case {
        std::string header, tag;
    };
    for (const auto& c : std::vector<Case>{
             {"Project-Id-Version: lumo\nLanguage-Team: English\nLanguage: en\nMIME-Version: 1.0\n",
              "en"},
             {"Language: pt_BR\n", "pt-BR"},
             {"Language: sr@latin\n", "sr"},
             {"Language: en_GB.UTF-8", "en-GB"},
             {"Language-Team: English\n", ""},
             {"", ""},
         }) {
        EXPECT_EQ(Text::languageOfHeader(c.header), c.tag) << c.header;
    }
    // Without a catalog in use (this test binds none) the source texts are Chinese.
    EXPECT_EQ(Text::language(), "zh-CN");
}

} // namespace
} // namespace lumo
