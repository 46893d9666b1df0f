// The cloud relay through the real shell: the page posts "cloud" messages to a WebDAV server on
// loopback and gets its answers through window.__lumoCloudResult.
#include "DavServer.h"
#include "ShellProcess.h"

#include "platform/Base64.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace lumo;
using namespace lumo::e2e;

namespace {

const char* page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>cloud</title>
<script>
window.__cloud = [];
window.__lumoCloudResult = function () { window.__cloud.push(Array.prototype.slice.call(arguments)); };
</script></head><body></body></html>)";

// Waits in the page until n results are in, then returns them all.
std::string waitForResults(int n) {
    return "for (let i = 0; i < 300 && window.__cloud.length < " + std::to_string(n) +
           "; ++i) await new Promise(r => setTimeout(r, 50)); return window.__cloud";
}

TEST(CloudE2E, PageStoresAndReadsBackAFileOverWebDav) {
    auto dav = test::DavServer::start("page-user", "page pass");
    ASSERT_TRUE(dav);
    auto dir = pageFolder(page, "");

    ShellProcess shell;
    ShellOptions options;
    options.resources = dir;
    ASSERT_TRUE(shell.start(options)) << shell.stderrText();

    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    const std::string auth = Base64::encode(std::string("page-user:page pass"));
    const std::string url = dav->url("/sync/all.bin");
    ASSERT_TRUE(shell.post({{"op", "cloud"},
                            {"id", "put \"1\" \\"},
                            {"method", "put"},
                            {"url", url},
                            {"authorization", auth},
                            {"body", Base64::encode(bytes)}}));
    auto put = shell.callAsync(waitForResults(1));
    ASSERT_TRUE(put.ok()) << *put.error;
    EXPECT_EQ(*put.value, JsonValue::parse(R"([["put \"1\" \\", true, 201, ""]])"));

    ASSERT_TRUE(shell.post({{"op", "cloud"},
                            {"id", "get"},
                            {"method", "GET"},
                            {"url", url},
                            {"authorization", auth}}));
    // The page decodes the body itself: every byte value, in order.
    auto got =
        shell.callAsync(waitForResults(2) +
                        ".length && (function () {"
                        "  const r = window.__cloud[1], b = atob(r[3]);"
                        "  let same = b.length === 256;"
                        "  for (let i = 0; i < b.length; ++i) same = same && b.charCodeAt(i) === i;"
                        "  return [r[0], r[1], r[2], same]; })()");
    ASSERT_TRUE(got.ok()) << *got.error;
    EXPECT_EQ(*got.value, JsonValue::parse(R"(["get", true, 200, true])"));

    // A malformed message gets no answer; the next request's answer is the next result.
    ASSERT_TRUE(shell.post({{"op", "cloud"}, {"id", "no-url"}, {"method", "GET"}}));
    ASSERT_TRUE(shell.post({{"op", "cloud"}, {"id", "anon"}, {"method", "GET"}, {"url", url}}));
    auto anon = shell.callAsync(waitForResults(3) + ".slice(2).map(r => [r[0], r[1], r[2]])");
    ASSERT_TRUE(anon.ok()) << *anon.error;
    EXPECT_EQ(*anon.value, JsonValue::parse(R"([["anon", true, 401]])"));
}

} // namespace
