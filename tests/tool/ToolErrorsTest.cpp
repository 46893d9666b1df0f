// How lumo-tool fails: usage errors exit 2, other failures 1, every error on stderr with the
// problem named, help for the tool and every command, and no existing file ever changed by a
// failure or replaced without being named.
#include "MovieTestSupport.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace lumo {
namespace {

namespace fs = std::filesystem;
using test::runCommand;

// The path is a macro set when the test is compiled, so no lookup through PATH takes place.
std::string tool() {
    return LUMO_TOOL;
}

// Every file below dir with its bytes, to compare before and after a run.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to dir, and the map keeps them sorted, so two snapshots compare
    // equal whatever order the directory is walked in.
    std::map<std::string, std::string> files;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        auto rel = fs::relative(entry.path(), dir).string();
        // Only regular files with the owner's read bit are opened. Directories, sockets and locked
        // files are recorded as their type number in angle brackets, and "?" stands for a read
        // that failed. A file that appears, vanishes or changes its bytes therefore makes two
        // snapshots differ.
        files[rel] = entry.is_regular_file() && (entry.status().permissions() &
                                                 fs::perms::owner_read) != fs::perms::none
                         ? Files::read(entry.path()).value_or("?")
                         : "<" + std::to_string(int(entry.status().type())) + ">";
    }
    return files;
}

// The commands that read one input file, each with the words its wrong-kind message carries.
struct CommandForm {
    const char* name;
    // Builds the arguments after the command's name. A plain function pointer is enough because
    // the lambdas below capture nothing; dir is where a command that must be given an output path
    // puts it.
    std::vector<std::string> (*argv)(const fs::path& input, const fs::path& dir);
    const char* wrongKind; // for a text file; nullptr when any bytes are a fine input
};

// Shared by the wrong-input and the unreadable-input tests. Apart from the input, the arguments in
// a row have to be valid, or the command would stop with usage exit code 2 before it looks at the
// file. A new row is picked up by both tests.
const CommandForm forms[] = {
    {"sha256", [](const fs::path& in, const fs::path&) { return std::vector<std::string>{in}; },
     nullptr},
    {"zip-list", [](const fs::path& in, const fs::path&) { return std::vector<std::string>{in}; },
     "not a zip archive"},
    {"live-inspect",
     [](const fs::path& in, const fs::path&) { return std::vector<std::string>{in}; },
     "not a still or a movie"},
    {"live-wrap",
     [](const fs::path& in, const fs::path&) {
         return std::vector<std::string>{in, "--id", "ID", "--target", "10x10"};
     },
     "not a movie"},
    {"ensure-mov",
     [](const fs::path& in, const fs::path&) {
         return std::vector<std::string>{in, "--name", "n.mp4"};
     },
     "not a movie"},
    {"still-prepare",
     [](const fs::path& in, const fs::path&) { return std::vector<std::string>{in}; },
     "not an image"},
    {"encode-frames",
     [](const fs::path& in, const fs::path& dir) {
         // out.mov here and mask.png below are the names the wrong-input test fills with earlier
         // content, so a command that wrote its output before checking its input would be noticed.
         return std::vector<std::string>{
             "--size", "64x48", "--fps", "24", "--out", (dir / "out.mov").string(), in};
     },
     "not a JPEG image"},
    {"mask",
     [](const fs::path& in, const fs::path& dir) {
         return std::vector<std::string>{in, (dir / "mask.png").string()};
     },
     "输入图片无法解码"},
    {"library",
     [](const fs::path& in, const fs::path&) {
         return std::vector<std::string>{"import", in};
     },
     "不是可识别的图像或视频"},
};

// bind() creates the socket's entry in the file system, and closing the descriptor does not remove
// it, so the path stays behind as something that is neither a file nor a directory. The path must
// not exist yet and must fit sun_path, 108 bytes on Linux, since snprintf cuts a longer one.
fs::path makeSocket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
    return path;
}

TEST(ToolErrors, EveryCommandNamesWhatIsWrongWithItsInput) {
    // Inputs and outputs live in separate directories, so each can be compared with its own
    // snapshot.
    auto dir = test::makeTempDir("inputs");
    auto work = test::makeTempDir("work");
    ASSERT_TRUE(Files::writeAtomically(dir / "empty.bin", ""));
    ASSERT_TRUE(Files::writeAtomically(dir / "notes.txt", "not a picture, a movie or an archive"));
    fs::create_directory(dir / "folder.jpg");
    makeSocket(dir / "socket.jpg");
    // Something sits where outputs would go; no failure may touch it.
    ASSERT_TRUE(Files::writeAtomically(work / "out.mov", "an earlier movie"));
    ASSERT_TRUE(Files::writeAtomically(work / "mask.png", "an earlier mask"));
    // This one sits beside notes.txt because ensure-mov, when given no --out, writes a .mov next
    // to its input.
    ASSERT_TRUE(Files::writeAtomically(dir / "notes.mov", "an unrelated movie"));

    struct Input {
        fs::path path;
        std::string says; // "" for the command's wrong-kind words
    };
    const Input inputs[] = {
        {dir / "missing.jpg", "missing.jpg: no such file"},
        {dir / "empty.bin", "empty.bin: is empty"},
        {dir / "folder.jpg", "folder.jpg: is a directory"},
        {dir / "socket.jpg", "socket.jpg: is not a regular file"},
        {dir / "notes.txt", ""},
    };
    // Taken after all the planted files exist. They are compared again after each run, so a change
    // is reported under the command and input that caused it.
    auto before = snapshot(dir);
    auto workBefore = snapshot(work);
    for (const auto& form : forms) {
        for (const auto& input : inputs) {
            // An input's own words win; otherwise the command's wrong-kind words apply. For
            // notes.txt with sha256 both are missing, says stays empty and the pair is skipped,
            // because any bytes can be hashed.
            std::string says =
                input.says.empty() ? (form.wrongKind ? form.wrongKind : "") : input.says;
            // No bytes at all still have a SHA-256 digest, so "is empty" is an error for the other
            // commands but not for this one.
            bool emptyIsFine =
                std::string(form.name) == "sha256" && input.path.filename() == "empty.bin";
            if (says.empty() || emptyIsFine) {
                continue; // a fine input for this command
            }
            std::vector<std::string> argv = {tool(), form.name};
            for (auto& a : form.argv(input.path, work)) {
                argv.push_back(a);
            }
            auto r = runCommand(argv);
            SCOPED_TRACE(std::string(form.name) + " " + input.path.filename().string());
            EXPECT_EQ(r.exitCode, 1) << r.err;
            // A failure leaves stdout empty, so a script reading it does not take an error for a
            // result.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.back(), '\n');
            EXPECT_EQ(snapshot(dir), before);
            EXPECT_EQ(snapshot(work), workBefore);
        }
    }
}

// An input that exists but cannot be opened. As root every mode is readable, so the run drops to
// the nobody user for it.
TEST(ToolErrors, AnUnreadableInputIsNamed) {
    auto dir = test::makeTempDir("locked");
    auto file = dir / "locked.jpg";
    ASSERT_TRUE(Files::writeAtomically(file, "bytes nobody may read"));
    fs::permissions(file, fs::perms::none);
    std::vector<std::string> prefix;
    // Root passes the mode check, so the file's mode of none would not stop it.
    if (::geteuid() == 0) {
        // The unprivileged user needs search permission on the directories to get as far as the
        // file. The refusal then comes from the file's own mode and not from the way to it.
        fs::permissions(test::home(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // setpriv changes the user and group, drops the supplementary groups and then becomes the
        // tool itself, so the exit code and stderr seen below are the tool's own.
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const auto& form : forms) {
        std::vector<std::string> argv = prefix;
        argv.push_back(tool());
        argv.push_back(form.name);
        for (auto& a : form.argv(file, dir)) {
            argv.push_back(a);
        }
        auto r = runCommand(argv);
        EXPECT_EQ(r.exitCode, 1) << form.name << ": " << r.err;
        // No row is skipped here, not even sha256. When started as root, the directory is not
        // writable for the lowered user either, so commands with an output there must still report
        // the input first.
        EXPECT_NE(r.err.find("locked.jpg: cannot read: Permission denied"), std::string::npos)
            << form.name << ": " << r.err;
    }
}

TEST(ToolErrors, UsageErrorsExitTwoOnStderr) {
    // The rows cover a missing command, unknown commands and options, and missing, extra, repeated
    // or malformed arguments. The files they name are not created by this test, so exit code 2
    // rather than 1 shows that the arguments are judged before an input is opened.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no-such-command"},
        {"sha256"},
        {"sha256", "a", "b"},
        {"sha256", "--bogus", "a"},
        {"zip-list"},
        {"live-inspect"},
        {"live-wrap", "m.mp4", "--id", "X"},
        {"live-wrap", "m.mp4", "--id", "X", "--target", "wide"},
        {"ensure-mov", "m.mp4"},
        {"ensure-mov", "m.mp4", "--name"},
        {"ensure-mov", "m.mp4", "--name", "a", "--name", "b"},
        {"still-prepare"},
        {"still-prepare", "a.jpg", "--colour", "red"},
        {"encode-frames", "--size", "64x48", "--fps", "24", "a.jpg"},
        {"mask", "a.jpg"},
        {"library"},
        {"library", "import"},
        {"library", "list", "extra"},
        {"hot-update"},
        {"hot-update", "nonsense"},
        {"js-literal"},
        {"help", "no-such-command"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runCommand(argv);
        std::string shown = args.empty() ? "(nothing)" : args[0];
        EXPECT_EQ(r.exitCode, 2) << shown << ": " << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_FALSE(r.err.empty()) << shown;
        // The command's own usage line is checked only when something follows its name. The help
        // row is left out because its first word is not the command in question.
        if (args.size() > 1 && args[0] != "help") {
            EXPECT_EQ(r.err.rfind("usage: lumo-tool " + args[0], 0), 0u) << r.err;
        }
    }
}

// The commands the tool's help lists: its lines "  lumo-tool NAME ...".
std::vector<std::string> commandNames(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    const std::string lead = "  lumo-tool ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(lead, 0) == 0) {
            std::string name = line.substr(lead.size());
            // Cuts at the first character that cannot be part of a name: "zip-list FILE" becomes
            // "zip-list". A line that continues with a capital or a bracket gives an empty name
            // and is dropped below.
            name = name.substr(0, name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"));
            if (!name.empty()) {
                names.push_back(name);
            }
        }
    }
    return names;
}

TEST(ToolErrors, HelpForTheToolAndEveryCommand) {
    auto top = runCommand({tool(), "--help"});
    ASSERT_EQ(top.exitCode, 0);
    EXPECT_EQ(top.err, "");
    // The names come from the tool's own help, so a newly listed command is covered by the loop
    // below without a change here.
    const std::vector<std::string> names = commandNames(top.out);
    // A fixed list guards the parsed one: if the help lost a command or changed its layout, the
    // loop over names would pass while checking less.
    for (const char* expected :
         {"sha256", "zip-list", "live-inspect", "live-wrap", "ensure-mov", "still-prepare",
          "encode-frames", "mask", "library", "hot-update", "js-literal", "motion-photo"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }
    for (const auto& name : names) {
        for (const char* flag : {"--help", "-h"}) {
            auto r = runCommand({tool(), name, flag});
            EXPECT_EQ(r.exitCode, 0) << name;
            EXPECT_EQ(r.err, "") << name;
            EXPECT_EQ(r.out.rfind("usage: lumo-tool " + name, 0), 0u) << r.out;
            // The synopsis and a description of what the command does.
            EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
        }
        // "help NAME" and "NAME --help" must print the same text, byte for byte.
        EXPECT_EQ(runCommand({tool(), "help", name}).out, runCommand({tool(), name, "--help"}).out);
    }
    // Help wins over every other argument, before a "--".
    EXPECT_EQ(runCommand({tool(), "sha256", "/no/such/file", "--help"}).exitCode, 0);
    // After "--" the word is plain data, so js-literal quotes it instead of showing help.
    auto literal = runCommand({tool(), "js-literal", "--", "--help"});
    EXPECT_EQ(literal.exitCode, 0);
    EXPECT_EQ(literal.out, "\"--help\"\n");

    auto version = runCommand({tool(), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("lumo-tool ") + LUMO_VERSION + "\n");
    EXPECT_EQ(runCommand({tool(), "-h"}).out, top.out);
}

// The entries text is pasted between brackets to form a Python list, so an empty string gives []
// and an archive without entries. The path is passed as sys.argv[1] and needs no quoting. A failed
// run is recorded, but the path is returned all the same.
std::string zipOf(const fs::path& dir, const std::string& name, const std::string& entries) {
    // entries: Python (name, data, compressed) tuples.
    auto path = dir / name;
    auto r = runCommand(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    for n, d, c in [" +
             entries +
             "]:\n"
             "        z.writestr(n, d, zipfile.ZIP_DEFLATED if c else zipfile.ZIP_STORED)\n",
         path.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return path.string();
}

// The manual page has an entry (a ".B" or ".BI" line naming it) for every command the tool lists.
TEST(ToolErrors, TheManualPageDescribesEveryCommand) {
    auto manual = Files::read(fs::path(LUMO_SOURCE_DIR) / "data/man/lumo-tool.1");
    ASSERT_TRUE(manual);
    const auto names = commandNames(runCommand({tool(), "--help"}).out);
    // Without this, a help text that yields no names would let the loop below pass without
    // checking anything.
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        // The newline ties the match to the start of a line, and the space after the name keeps a
        // longer name from matching: an entry for "zip-list" would not count for a command called
        // "zip".
        const bool entry = manual->find("\n.BI \"" + name + " ") != std::string::npos ||
                           manual->find("\n.B \"" + name + " ") != std::string::npos;
        EXPECT_TRUE(entry) << name;
    }
}
TEST(ToolErrors, ZipListRefusesWhatItCannotReadWhole) {
    auto dir = test::makeTempDir("zips");
    // The archives are written while this array is being initialised. out is compared whole, while
    // err is a part to look for, or empty when stderr must be empty. In mixed.zip the stored entry
    // is still listed, yet the exit code is 1 because the other entry was not read.
    struct Case {
        std::string file;
        int exit;
        std::string out;
        std::string err;
    } cases[] = {
        {zipOf(dir, "stored.zip", "('a.txt', 'abc', False)"), 0, "3\ta.txt\n", ""},
        {zipOf(dir, "empty.zip", ""), 0, "", ""},
        {zipOf(dir, "deflated.zip", "('a.txt', 'a' * 100, True), ('b.txt', 'b' * 100, True)"), 1,
         "",
         "deflated.zip: 2 of 2 entries are compressed and were not read (only stored entries "
         "are)\n"},
        {zipOf(dir, "mixed.zip", "('a.txt', 'abc', False), ('b.txt', 'b' * 100, True)"), 1,
         "3\ta.txt\n", "mixed.zip: 1 of 2 entries are compressed"},
    };
    ASSERT_TRUE(
        Files::writeAtomically(dir / "photo.jpg", std::string("\xFF\xD8\xFF\xE0 not really", 14)));
    for (const auto& c : cases) {
        auto r = runCommand({tool(), "zip-list", c.file});
        EXPECT_EQ(r.exitCode, c.exit) << c.file << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.file;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.file;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    auto jpeg = runCommand({tool(), "zip-list", (dir / "photo.jpg").string()});
    EXPECT_EQ(jpeg.exitCode, 1);
    EXPECT_EQ(jpeg.out, "");
    // The whole message is compared here: the path as given, then the problem.
    EXPECT_EQ(jpeg.err, (dir / "photo.jpg").string() + ": not a zip archive\n");
}

// ensure-mov writes a movie of its own, never the one beside its input.
TEST(ToolErrors, EnsureMovNeverTouchesAMovieItDidNotMake) {
    using namespace test::movie;
    auto dir = test::makeTempDir("ensure");
    // The clip has an H.264 picture track and the voice file has sound alone, which gives one
    // input that works and one that must fail.
    auto clip =
        makeMovie(dir / "clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                     "-c:v", "libx264"});
    auto voice =
        makeMovie(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    // These take the names the tool would reach for first beside each input, clip.mov and
    // voice.mov.
    ASSERT_TRUE(Files::writeAtomically(dir / "clip.mov", "someone's own clip.mov"));
    ASSERT_TRUE(Files::writeAtomically(dir / "voice.mov", "someone's own voice.mov"));

    auto made = runCommand({tool(), "ensure-mov", clip.string(), "--name", "Trip.mp4"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // clip.mov is taken, so the file on disk becomes clip-2.mov. The second printed line comes
    // from --name instead, with .mp4 turned into .mov, so the two names need not agree.
    EXPECT_EQ(made.out, (dir / "clip-2.mov").string() + "\nTrip.mov\n");
    EXPECT_EQ(probe(dir / "clip-2.mov")["streams"][0].value("codec_name", ""), "h264");
    // The read gives an optional, so a file that had vanished would compare unequal and fail the
    // check as well.
    EXPECT_EQ(Files::read(dir / "clip.mov"), "someone's own clip.mov");
    // A second run takes the next free name.
    made = runCommand({tool(), "ensure-mov", clip.string(), "--name", "Trip.mp4"});
    EXPECT_EQ(made.out, (dir / "clip-3.mov").string() + "\nTrip.mov\n");

    // Taken after both successful runs, so clip-2.mov and clip-3.mov are part of what the failing
    // run must leave alone.
    auto before = snapshot(dir);
    auto failed = runCommand({tool(), "ensure-mov", voice.string(), "--name", "v.m4a"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err, "录到的片段里没有视频轨道\n");
    // Equality also rules out a leftover such as an unfinished voice-2.mov.
    EXPECT_EQ(snapshot(dir), before);

    // A named output is replaced once the movie is complete, and left alone by a failure.
    auto named = dir / "named.mov";
    ASSERT_TRUE(Files::writeAtomically(named, "old"));
    // The failing run comes first, while named.mov still holds "old"; after the successful run
    // there would be no old content left to check.
    failed = runCommand({tool(), "ensure-mov", voice.string(), "--name", "v", "--out", named});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(Files::read(named), "old");
    made = runCommand({tool(), "ensure-mov", clip.string(), "--name", "c", "--out", named});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // With --out the given path is used as it stands, without a number added, and a --name without
    // an extension gains .mov.
    EXPECT_EQ(made.out, named.string() + "\nc.mov\n");
    EXPECT_EQ(probe(named)["streams"][0].value("codec_name", ""), "h264");
    EXPECT_EQ(snapshot(dir).size(), before.size() + 1); // named.mov; no scratch left behind
}

} // namespace
} // namespace lumo
