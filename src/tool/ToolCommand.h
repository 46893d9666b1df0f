#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumo::tool {

// A lumo-tool command: takes its arguments (after the command name), prints what it wrote, returns
// the process exit status (0, or 1 with the failure text printed).
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
    std::string name;
    std::string usage;
    CommandFn run;
};

std::vector<Command>& commands();

struct Registrar {
    Registrar(std::string name, std::string usage, CommandFn run) {
        commands().push_back({std::move(name), std::move(usage), std::move(run)});
    }
};

} // namespace lumo::tool

#define LUMO_TOOL_CONCAT_(a, b) a##b
#define LUMO_TOOL_CONCAT(a, b) LUMO_TOOL_CONCAT_(a, b)
// LUMO_TOOL_COMMAND("zip-list", "zip-list FILE", [](const auto& args) { ... return 0; });
#define LUMO_TOOL_COMMAND(name, usage, fn)                                                         \
    static ::lumo::tool::Registrar LUMO_TOOL_CONCAT(lumoToolCommand_, __LINE__)(name, usage, fn)
