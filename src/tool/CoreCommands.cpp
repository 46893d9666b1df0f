// Plumbing over the platform core.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "platform/Sha256.h"

#include <cstdio>

namespace {
const char* sha256Usage = "sha256 FILE\n\n"
                          "Prints the SHA-256 digest of FILE in lowercase hexadecimal.";
}

LUMO_TOOL_COMMAND("sha256", sha256Usage, [](const std::vector<std::string>& args) {
    using namespace lumo::tool;
    // The empty list declares no options, and exactly one operand is wanted: "sha256 a b" prints
    // the usage instead of two digests.
    auto parsed = parseArguments(args, {});
    if (!parsed || parsed->operands.size() != 1) {
        return usageError(sha256Usage);
    }
    const std::string& file = parsed->operands[0];
    // An empty file has a digest like any other.
    if (auto problem = inputProblem(file, EmptyInput::accepted)) {
        return fail(*problem);
    }
    // The check above does not replace this one, since the file can vanish or become unreadable
    // between the two.
    auto digest = lumo::Sha256::hexOfFile(file);
    if (!digest) {
        return fail(file + ": cannot read");
    }
    std::printf("%s\n", digest->c_str());
    return 0;
});
