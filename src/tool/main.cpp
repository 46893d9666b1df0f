/*
 * Runs the command named by the first argument and returns its exit status. The lookup, the help
 * and the listing share one list, reached through commands(). main sets up the handling of
 * interruptions first, then answers general help and version requests, and only then looks the
 * name up; a command's own help is printed here, without running the command. A missing or unknown
 * command puts the listing on stderr with status 2, while a listing that was asked for goes to
 * stdout with status 0.
 */
#include "ToolCommand.h"
#include "ToolSupport.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace lumo::tool {
// The list is built on the first call, so code that runs during static initialization can use it
// in whatever order the files are initialized.
std::vector<Command>& commands() {
    static std::vector<Command> list;
    return list;
}
} // namespace lumo::tool

namespace {

using lumo::tool::Command;

void listCommands(std::FILE* to) {
    // A copy, so sorting moves nothing in the shared list, into which find hands out pointers.
    auto list = lumo::tool::commands();
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::fprintf(to, "usage: lumo-tool COMMAND [ARGS...]\n"
                     "       lumo-tool COMMAND --help | lumo-tool --help | lumo-tool --version\n\n"
                     "commands:\n");
    for (auto& c : list) {
        // A usage text without a newline is printed whole, since find then gives npos.
        std::fprintf(to, "  lumo-tool %s\n", c.usage.substr(0, c.usage.find('\n')).c_str());
    }
}

// The usage line, then what the command does (the rest of its usage text).
int commandHelp(const Command& command) {
    std::string text = command.usage;
    auto newline = text.find('\n');
    std::printf("usage: lumo-tool %s\n", text.substr(0, newline).c_str());
    if (newline != std::string::npos) {
        std::printf("%s\n", text.substr(newline + 1).c_str());
    }
    return 0;
}

// "--help" (or "-h") anywhere before a "--" asks for the command's help.
bool asksForHelp(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a == "--") {
            return false;
        }
        if (a == "--help" || a == "-h") {
            return true;
        }
    }
    return false;
}

// The result points into the shared vector, so it holds only as long as no command is added.
const Command* find(const std::string& name) {
    for (auto& command : lumo::tool::commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    lumo::tool::handleInterruptions();
    if (argc < 2) {
        listCommands(stderr);
        return 2;
    }
    std::string name = argv[1];
    // With nothing after the command's name, argv + 2 equals argv + argc and args is empty.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (name == "--help" || name == "-h" || name == "help") {
        if (name == "help" && args.size() == 1 && find(args[0])) {
            return commandHelp(*find(args[0]));
        }
        if (!args.empty()) {
            std::fprintf(stderr, "lumo-tool: no command \"%s\"\n", args[0].c_str());
            return 2;
        }
        listCommands(stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("lumo-tool %s\n", LUMO_VERSION);
        return 0;
    }
    const Command* command = find(name);
    if (!command) {
        std::fprintf(stderr, "lumo-tool: unknown command \"%s\"\n\n", name.c_str());
        listCommands(stderr);
        return 2;
    }
    if (asksForHelp(args)) {
        return commandHelp(*command);
    }
    return command->run(args);
}
