// The person mask in the editor: the background changes, the person does not, at any turn; a
// photo without a person tells the user so.
#include "EditorSession.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace lumo::e2e {
namespace {

namespace fs = std::filesystem;

// Both sample pictures come from the scikit-image package and are read from this fixed path, so
// the tests need it installed there. The face and flag rectangles further down are measured on
// this picture.
const fs::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const fs::path rocket = "/usr/lib/python3/dist-packages/skimage/data/rocket.jpg";

// The picture turned a quarter clockwise, turns times.
DecodedImage turned(DecodedImage in, int turns) {
    // Zero turns skip the loop and give the picture back as it came.
    for (int t = 0; t < turns; ++t) {
        // Copying first gives the result a pixel buffer of the right length and the same channel
        // count; only the sides are swapped, and every pixel is then overwritten.
        DecodedImage out = in;
        out.width = in.height;
        out.height = in.width;
        for (int y = 0; y < in.height; ++y) {
            for (int x = 0; x < in.width; ++x) {
                // The top row becomes the right-hand column. In a picture 3 wide and 2 high, pixel
                // (0, 0) goes to (1, 0) and pixel (2, 1) goes to (0, 2).
                int ox = in.height - 1 - y;
                int oy = x;
                for (int c = 0; c < in.channels; ++c) {
                    out.pixels[(size_t(oy) * out.width + ox) * in.channels + c] =
                        in.pixels[(size_t(y) * in.width + x) * in.channels + c];
                }
            }
        }
        in = std::move(out);
    }
    return in;
}

// Edges as fractions of the picture's width and height, measured from the top left, with x0 < x1
// and y0 < y1. Being fractions, they hold at any picture size.
struct Rect {
    double x0, y0, x1, y1;
};

// A rectangle of the unturned picture, where it lies after the turns.
Rect turnedRect(Rect r, int turns) {
    // Follows the same clockwise turn as turned(): a point (x, y) moves to (1 - y, x). The old
    // bottom edge becomes the new left edge, which keeps x0 below x1. The flag {0, 0, 0.12, 0.20}
    // becomes {0.80, 0, 1, 0.12} after one turn and {0, 0.88, 0.20, 1} after three.
    for (int t = 0; t < turns; ++t) {
        r = {1 - r.y1, r.x0, 1 - r.y0, r.x1};
    }
    return r;
}

// Copies the rectangle into a picture of its own, because meanChroma is given a whole image.
double chromaIn(const DecodedImage& image, Rect r) {
    DecodedImage part;
    part.channels = image.channels;
    // Fractions are cut down to whole pixels, and the right and bottom edges are left out: 0 to
    // 0.12 of a picture 100 wide takes columns 0 to 11.
    int x0 = int(r.x0 * image.width), x1 = int(r.x1 * image.width);
    int y0 = int(r.y0 * image.height), y1 = int(r.y1 * image.height);
    part.width = x1 - x0;
    part.height = y1 - y0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            for (int c = 0; c < image.channels; ++c) {
                part.pixels.push_back(
                    image.pixels[(size_t(y) * image.width + x) * image.channels + c]);
            }
        }
    }
    return meanChroma(part);
}

TEST(PersonEditorE2E, BackgroundChangesAndThePersonStaysAtAnyTurn) {
    const Rect face{0.40, 0.12, 0.56, 0.30};
    const Rect flag{0.00, 0.00, 0.12, 0.20};
    struct Case {
        std::string background;
        int turns;
    };
    // Each case gets its own session, so no turn or background carries over to the next.
    for (const auto& c : {Case{"blur", 0}, Case{"grey", 1}, Case{"blur", 3}}) {
        SCOPED_TRACE(c.background + " turned " + std::to_string(c.turns));
        EditorSession s;
        ASSERT_TRUE(s.start()) << s.shell.stderrText();
        auto id = s.addPhoto(astronaut);
        ASSERT_TRUE(s.openThroughPicker({id}));
        // The picture is turned before the person is looked for, so the mask has to be found on a
        // picture lying on its side.
        for (int t = 0; t < c.turns; ++t) {
            ASSERT_TRUE(s.click("#rotate"));
        }
        ASSERT_TRUE(s.click("[data-tool=person]"));
        ASSERT_TRUE(s.click("[data-background=" + c.background + "]"));
        // The button is marked as on some time after the click, so the test waits for it before
        // saving. If it never is, the status text is printed as the reason.
        ASSERT_TRUE(s.waitUntil("document.querySelector('[data-background=" + c.background +
                                "]').classList.contains('on')"))
            << s.value("document.querySelector('#person-status').textContent").dump();
        auto saved = s.save("image/png");
        ASSERT_TRUE(saved);
        auto out = decodeFile(*saved);
        auto original = turned(decodeFile(astronaut), c.turns);
        // The comparisons below match the two pictures by position, so a difference in size ends
        // the test here.
        ASSERT_EQ(out.width, original.width);
        ASSERT_EQ(out.height, original.height);
        Rect f = turnedRect(face, c.turns);
        Rect b = turnedRect(flag, c.turns);
        EXPECT_LT(meanDifference(out, original, f.x0, f.y0, f.x1, f.y1), 2.0) << "face";
        // Blurring can leave the average colour as it was, so it is measured by how far the pixels
        // moved. Grey is measured by the loss of colour instead.
        if (c.background == "blur") {
            EXPECT_GT(meanDifference(out, original, b.x0, b.y0, b.x1, b.y1), 12.0) << "flag";
        } else {
            // Shows that the flag had colour to lose; otherwise the low reading in the saved
            // picture would prove nothing.
            EXPECT_GT(chromaIn(original, b), 20) << "flag";
            EXPECT_LT(chromaIn(out, b), 8) << "flag";
            EXPECT_GT(chromaIn(out, f), 0.8 * chromaIn(original, f)) << "face";
        }
    }
}

TEST(PersonEditorE2E, APhotoWithoutAPersonSaysSo) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    auto id = s.addPhoto(rocket);
    ASSERT_TRUE(s.openThroughPicker({id}));
    ASSERT_TRUE(s.click("[data-tool=person]"));
    ASSERT_TRUE(s.click("[data-background=blur]"));
    const std::string expected = "没能识别出人物，请换一张有人物的照片再试。";
    // Dumping the text as JSON turns it into a quoted string literal that can stand inside the
    // script.
    ASSERT_TRUE(s.waitUntil("document.querySelector('#person-status').textContent == " +
                            JsonValue(expected).dump()))
        << s.value("document.querySelector('#person-status').textContent").dump();
    EXPECT_EQ(s.value("document.querySelector('#toast').textContent"), expected);
    // The background that could not be applied must not look chosen.
    EXPECT_EQ(s.value("document.querySelector('[data-background=blur]').classList.contains('on')"),
              false);
}

// A page that asks for the answer in its message's promise gets it there and no callback; one
// that does not (a published page) gets the callback, its promise settling with nothing.
TEST(PersonEditorE2E, RequestsAreAnsweredThroughTheirPromiseWhenAskedElseThroughTheCallback) {
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    // The three callbacks are replaced by recorders before any request is sent. The requests then
    // go one after another, each awaited. The last one's promise may settle before its callback
    // arrives, so the script polls for up to 100 × 20 ms, about two seconds, until something is
    // heard.
    auto asked = s.shell.callAsync(R"(
  const heard = [];
  for (const name of ["__lumoMaskResult", "__lumoCloudResult", "__lumoCloudKeyring"]) {
    window[name] = (...args) => heard.push([name, ...args]);
  }
  const post = (m) => window.webkit.messageHandlers.lumo.postMessage(m);
  const replies = {
    mask: await post({op: "segmentPerson", id: "m", answer: "reply"}),
    keyring: await post({op: "cloudKeyring", id: "k", action: "status", url: "ftp://x/", user: "u",
                         answer: "reply"}),
    cloud: await post({op: "cloud", id: "c", method: "GET", url: "http://127.0.0.1:9/",
                       answer: "reply"}),
    maskWithoutAsking: await post({op: "segmentPerson", id: "m2"}),
  };
  for (let i = 0; i < 100 && heard.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
  return {replies, heard};)");
    ASSERT_TRUE(asked.ok()) << *asked.error;
    ASSERT_TRUE(asked.value) << s.shell.stderrText();
    const JsonValue& r = (*asked.value)["replies"];
    EXPECT_EQ(r["mask"], JsonValue::parse(R"({"ok":false})"));
    EXPECT_EQ(r["keyring"], JsonValue::parse(R"({"state":"failed"})"));
    EXPECT_EQ(r["cloud"]["ok"], false);
    EXPECT_EQ(r["cloud"]["status"], 0);
    EXPECT_FALSE(r.contains("maskWithoutAsking")); // undefined has no JSON form
    // Exactly one entry, from the request that did not ask for a reply; a callback heard for any
    // of the other three would make the list differ.
    EXPECT_EQ((*asked.value)["heard"], JsonValue::parse(R"([["__lumoMaskResult","m2",0,"",0,0]])"));
}

// The brush fixes the mask: erased over the face, the face turns grey with the background; added
// over the flag, the flag keeps its colour. Each stroke is one undo step.
TEST(PersonEditorE2E, TheBrushPaintsThePersonInAndOut) {
    const Rect face{0.40, 0.12, 0.56, 0.30};
    const Rect flag{0.00, 0.00, 0.12, 0.20};
    // The flag drawn in by 0.02 on each side, so the edges of the stroke stay out of the
    // measurement.
    const Rect insideFlag{0.02, 0.02, 0.10, 0.18};
    EditorSession s;
    ASSERT_TRUE(s.start()) << s.shell.stderrText();
    ASSERT_TRUE(s.openThroughPicker({s.addPhoto(astronaut)}));
    ASSERT_TRUE(s.click("[data-tool=person]"));
    ASSERT_TRUE(s.click("[data-background=grey]"));
    // The brush needs a mask to work on, so the test also waits until the erase button is enabled.
    ASSERT_TRUE(s.waitUntil("document.querySelector('[data-background=grey]').classList."
                            "contains('on') && !document.querySelector('#brush-erase').disabled"));
    // A stroke across a rectangle of the picture, in picture fractions.
    auto stroke = [&](const std::string& button, const Rect& r) {
        // Chooses the brush, then scales the fractions to the canvas's place on screen and sends
        // one pointer press, moves and a release. The moves sweep from x0 to x1 on rows 0.02
        // apart, with the pointer still down between rows, so the whole rectangle is one stroke
        // and one undo step.
        return s.click(button) &&
               s.value("(function(){const b=canvas.getBoundingClientRect();const at=(x,y)=>({"
                       "clientX:b.left+x*b.width,clientY:b.top+y*b.height,pointerId:1,bubbles:"
                       "true});const y0=" +
                       std::to_string(r.y0) + ",y1=" + std::to_string(r.y1) +
                       ",x0=" + std::to_string(r.x0) + ",x1=" + std::to_string(r.x1) +
                       ";canvas.dispatchEvent(new PointerEvent('pointerdown',at(x0,y0)));"
                       "for(let y=y0;y<=y1;y+=0.02){canvas.dispatchEvent(new PointerEvent("
                       "'pointermove',at(x0,y)));canvas.dispatchEvent(new PointerEvent("
                       "'pointermove',at(x1,y)));}canvas.dispatchEvent(new PointerEvent("
                       "'pointerup',at(x1,y1)));return true;})()") == true;
    };
    ASSERT_TRUE(s.setSlider("#brush-size", 8));
    // The order matters below: the flag is painted last, so the first undo takes back the flag and
    // the second the face.
    ASSERT_TRUE(stroke("#brush-erase", face));
    ASSERT_TRUE(stroke("#brush-add", flag));
    auto saved = s.save("image/png");
    ASSERT_TRUE(saved);
    auto out = decodeFile(*saved);
    auto original = decodeFile(astronaut);
    EXPECT_GT(chromaIn(original, face), 20);
    EXPECT_LT(chromaIn(out, face), 6) << "the erased face is background now";
    EXPECT_GT(chromaIn(out, insideFlag), 0.8 * chromaIn(original, insideFlag))
        << "the painted flag keeps its colour";

    // Undone, the flag is background again.
    ASSERT_TRUE(s.click("#undo"));
    saved = s.save("image/png");
    ASSERT_TRUE(saved);
    EXPECT_LT(chromaIn(decodeFile(*saved), insideFlag), 8);

    // Feathered, the edge softens and what lies well inside or outside stays.
    ASSERT_TRUE(s.click("#undo"));
    // With both strokes undone, this is the mask as it was first found, and the picture the
    // feathered one is compared with.
    saved = s.save("image/png");
    ASSERT_TRUE(saved);
    auto sharp = decodeFile(*saved);
    ASSERT_TRUE(s.setSlider("#feather", 100));
    saved = s.save("image/png");
    ASSERT_TRUE(saved);
    auto soft = decodeFile(*saved);
    // The limit is low because the mean runs over the whole picture while feathering changes only
    // a band along the person's edge. The next check uses a box 0.04 inside the face rectangle,
    // away from that band.
    EXPECT_GT(meanDifference(soft, sharp, 0, 0, 1, 1), 0.3);
    EXPECT_LT(meanDifference(soft, sharp, 0.44, 0.16, 0.52, 0.26), 2.0) << "inside the face";
}

} // namespace
} // namespace lumo::e2e
