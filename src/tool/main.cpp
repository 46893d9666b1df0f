#include "ToolCommand.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace lumo::tool {
std::vector<Command>& commands() {
    static std::vector<Command> list;
    return list;
}
} // namespace lumo::tool

namespace {

int usage() {
    auto list = lumo::tool::commands();
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::fprintf(stderr, "usage: lumo-tool COMMAND [ARGS...]\n\ncommands:\n");
    for (auto& c : list) {
        std::fprintf(stderr, "  lumo-tool %s\n", c.usage.c_str());
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string name = argv[1];
    for (auto& command : lumo::tool::commands()) {
        if (command.name == name) {
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
        }
    }
    return usage();
}
