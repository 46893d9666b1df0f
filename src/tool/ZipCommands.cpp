// Plumbing over the zip reader.
#include "ToolCommand.h"
#include "ToolSupport.h"

#include "zip/MiniZip.h"

#include <cstdio>

namespace {
// The usage error and the command's help print only the text up to the first newline after "usage:
// lumo-tool ", so the first line must hold the command's name and its operand.
const char* zipListUsage =
    "zip-list FILE\n\n"
    "Lists the entries the shell's zip reader reads from FILE, one a line: the size of the "
    "entry's\n"
    "data in bytes, a tab, its name. The reader reads stored (uncompressed) entries only: when "
    "the\n"
    "archive holds compressed ones, they are counted on stderr and the exit status is 1.";
}

LUMO_TOOL_COMMAND("zip-list", zipListUsage, [](const std::vector<std::string>& args) {
    using namespace lumo::tool;
    auto parsed = parseArguments(args, {});
    if (!parsed || parsed->operands.size() != 1) {
        return usageError(zipListUsage);
    }
    const std::string& file = parsed->operands[0];
    auto bytes = readInput(file);
    if (!bytes) {
        return fail(bytes.error());
    }
    lumo::ZipReadSummary summary;
    auto items = lumo::MiniZip::read(*bytes, &summary);
    if (!summary.isArchive) {
        return fail(file + ": not a zip archive");
    }
    for (const auto& item : items) {
        std::printf("%zu\t", item.data.size());
        // Written by length, because a name may hold a zero byte, at which %s would stop.
        std::fwrite(item.name.data(), 1, item.name.size(), stdout);
        std::fputc('\n', stdout);
    }
    // Tested before the count below, since skipped compressed entries also leave items shorter
    // than entries: of 5 entries with 2 compressed, at most 3 are in items.
    if (summary.compressed > 0) {
        return fail(file + ": " + std::to_string(summary.compressed) + " of " +
                    std::to_string(summary.entries) +
                    " entries are compressed and were not read (only stored entries are)");
    }
    // No entry is compressed here, so a shortfall has another cause: 10 entries seen and 8 read
    // reports "2 of 10". The 8 are already on stdout by then.
    if (items.size() < summary.entries) {
        return fail(file + ": " + std::to_string(summary.entries - items.size()) + " of " +
                    std::to_string(summary.entries) + " entries lie outside the archive");
    }
    return 0;
});
