// The person mask from the command line: the same request the page makes, run in place.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "personmask/MaskRequest.h"

#include "platform/Base64.h"
#include "platform/Files.h"

#include <cstdio>

namespace {
// The first line doubles as the synopsis: usageError prints the text up to the first line break
// and drops the rest.
const char* maskUsage = "mask IMAGE OUT.png\n\n"
                        "Finds the person in IMAGE (JPEG, PNG, WebP or HEIC) and writes the mask "
                        "as a greyscale PNG to\n"
                        "OUT.png, which is replaced only once the new mask is complete.";
}

// The registration runs before main. maskUsage is set from a literal, so it already has its value
// by then.
LUMO_TOOL_COMMAND("mask", maskUsage, [](const std::vector<std::string>& args) {
    using namespace lumo::tool;
    auto parsed = parseArguments(args, {});
    if (!parsed || parsed->operands.size() != 2) {
        return usageError(maskUsage);
    }
    const std::string& input = parsed->operands[0];
    const std::string& output = parsed->operands[1];
    auto image = readInput(input);
    if (!image) {
        return fail(image.error());
    }
    auto outcome = lumo::personmask::computeMask(lumo::Base64::encode(*image));
    // A missing PNG is the failure signal. info then holds the reason; on success the same field
    // is the remark printed after the size.
    if (!outcome.pngBase64) {
        return fail(outcome.info);
    }
    // Decoded before the output is touched, so a result that does not decode leaves OUT.png as it
    // was.
    auto png = lumo::Base64::decodeStrict(*outcome.pngBase64);
    if (!png) {
        return fail("cannot write " + output);
    }
    if (auto written = writeOutput(
            output, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
        !written) {
        return fail(written.error());
    }
    std::printf("%s: %d x %d, %s\n", output.c_str(), outcome.width, outcome.height,
                outcome.info.c_str());
    return 0;
});
