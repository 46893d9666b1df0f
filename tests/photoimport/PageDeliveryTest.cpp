/*
 * Checks how picked files reach the page as a series of script calls: a begin with the chunk
 * count, numbered base64 chunks, and an end. Tests write files to a temporary folder, run a
 * delivery on the main loop, and let RecordingTarget note each call in a Record. The calls are
 * then parsed and reassembled as a page would do it, and the outcome is compared with the original
 * bytes. Completions arrive only while the main loop turns, which lets a test change the file or
 * drop the target in the middle of a delivery.
 */
#include "photoimport/PageDelivery.h"

#include "TestSupport.h"
#include "platform/Base64.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the page was sent, kept apart from the target so that it outlives it.
struct Record {
    std::vector<std::string> scripts;
    // Counts only scripts sent with a completion that has not been answered yet; calls without one
    // are left out.
    std::size_t inFlight = 0;
    std::size_t maxInFlight = 0;
    std::size_t answered = 0;
    // Called before the sender's own completion and after answered has gone up, so a change made
    // here is in place before the sender reacts to that answer.
    std::function<void()> onAnswer;
};

// Records every script and answers like the web view does: later, on the main queue.
class RecordingTarget : public ScriptTarget {
public:
    void evaluate(const std::string& script, Completion done) override {
        record->scripts.push_back(script);
        if (done) {
            ++record->inFlight;
            record->maxInFlight = std::max(record->maxInFlight, record->inFlight);
            // Captures the record and not the target, so an answer already queued still works
            // after the target has been destroyed.
            MainQueue::async([r = record, done = std::move(done)] {
                --r->inFlight;
                ++r->answered;
                if (r->onAnswer) {
                    r->onAnswer();
                }
                done(JsonValue());
            });
        }
    }
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

// One page call taken apart: the function and its arguments as JSON values.
struct Call {
    std::string function;
    JsonValue args;
};

// The first parenthesis ends the function name; later ones may belong to a file name. The length
// drops the "(" and the closing ");": for f("a"); the size is 7 and open is 1, so 3 characters
// remain, the quoted a. In brackets they parse as a JSON array, which also undoes the escapes.
Call parse(const std::string& script) {
    auto open = script.find('(');
    EXPECT_NE(open, std::string::npos) << script;
    EXPECT_EQ(script.substr(script.size() - 2), ");") << script;
    Call call;
    call.function = script.substr(0, open);
    call.args = JsonValue::parse("[" + script.substr(open + 1, script.size() - open - 3) + "]");
    return call;
}

// What a page reassembles from the calls: per file begin total, chunk count and decoded bytes.
struct Received {
    std::string name;
    std::string mime;
    // The chunk count announced by the begin call; chunks counts those that really came.
    std::uint64_t total = 0;
    std::size_t chunks = 0;
    // In base64 characters, not bytes.
    std::vector<std::size_t> pieceLengths;
    // The pieces joined as they came. This decodes as one text because a full piece stands for a
    // multiple of three bytes, so padding can occur only in the last one.
    std::string base64;
    bool ended = false;
};

// strict: every file must have ended before the next begins.
std::vector<Received> reassemble(const std::vector<std::string>& scripts, bool strict = true) {
    std::vector<Received> files;
    for (const auto& s : scripts) {
        Call c = parse(s);
        if (c.function == "window.__lumoLiveFile") {
            // Without strict, a new begin may follow a file that never got its end, as happens
            // when a delivery gives a file up.
            EXPECT_TRUE(!strict || files.empty() || files.back().ended)
                << "begin before the previous end";
            Received r;
            r.name = c.args[0];
            r.mime = c.args[1];
            r.total = c.args[2].get<std::uint64_t>();
            files.push_back(std::move(r));
        } else if (c.function == "window.__lumoLiveChunk") {
            EXPECT_FALSE(files.empty());
            // A chunk belongs to the file begun last. The name cannot decide it, since two files
            // in one delivery may share a name.
            auto& f = files.back();
            EXPECT_EQ(c.args[0], f.name);
            // The index must equal the number of chunks so far, so numbering starts at 0 for each
            // file and neither gaps nor repeats pass.
            EXPECT_EQ(c.args[1].get<std::size_t>(), f.chunks) << "chunks out of order";
            std::string piece = c.args[2];
            f.pieceLengths.push_back(piece.size());
            f.base64 += piece;
            ++f.chunks;
        } else if (c.function == "window.__lumoLiveFileEnd") {
            EXPECT_FALSE(files.empty());
            EXPECT_EQ(c.args[0], files.back().name);
            files.back().ended = true;
        } else {
            // Recipe calls end up here too, so a test that expects them has to take them off
            // first.
            ADD_FAILURE() << "unexpected call " << s;
        }
    }
    return files;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(gen() & 0xff);
    }
    return bytes;
}

fs::path writeFile(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
}

std::string decode(const std::string& b64) {
    auto bytes = Base64::decodeStrict(b64);
    EXPECT_TRUE(bytes) << "not strict base64";
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Runs a delivery to the end; returns the number delivered.
std::size_t deliverAll(const std::shared_ptr<RecordingTarget>& target,
                       std::vector<PickedItem> items) {
    // Stays empty until the callback comes, which tells a delivery that has not finished from one
    // that delivered 0 files.
    std::optional<std::size_t> delivered;
    PageDelivery::deliver(target, std::move(items), [&](std::size_t n) { delivered = n; });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return delivered.has_value(); }, 20s));
    return delivered.value_or(0);
}

TEST(PageDelivery, CallTextsAreExact) {
    EXPECT_EQ(PageDelivery::fileCall("IMG_1.heic", "image/heic", 3),
              "window.__lumoLiveFile(\"IMG_1.heic\", \"image\\/heic\", 3);");
    EXPECT_EQ(PageDelivery::chunkCall("IMG_1.heic", 2, "QUJD"),
              "window.__lumoLiveChunk(\"IMG_1.heic\", 2, \"QUJD\");");
    EXPECT_EQ(PageDelivery::fileEndCall("IMG_1.heic"), "window.__lumoLiveFileEnd(\"IMG_1.heic\");");
    // Names pass through the literal encoder: quotes, backslashes and solidi are escaped.
    EXPECT_EQ(PageDelivery::fileEndCall("a\"b\\c/d.png"),
              "window.__lumoLiveFileEnd(\"a\\\"b\\\\c\\/d.png\");");
}

TEST(PageDelivery, PiecesCoverTheFileExactly) {
    struct Case {
        std::size_t size;
        // An empty file still counts as one chunk, with an empty piece, so the page gets a chunk
        // call for it as well.
        std::uint64_t total;
        // For 1000003 bytes, seven full chunks take 945000 and leave 55003. Those make 18335
        // groups of up to three bytes, hence 73340 characters.
        std::size_t lastPiece; // characters in the last chunk
    };
    // 135000 bytes are exactly 180000 base64 characters.
    const Case cases[] = {
        {0, 1, 0},      {1, 1, 4},           {134999, 1, 180000}, {135000, 1, 180000},
        {135001, 2, 4}, {270000, 2, 180000}, {270001, 3, 4},      {1000003, 8, 73340},
    };
    auto dir = test::makeTempDir("delivery");
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        EXPECT_EQ(PageDelivery::chunkCount(c.size), c.total);
        std::string bytes = randomBytes(c.size, static_cast<unsigned>(c.size));
        auto file = writeFile(dir, "f" + std::to_string(c.size) + ".jpg", bytes);
        auto target = std::make_shared<RecordingTarget>();
        EXPECT_EQ(deliverAll(target, {{"pic.jpg", "image/jpeg", file}}), 1u);
        auto files = reassemble(target->record->scripts);
        ASSERT_EQ(files.size(), 1u);
        const auto& f = files[0];
        EXPECT_EQ(f.name, "pic.jpg");
        EXPECT_EQ(f.mime, "image/jpeg");
        EXPECT_EQ(f.total, c.total);
        EXPECT_EQ(f.chunks, c.total);
        EXPECT_TRUE(f.ended);
        // Writing i + 1 on the left avoids size() - 1, which would wrap around for an empty list.
        for (std::size_t i = 0; i + 1 < f.pieceLengths.size(); ++i) {
            EXPECT_EQ(f.pieceLengths[i], PageDelivery::chunkCharacters);
        }
        EXPECT_EQ(f.pieceLengths.back(), c.lastPiece);
        // Joined pieces must equal the whole file encoded in one go, so the cuts leave no trace in
        // the text.
        EXPECT_EQ(f.base64, Base64::encode(bytes));
        EXPECT_EQ(decode(f.base64), bytes);
    }
}

TEST(PageDelivery, FilesGoInListOrderAndUnreadableOnesAreLeftOut) {
    auto dir = test::makeTempDir("delivery");
    std::string a = randomBytes(300000, 1), b = randomBytes(10, 2), c = randomBytes(200000, 3);
    // The missing path and the folder sit between readable files, so neither may stop the list.
    // Two items share a name on purpose: both must arrive, each with its own bytes.
    std::vector<PickedItem> items = {
        {"same.mov", "video/quicktime", writeFile(dir, "a.mov", a)},
        {"missing.jpg", "image/jpeg", dir / "nothing-here.jpg"},
        {"a folder", "application/octet-stream", dir},
        {"same.mov", "video/quicktime", writeFile(dir, "b.mov", b)},
        {"q\"uo\\te/.png", "image/png", writeFile(dir, "c.png", c)},
    };
    auto target = std::make_shared<RecordingTarget>();
    // The items are passed as a copy, because their paths are needed again at the end.
    EXPECT_EQ(deliverAll(target, items), 3u);
    auto files = reassemble(target->record->scripts);
    // Three begins in all means the unreadable items were not even announced.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "same.mov");
    EXPECT_EQ(decode(files[0].base64), a);
    EXPECT_EQ(files[1].name, "same.mov");
    EXPECT_EQ(decode(files[1].base64), b);
    EXPECT_EQ(files[2].name, "q\"uo\\te/.png");
    EXPECT_EQ(files[2].mime, "image/png");
    EXPECT_EQ(decode(files[2].base64), c);
    for (const auto& f : files) {
        EXPECT_TRUE(f.ended);
    }
    // The files stay where they are.
    EXPECT_TRUE(fs::exists(items[0].file));
}

// A photo saved from the editor: the page hears of its recipe before any file, with the name its
// original comes under; an original that cannot be delivered is told as missing.
TEST(PageDelivery, RecipesAreToldBeforeTheFilesWithTheirOriginalsNames) {
    auto dir = test::makeTempDir("delivery");
    const std::string recipe = R"({"version":1,"edit":{"exposure":20}})";
    PickedItem kept{"a_edit.jpg", "image/jpeg", writeFile(dir, "a_edit.jpg", "saved a")};
    // The last value is the number that links an edited photo to its original, which carries the
    // same number in originalOf.
    kept.recipe = PickedItem::Recipe{recipe, "changed", 1};
    PickedItem original{"a.jpg", "image/jpeg", writeFile(dir, "a.jpg", "original a")};
    original.originalOf = 1;
    PickedItem lost{"b_edit.jpg", "image/jpeg", writeFile(dir, "b_edit.jpg", "saved b")};
    lost.recipe = PickedItem::Recipe{recipe, "unchanged", 2};
    PickedItem unreadable{"b.jpg", "image/jpeg", dir / "not here.jpg"};
    unreadable.originalOf = 2;

    auto target = std::make_shared<RecordingTarget>();
    // The first original stands before its edited photo in the list, so the link cannot depend on
    // the order. The unreadable original is not counted.
    EXPECT_EQ(deliverAll(target, {original, kept, lost, unreadable}), 3u);
    auto& scripts = target->record->scripts;
    ASSERT_GE(scripts.size(), 2u);
    struct Told {
        std::string name;
        JsonValue told;
    };
    std::vector<Told> told;
    for (std::size_t i = 0; i < 2; ++i) {
        Call c = parse(scripts[i]);
        EXPECT_EQ(c.function, "window.__lumoEditRecipe");
        // The second argument is a string that itself holds JSON, so it is parsed once more.
        // Comparing parsed values leaves spacing and key order free.
        told.push_back({c.args[0], JsonValue::parse(c.args[1].get<std::string>())});
    }
    EXPECT_EQ(told[0].name, "a_edit.jpg");
    EXPECT_EQ(told[0].told, JsonValue::parse(R"({"recipe": {"version":1,"edit":{"exposure":20}},
                                                "original": "changed", "originalName": "a.jpg"})"));
    EXPECT_EQ(told[1].name, "b_edit.jpg");
    // The item said "unchanged", but its original cannot be delivered, so the page is told
    // "missing" and gets no name for it.
    EXPECT_EQ(told[1].told["original"], "missing");
    EXPECT_TRUE(told[1].told["originalName"].is_null());
    // Skips the two recipe calls, which reassemble would report as unexpected.
    auto files = reassemble({scripts.begin() + 2, scripts.end()});
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "a.jpg");
    EXPECT_EQ(files[1].name, "a_edit.jpg");
}

TEST(PageDelivery, FewChunksAreOutstandingAtOnce) {
    auto dir = test::makeTempDir("delivery");
    // Thirty full chunks and seven bytes more give the 31 chunks expected below.
    std::string big = randomBytes(PageDelivery::chunkBytes * 30 + 7, 9);
    auto target = std::make_shared<RecordingTarget>();
    EXPECT_EQ(deliverAll(target, {{"big.mp4", "video/mp4", writeFile(dir, "big.mp4", big)}}), 1u);
    EXPECT_LE(target->record->maxInFlight, PageDelivery::chunksInFlight);
    // At least two at once shows that the sender does not wait for each answer before it sends the
    // next chunk.
    EXPECT_GE(target->record->maxInFlight, 2u);
    auto files = reassemble(target->record->scripts);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].chunks, 31u);
    EXPECT_EQ(decode(files[0].base64), big);
}

TEST(PageDelivery, AFileThatShrinksUnderwayGetsNoEndCall) {
    auto dir = test::makeTempDir("delivery");
    auto shrinking = writeFile(dir, "s.mov", randomBytes(PageDelivery::chunkBytes * 12, 5));
    std::string after = randomBytes(1000, 6);
    auto next = writeFile(dir, "n.jpg", after);
    auto target = std::make_shared<RecordingTarget>();
    bool cut = false;
    target->record->onAnswer = [&] {
        if (!cut) {
            cut = true;
            // Cuts on a chunk boundary at the first answer: six whole pieces can still be read and
            // the seventh finds nothing. The count of six below holds only if no more than six
            // pieces were read before that answer, which matters when chunksInFlight changes.
            fs::resize_file(shrinking, PageDelivery::chunkBytes * 6);
        }
    };
    // Only the second file counts as delivered; the short one was begun but not completed.
    EXPECT_EQ(deliverAll(target,
                         {{"s.mov", "video/quicktime", shrinking}, {"n.jpg", "image/jpeg", next}}),
              1u);
    auto files = reassemble(target->record->scripts, false);
    ASSERT_EQ(files.size(), 2u);
    // The page never takes the short file for a whole one; the next file still arrives.
    EXPECT_EQ(files[0].total, 12u);
    EXPECT_EQ(files[0].chunks, 6u);
    EXPECT_FALSE(files[0].ended);
    EXPECT_TRUE(files[1].ended);
    EXPECT_EQ(decode(files[1].base64), after);
}

TEST(PageDelivery, StopsWhenTheWebViewGoes) {
    auto dir = test::makeTempDir("delivery");
    auto file = writeFile(dir, "big.mov", randomBytes(PageDelivery::chunkBytes * 20, 4));
    auto target = std::make_shared<RecordingTarget>();
    // Keeps the record readable after the target, which owns the other reference, is gone.
    auto record = target->record;
    std::optional<std::size_t> delivered;
    std::size_t callsWhenGone = 0;
    record->onAnswer = [&] {
        // At the third answer the test drops its reference to the target and notes how many
        // scripts had been sent by then. The count must not grow afterwards.
        if (target && record->answered == 3) {
            callsWhenGone = record->scripts.size();
            target.reset();
        }
    };
    PageDelivery::deliver(target, {{"big.mov", "video/quicktime", file}},
                          [&](std::size_t n) { delivered = n; });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delivered.has_value(); }, 20s));
    EXPECT_EQ(*delivered, 0u);
    EXPECT_FALSE(target);
    // More scripts than the three answered ones had gone out, so the target vanished while calls
    // were still outstanding.
    EXPECT_GT(callsWhenGone, 3u);
    EXPECT_EQ(record->scripts.size(), callsWhenGone);
    auto files = reassemble(record->scripts);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].ended);
    // Nothing when the web view is gone from the start.
    std::optional<std::size_t> none;
    PageDelivery::deliver(std::weak_ptr<ScriptTarget>(), {{"x", "y", file}},
                          [&](std::size_t n) { none = n; });
    // Read without turning the main loop: with no target the callback has to come before deliver
    // returns. The file itself is readable, so only the missing target decides the result.
    EXPECT_EQ(none, std::optional<std::size_t>(0));
}

} // namespace
} // namespace lumo
