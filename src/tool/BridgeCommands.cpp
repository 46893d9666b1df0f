// Plumbing over the bridge.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "bridge/ScriptLiteral.h"

#include <cstdio>

namespace {
// The literal goes to standard output alone, so a script can capture it.
const char* jsLiteralUsage =
    "js-literal [--] TEXT\n\n"
    "Prints TEXT as the script literal the shell hands to the page (\"--\" "
    "before a TEXT that starts with a dash).";
}

LUMO_TOOL_COMMAND("js-literal", jsLiteralUsage, [](const std::vector<std::string>& args) {
    // A leading "--" moves the operand to index 1, so "--" "-x" prints the literal of "-x", while
    // "--" alone is a usage error.
    std::size_t first = !args.empty() && args[0] == "--" ? 1 : 0;
    if (args.size() != first + 1) {
        return lumo::tool::usageError(jsLiteralUsage);
    }
    std::string literal = lumo::ScriptLiteral::js(args[first]);
    // Written by length, so the output doesn't depend on a terminating NUL.
    std::fwrite(literal.data(), 1, literal.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
});
