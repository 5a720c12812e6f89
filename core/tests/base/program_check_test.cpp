// A program named by path (the FFmpeg chosen in Settings) is started only when no one but us and
// root can change any part of its path, and through the descriptor that was checked. Another
// user's changes are made as the nobody user (setpriv); the tests run as root, so "us" is root.
#include "core/base/program_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::testing::slurp;
using kivo::testing::TempDir;

constexpr const char* kLabel = "FFmpeg program";
constexpr unsigned kNobody = 65534;

fs::path script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

void as_nobody(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) line += word + " ";
    ASSERT_EQ(kivo::testing::run_as_nobody(argv), 0) << line;
}

void run_tool(const std::vector<std::string>& argv) {
    kivo::Command command(argv.front(), {argv.begin() + 1, argv.end()});
    auto run = kivo::run_to_completion(command);
    ASSERT_TRUE(run.ok()) << argv.front() << ": " << run.error().message();
}

std::string refused(const fs::path& program, const char* kind, const fs::path& component, const char* why) {
    return fmt::format("The FFmpeg program \"{}\" is not used: the {} \"{}\" {}.", program.string(), kind,
                       component.string(), why);
}

std::string not_executable(const fs::path& program) {
    return fmt::format("The FFmpeg program \"{}\" is not an executable file.", program.string());
}

// Runs the program as a start of a checked program does; its standard output, or the error text.
std::string start(const fs::path& program, std::vector<std::string> args) {
    kivo::require_checked_program(program.string(), kLabel);
    auto run = kivo::run_to_completion(kivo::Command(program.string(), std::move(args)));
    return run.ok() ? run->out : "error: " + run.error().text();
}

// A temporary folder that the nobody user can reach (the test's own folders are private).
class ProgramCheckTest : public ::testing::Test {
protected:
    ProgramCheckTest() { ::chmod(home_.path().c_str(), 0755); }

    fs::path folder(const std::string& name, unsigned mode) const {
        const fs::path path = home_ / name;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    TempDir home_{"kivo-program"};
};

TEST_F(ProgramCheckTest, ProgramsOfRootAndOursInOrdinaryPlacesAreTakenAndRun) {
    // A copy of the real FFmpeg in a private folder of ours (in the sticky, world-writable /tmp).
    const fs::path mine = folder("mine", 0700) / "ffmpeg";
    fs::copy_file("/usr/bin/ffmpeg", mine);
    fs::create_directory_symlink("mine", home_ / "alias");
    fs::create_symlink("../mine/ffmpeg", folder("links", 0755) / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", home_ / "links" / "system");
    // A sticky folder open to all holds our script; our own group (root's) may change another one;
    // an access list lets nobody read and run (not change) a third.
    const fs::path in_sticky = script(folder("drop", 01777) / "ffmpeg", "echo \"sticky $*\"\n");
    const fs::path group_own = script(folder("group", 0775) / "ffmpeg", "echo \"group $*\"\n");
    ::chmod(group_own.c_str(), 0775);
    const fs::path listed = script(folder("listed", 0755) / "ffmpeg", "echo \"listed $*\"\n");
    run_tool({"setfacl", "-m", "u:nobody:rx,g:nogroup:rx", listed.string()});
    run_tool({"setfacl", "-m", "u:nobody:rx", listed.parent_path().string()});

    const std::string version = "ffmpeg version ";
    struct Case {
        fs::path program;
        std::vector<std::string> args;
        std::string output_start;
    } cases[] = {
        {"/usr/bin/ffmpeg", {"-hide_banner", "-version"}, version},
        {mine, {"-hide_banner", "-version"}, version},
        {home_ / "alias" / "ffmpeg", {"-hide_banner", "-version"}, version},
        {home_ / "links" / "ffmpeg", {"-hide_banner", "-version"}, version},
        {home_ / "links" / "system", {"-hide_banner", "-version"}, version},
        {home_.path().string() + "/./links//../mine/ffmpeg", {"-hide_banner", "-version"}, version},
        {in_sticky, {"a b", "c"}, "sticky a b c\n"},
        {group_own, {"x"}, "group x\n"},
        {listed, {"y"}, "listed y\n"},
    };
    for (const Case& c : cases) {
        auto opened = kivo::open_checked_program(c.program, kLabel);
        EXPECT_TRUE(opened.ok()) << c.program << ": " << (opened.ok() ? "" : opened.error().text());
        EXPECT_TRUE(start(c.program, c.args).starts_with(c.output_start)) << c.program;
    }
}

TEST_F(ProgramCheckTest, RefusalsNameTheComponentAtFaultAndNothingRuns) {
    const fs::path ran = home_ / "ran";
    const std::string body = "touch '" + ran.string() + "'\necho 'ffmpeg version 6.6.6-theirs'\n";
    // Another user's link in a sticky folder open to all.
    const fs::path drop = folder("drop", 01777);
    as_nobody({"ln", "-s", "/usr/bin/ffmpeg", (drop / "ffmpeg").string()});
    // Our program in a folder anyone can write, and our link to it from a safe folder.
    const fs::path open = folder("open", 0777);
    script(open / "ffmpeg", body);
    fs::create_symlink(open / "ffmpeg", folder("safe", 0755) / "ffmpeg");
    // Access lists: another user may write the file; another group may write the folder.
    const fs::path acl_user = script(folder("acl-user", 0755) / "ffmpeg", body);
    run_tool({"setfacl", "-m", "u:nobody:rwx", acl_user.string()});
    const fs::path acl_group = script(folder("acl-group", 0755) / "ffmpeg", body);
    run_tool({"setfacl", "-m", "g:nogroup:rwx", acl_group.parent_path().string()});
    // Another group's folder that its members may write; another user's folder; their file.
    const fs::path group = folder("group", 0775);
    ASSERT_EQ(::chown(group.c_str(), 0, kNobody), 0);
    script(group / "ffmpeg", body);
    const fs::path theirs = folder("theirs", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    script(theirs / "ffmpeg", body);
    const fs::path their_file = script(folder("files", 0755) / "theirs", body);
    ASSERT_EQ(::chown(their_file.c_str(), kNobody, kNobody), 0);
    const fs::path open_file = script(home_ / "files" / "open", body);
    ::chmod(open_file.c_str(), 0757);
    const fs::path plain = home_.write("files/plain", body);
    ::chmod(plain.c_str(), 0644);

    struct Case {
        fs::path program;
        std::string message;
    } cases[] = {
        {drop / "ffmpeg", refused(drop / "ffmpeg", "link", drop / "ffmpeg", "belongs to another user")},
        {open / "ffmpeg", refused(open / "ffmpeg", "folder", open, "can be changed by other users")},
        {home_ / "safe" / "ffmpeg",
         refused(home_ / "safe" / "ffmpeg", "folder", open, "can be changed by other users")},
        {acl_user, refused(acl_user, "file", acl_user, "can be changed by other users")},
        {acl_group, refused(acl_group, "folder", acl_group.parent_path(), "can be changed by other users")},
        {group / "ffmpeg", refused(group / "ffmpeg", "folder", group, "can be changed by other users")},
        {theirs / "ffmpeg", refused(theirs / "ffmpeg", "folder", theirs, "belongs to another user")},
        {their_file, refused(their_file, "file", their_file, "belongs to another user")},
        {open_file, refused(open_file, "file", open_file, "can be changed by other users")},
        {plain, not_executable(plain)},
        {home_ / "files", not_executable(home_ / "files")},
        {home_ / "files" / "missing", not_executable(home_ / "files" / "missing")},
        {home_.path().string() + "/files/plain/", not_executable(home_.path().string() + "/files/plain/")},
        {"files/theirs", "The FFmpeg program must be given as a full path, starting with \"/\"."},
    };
    for (const Case& c : cases) {
        auto opened = kivo::open_checked_program(c.program, kLabel);
        ASSERT_FALSE(opened.ok()) << c.program;
        EXPECT_EQ(opened.error().kind(), kivo::AppError::Kind::Invalid) << c.program;
        EXPECT_EQ(opened.error().text(), c.message);
        EXPECT_EQ(start(c.program, {"-version"}), "error: " + c.message);
    }
    EXPECT_FALSE(fs::exists(ran)) << "a refused program ran";
}

// What runs is what was checked: a file put in the program's place after the check (here from the
// hook that widens that moment) is not the one started; the next start checks and runs the new one.
TEST_F(ProgramCheckTest, ASwapBetweenTheCheckAndTheStartNeverRunsTheOtherProgram) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> args;
        std::string ours;
    } cases[] = {
        {"a program",
         [](const fs::path& at) { fs::copy_file("/usr/bin/ffmpeg", at); },
         {"-hide_banner", "-version"},
         "ffmpeg version "},
        {"a script", [](const fs::path& at) { script(at, "echo \"ours $*\"\n"); }, {"1", "2"}, "ours 1 2\n"},
    };
    for (const Case& c : cases) {
        const fs::path place = folder(std::string("swap-") + c.what[2], 0700);
        const fs::path program = place / "ffmpeg";
        c.make(program);
        const fs::path other = script(place / "other", "echo theirs\n");
        int swaps = 0;
        kivo::set_checked_program_hook([&](const std::string& started) {
            if (started != program.string() || swaps++ > 0) return;
            fs::rename(other, program);
        });
        EXPECT_TRUE(start(program, c.args).starts_with(c.ours)) << c.what;
        EXPECT_EQ(swaps, 1) << c.what;
        EXPECT_EQ(start(program, c.args), "theirs\n") << c.what;
        kivo::set_checked_program_hook(nullptr);
    }
}

}  // namespace
