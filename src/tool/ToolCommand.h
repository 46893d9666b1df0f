#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lumo::tool {

// A lumo-tool command: takes its arguments (after the command name), prints its results on stdout,
// returns the process exit status: 0, 1 for a failure (its text on stderr), 2 for a usage error.
// "--help" never reaches it: lumo-tool answers with the usage text.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
    std::string name;
    // The synopsis ("zip-list FILE"), then optionally a blank line and what the command does.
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
// LUMO_TOOL_COMMAND("zip-list", "zip-list FILE\n\nLists ...", [](const auto& args) { ... });
#define LUMO_TOOL_COMMAND(name, usage, fn)                                                         \
    static ::lumo::tool::Registrar LUMO_TOOL_CONCAT(lumoToolCommand_, __LINE__)(name, usage, fn)
