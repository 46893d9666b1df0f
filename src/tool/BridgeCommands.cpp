// Plumbing over the bridge.
#include "ToolCommand.h"

#include "bridge/ScriptLiteral.h"

#include <cstdio>

LUMO_TOOL_COMMAND("js-literal", "js-literal TEXT", [](const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: lumo-tool js-literal TEXT\n");
        return 2;
    }
    std::string literal = lumo::ScriptLiteral::js(args[0]);
    std::fwrite(literal.data(), 1, literal.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
});
