// Plumbing over the zip reader.
#include "ToolCommand.h"

#include "platform/Files.h"
#include "zip/MiniZip.h"

#include <cstdio>

// One line per stored entry: the size of its data in bytes, a tab, its name.
LUMO_TOOL_COMMAND("zip-list", "zip-list FILE", [](const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: lumo-tool zip-list FILE\n");
        return 2;
    }
    auto bytes = lumo::Files::read(args[0]);
    if (!bytes) {
        std::printf("cannot read %s\n", args[0].c_str());
        return 1;
    }
    for (const auto& item : lumo::MiniZip::read(*bytes)) {
        std::printf("%zu\t", item.data.size());
        std::fwrite(item.name.data(), 1, item.name.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
});
