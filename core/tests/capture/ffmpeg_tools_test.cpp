#include "core/capture/ffmpeg_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/capture/ffmpeg_tools_internal.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kivo::ToolSearch;
using kivo::ToolsStatus;
using kivo::testing::slurp;
using kivo::testing::TempDir;
using Names = std::vector<std::string>;

namespace {

const fs::path kFixtures = fs::path(KIVO_SOURCE_DIR) / "core" / "tests" / "capture" / "fixtures";

std::string fixture(const char* name) {
    const std::string text = slurp(kFixtures / name);
    EXPECT_FALSE(text.empty()) << "missing fixture " << name;
    return text;
}

fs::path write_script(const TempDir& dir, const std::string& relative, const std::string& body) {
    const fs::path path = dir.write(relative, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A stand-in FFmpeg that logs every run to `log` and prints the saved real listings.
fs::path listing_ffmpeg(const TempDir& dir, const std::string& relative, const fs::path& log) {
    return write_script(dir, relative,
                        "echo \"$2\" >> '" + log.string() + "'\n" +
                            "case \"$2\" in\n"
                            "  -version) cat '" +
                            (kFixtures / "ffmpeg-5.1-version.txt").string() + "';;\n" + "  -encoders) cat '" +
                            (kFixtures / "ffmpeg-5.1-encoders.txt").string() + "';;\n" + "  -devices) cat '" +
                            (kFixtures / "ffmpeg-5.1-devices.txt").string() + "';;\n" + "  -filters) cat '" +
                            (kFixtures / "ffmpeg-5.1-filters.txt").string() + "';;\n" +
                            "  *) exit 1;;\n"
                            "esac\n");
}

int count_lines(const fs::path& log) {
    const std::string text = slurp(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

ToolSearch only_setting(const fs::path& ffmpeg) {
    ToolSearch search;
    search.ffmpeg_setting = ffmpeg.string();
    return search;
}

// --- readers, on this machine's real FFmpeg 5.1 output ---

TEST(ToolListingsTest, RealVersionOutputGivesTheVersionWord) {
    EXPECT_EQ(kivo::parse_version(fixture("ffmpeg-5.1-version.txt")), "5.1.9-0+deb12u1");
}

TEST(ToolListingsTest, RealEncoderListSkipsTheLegendAndKeepsAudioEncoders) {
    const Names encoders = kivo::parse_encoder_list(fixture("ffmpeg-5.1-encoders.txt"));
    ASSERT_EQ(encoders.size(), 217u);
    EXPECT_EQ(encoders.front(), "a64multi");
    for (const char* name : {"libx264", "h264_nvenc", "h264_vaapi", "h264_qsv", "aac", "libopus", "srt"})
        EXPECT_NE(std::find(encoders.begin(), encoders.end(), name), encoders.end()) << name;
    // The legend's "V..... = Video" lines have a 6-byte first word but stand before the separator.
    EXPECT_EQ(std::find(encoders.begin(), encoders.end(), "="), encoders.end());
}

TEST(ToolListingsTest, RealDeviceListWithItsTwoDashSeparatorGivesTheInputs) {
    // FFmpeg 5.1 writes " --" under the legend: a three-dash rule alone would find nothing here.
    EXPECT_EQ(kivo::parse_input_devices(fixture("ffmpeg-5.1-devices.txt")),
              (Names{"alsa", "fbdev", "iec61883", "jack", "kmsgrab", "lavfi", "libcdio", "libdc1394", "openal", "oss",
                     "pulse", "video4linux2", "v4l2", "x11grab"}));
}

TEST(ToolListingsTest, RealFilterListAddsTheTestSourcesAfterTheDevices) {
    Names inputs{"x11grab"};
    kivo::append_filter_inputs(inputs, fixture("ffmpeg-5.1-filters.txt"));
    EXPECT_EQ(inputs, (Names{"x11grab", "testsrc", "testsrc2"}));
}

struct VersionCase {
    const char* text;
    std::optional<std::string> version;
};

TEST(ToolListingsTest, VersionLineRules) {
    const VersionCase cases[] = {
        {"ffmpeg version 6.0 Copyright (c) 2000\nbuilt with gcc\n", "6.0"},
        {"ffmpeg version N123 more\r\n", "N123"},                 // a build name, CRLF
        {"built with gcc\nffmpeg version 7.1\n", "7.1"},          // a later line may match
        {"  ffmpeg version 6.0\n", std::nullopt},                 // leading blanks: not taken
        {"ffmpeg version \nffmpeg version 6.0\n", std::nullopt},  // first match decides
        {"FFmpeg version 6.0\n", std::nullopt},                   // case as written
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::parse_version(c.text), c.version) << c.text;
}

struct ListCase {
    const char* text;
    Names names;
};

TEST(ToolListingsTest, EncoderListRules) {
    const ListCase cases[] = {
        {" V..... = Video\n ------\n V....D libx264   H.264\n A....D aac   AAC\n", {"libx264", "aac"}},
        {" ------\n V.....X toolong  name\n V..... ok\n V.....\n", {"ok"}},  // 7-byte flags, no second word
        {" V....D libx264 H.264\n", {}},                                     // no separator at all
        {"---\n V..... a\n---\n V..... b\n", {"a", "b"}},                    // only the first separator counts
        {" ------\r\n V..... crlf  x\r\n", {"crlf"}},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::parse_encoder_list(c.text), c.names) << c.text;
}

TEST(ToolListingsTest, DeviceListRules) {
    const ListCase cases[] = {
        {" D. = Demuxing\n --\n DE alsa x\n D  x11grab y\n  E caca z\n", {"alsa", "x11grab"}},
        {" ---\n D  video4linux2,v4l2 v\n", {"video4linux2", "v4l2"}},  // comma: both names, in order
        {" --\n D  a,,b x\n", {"a", "", "b"}},                          // empty pieces are kept
        {" --\n D\n DE\n D \n", {}},                                    // no second word
        {" --\nDE  lead x\n", {"lead"}},                                // no leading blank
        {" --\n \xC3\xA9 x\n D\xC3\xA9 x\n", {}},                       // flag column cuts a character
        {" DE alsa\n", {}},                                             // no separator
        {" -\n DE alsa\n", {}},                                         // one dash is no separator
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::parse_input_devices(c.text), c.names) << c.text;
}

TEST(ToolListingsTest, FilterListAddsEachSourceOnceInListingOrder) {
    Names inputs{"lavfi", "testsrc2"};
    kivo::append_filter_inputs(inputs,
                               " ... testsrc |->V x\n ... ddagrab |->V y\n ... testsrc |->V x\n"
                               " ... testsrc2 |->V\n ... mptestsrc |->V\ntestsrc\n");
    EXPECT_EQ(inputs, (Names{"lavfi", "testsrc2", "testsrc", "ddagrab"}));
}

// --- locating the executables ---

TEST(LocateToolsTest, SearchOrderAndFfprobeNeighbour) {
    TempDir dir("kivo-locate");
    const auto touch = [&](const std::string& rel) { return write_script(dir, rel, "exit 0\n"); };
    const fs::path setting_file = touch("setting/my-ffmpeg");
    touch("folder/ffmpeg");
    touch("folder/ffprobe");
    fs::create_directories(dir / "empty");
    touch("config/bin/ffmpeg");
    touch("exe/ffmpeg");
    touch("path1/ffprobe");
    touch("path2/ffmpeg");
    touch("path2/ffprobe");
    const std::string path_env =
        (dir / "nothing").string() + ":" + (dir / "path1").string() + ":" + (dir / "path2").string();

    struct Case {
        std::optional<std::string> setting;
        bool config, exe;
        fs::path ffmpeg, ffprobe;
    };
    const Case cases[] = {
        {setting_file.string(), true, true, setting_file, dir / "path1/ffprobe"},  // file; ffprobe from PATH
        {(dir / "folder").string(), true, true, dir / "folder/ffmpeg", dir / "folder/ffprobe"},  // neighbour wins
        {(dir / "empty").string(), true, true, dir / "config/bin/ffmpeg", dir / "path1/ffprobe"},
        {(dir / "missing").string(), false, true, dir / "exe/ffmpeg", dir / "path1/ffprobe"},
        {std::string(), false, false, dir / "path2/ffmpeg", dir / "path2/ffprobe"},  // empty = unset
        {std::nullopt, false, false, dir / "path2/ffmpeg", dir / "path2/ffprobe"},
    };
    for (const auto& c : cases) {
        ToolSearch search;
        search.ffmpeg_setting = c.setting;
        if (c.config) search.config_dir = dir / "config";
        if (c.exe) search.exe_dir = dir / "exe";
        search.path_env = path_env;
        const auto found = kivo::locate_tools(search);
        EXPECT_EQ(found.ffmpeg, c.ffmpeg) << c.setting.value_or("(unset)");
        EXPECT_EQ(found.ffprobe, c.ffprobe) << c.setting.value_or("(unset)");
    }

    ToolSearch nothing;
    const auto none = kivo::locate_tools(nothing);
    EXPECT_FALSE(none.ffmpeg);
    EXPECT_FALSE(none.ffprobe);
}

// --- probing ---

TEST(ProbeTest, FfmpegThatFailsVersionCountsAsMissingButFfprobeIsReported) {
    TempDir dir("kivo-probe");
    const fs::path ffmpeg = write_script(dir, "bin/ffmpeg", "echo 'ffmpeg version 6.0'; exit 1\n");
    write_script(dir, "bin/ffprobe", "exit 0\n");
    const ToolsStatus report = kivo::probe_tools(only_setting(ffmpeg));
    EXPECT_EQ(report, (ToolsStatus{std::nullopt, dir / "bin/ffprobe", std::nullopt, {}, {}}));
}

TEST(ProbeTest, FailedListingRunsLeaveTheirPartEmpty) {
    TempDir dir("kivo-probe");
    const fs::path ffmpeg = write_script(dir, "ffmpeg",
                                         "case \"$2\" in -version) echo 'ffmpeg version  '; exit 0;; "
                                         "-filters) printf ' ... testsrc2 |->V x\\n';; *) exit 3;; esac\n");
    const ToolsStatus report = kivo::probe_tools(only_setting(ffmpeg));
    EXPECT_EQ(report.ffmpeg, ffmpeg);
    EXPECT_FALSE(report.version);  // nothing after the prefix
    EXPECT_TRUE(report.encoders.empty());
    EXPECT_EQ(report.inputs, Names{"testsrc2"});
}

TEST(ProbeTest, HungListingRunIsStoppedAtTheTimeLimit) {
    TempDir dir("kivo-probe");
    const fs::path ffmpeg = write_script(dir, "ffmpeg",
                                         "case \"$2\" in -version) echo 'ffmpeg version 6.0';; "
                                         "-encoders) exec sleep 60;; *) exit 0;; esac\n");
    const ToolsStatus report = kivo::probe_tools(only_setting(ffmpeg), std::chrono::milliseconds(500));
    EXPECT_EQ(report.ffmpeg, ffmpeg);
    EXPECT_EQ(report.version, "6.0");
    EXPECT_TRUE(report.encoders.empty());
}

TEST(ToolsCacheTest, SecondProbeRunsNothingAndProbeAgainRunsAfresh) {
    TempDir dir("kivo-cache");
    const fs::path log = dir / "runs.log";
    const fs::path ffmpeg = listing_ffmpeg(dir, "ffmpeg", log);
    kivo::ToolsCache cache;
    int searches = 0;
    const auto search = [&] {
        ++searches;
        return only_setting(ffmpeg);
    };
    EXPECT_FALSE(cache.cached());
    const ToolsStatus first = cache.probe(search);
    // The four listings run side by side, so only the set of runs is fixed, not their order.
    Names runs;
    std::istringstream lines(slurp(log));
    for (std::string line; std::getline(lines, line);) runs.push_back(line);
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (Names{"-devices", "-encoders", "-filters", "-version"}));
    EXPECT_EQ(first.ffmpeg, ffmpeg);
    EXPECT_EQ(first.version, "5.1.9-0+deb12u1");
    EXPECT_EQ(first.inputs.back(), "testsrc2");

    EXPECT_EQ(cache.probe(search), first);
    EXPECT_EQ(count_lines(log), 4);
    EXPECT_EQ(searches, 1);
    EXPECT_EQ(cache.cached(), first);

    EXPECT_EQ(cache.probe(search, /*probe_again=*/true), first);
    EXPECT_EQ(count_lines(log), 8);
    cache.clear();
    EXPECT_FALSE(cache.cached());
    cache.probe(search);
    EXPECT_EQ(count_lines(log), 12);
}

TEST(ToolsCacheTest, ProbeAgainSeesANewlyInstalledFfmpeg) {
    TempDir dir("kivo-cache");
    kivo::ToolsCache cache;
    const auto search = [&] {
        ToolSearch s;
        s.config_dir = dir.path();
        return s;
    };
    EXPECT_FALSE(cache.probe(search).ffmpeg);
    listing_ffmpeg(dir, "bin/ffmpeg", dir / "runs.log");
    EXPECT_FALSE(cache.probe(search).ffmpeg);  // cached until asked to probe again
    EXPECT_EQ(cache.probe(search, true).ffmpeg, dir / "bin/ffmpeg");
}

// --- the report kept on disk between processes ---

// Sets the file's modification time to the given second (nanoseconds 0).
void set_modified(const fs::path& file, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ToolsReportFileTest, ALaterProcessTakesTheStoredReportUntilFfmpegChanges) {
    TempDir dir("kivo-report");
    const fs::path log = dir / "runs.log";
    const fs::path file = dir / "cache" / "ffmpeg-tools.json";
    const fs::path ffmpeg = listing_ffmpeg(dir, "a/ffmpeg", log);
    const fs::path probe_neighbour = write_script(dir, "a/ffprobe", "exit 0\n");
    set_modified(ffmpeg, 1'700'000'000);
    fs::path chosen = ffmpeg;
    const auto search = [&] { return only_setting(chosen); };

    const ToolsStatus first = kivo::ToolsCache(file).probe(search);
    EXPECT_EQ(count_lines(log), 4);
    EXPECT_EQ(first.ffprobe, probe_neighbour);
    ASSERT_TRUE(fs::exists(file));

    // A new cache (a new process) over the same file runs nothing and answers the same report;
    // the ffprobe beside FFmpeg is looked for afresh.
    {
        kivo::ToolsCache cache(file);
        EXPECT_EQ(cache.probe(search), first);
        EXPECT_EQ(count_lines(log), 4);
        EXPECT_TRUE(cache.unconfirmed());
        fs::remove(probe_neighbour);
        kivo::ToolsCache again(file);
        EXPECT_FALSE(again.probe(search).ffprobe);
        EXPECT_EQ(count_lines(log), 4);
    }

    // Each change of the executable makes the next process run FFmpeg again (and store anew).
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const fs::path other = dir / "b" / "ffmpeg";
    const Change changes[] = {
        {"modification time", [&] { set_modified(ffmpeg, 1'700'000'100); }},
        {"size (same time)",
         [&] {
             std::ofstream(ffmpeg, std::ios::app) << "# a rebuilt FFmpeg\n";
             set_modified(ffmpeg, 1'700'000'100);
         }},
        {"another path (same bytes and time)",
         [&] {
             fs::create_directories(other.parent_path());
             fs::copy_file(ffmpeg, other);
             set_modified(other, 1'700'000'100);
             chosen = other;
         }},
    };
    int runs = 4;
    for (const Change& change : changes) {
        change.apply();
        kivo::ToolsCache cache(file);
        EXPECT_EQ(cache.probe(search).ffmpeg, chosen) << change.what;
        runs += 4;
        EXPECT_EQ(count_lines(log), runs) << change.what;
        EXPECT_FALSE(cache.unconfirmed()) << change.what;
        kivo::ToolsCache next(file);
        next.probe(search);
        EXPECT_EQ(count_lines(log), runs) << change.what << ": stored again";
    }

    // A damaged or foreign file is no report.
    for (const char* text : {"{", "[]", "{\"ffmpeg\": 1}", ""}) {
        std::ofstream(file, std::ios::trunc) << text;
        kivo::ToolsCache cache(file);
        EXPECT_EQ(cache.probe(search).version, "5.1.9-0+deb12u1") << text;
        runs += 4;
        EXPECT_EQ(count_lines(log), runs) << text;
    }
}

TEST(ToolsReportFileTest, ProbeAgainBypassesTheFileAndAFailingFfmpegIsNotStored) {
    TempDir dir("kivo-report");
    const fs::path log = dir / "runs.log";
    const fs::path file = dir / "ffmpeg-tools.json";
    const fs::path ffmpeg = listing_ffmpeg(dir, "ffmpeg", log);
    const auto search = [&] { return only_setting(ffmpeg); };
    kivo::ToolsCache(file).probe(search);
    kivo::ToolsCache cache(file);
    cache.probe(search);
    EXPECT_EQ(count_lines(log), 4);
    EXPECT_EQ(cache.probe(search, /*probe_again=*/true).version, "5.1.9-0+deb12u1");
    EXPECT_EQ(count_lines(log), 8);
    EXPECT_FALSE(cache.unconfirmed());

    // An FFmpeg that fails its version run is probed at every start, and its report is not kept.
    const fs::path broken = write_script(dir, "broken/ffmpeg", "exit 1\n");
    kivo::ToolsCache(file).probe([&] { return only_setting(broken); });
    EXPECT_FALSE(fs::exists(file));
}

TEST(ToolsReportFileTest, ConfirmRunsFfmpegOnceAndTakesWhatChanged) {
    TempDir dir("kivo-report");
    const fs::path log = dir / "runs.log";
    const fs::path file = dir / "ffmpeg-tools.json";
    const fs::path ffmpeg = listing_ffmpeg(dir, "ffmpeg", log);
    const auto search = [&] { return only_setting(ffmpeg); };
    kivo::ToolsCache(file).probe(search);

    // The stored report is out of date in a way its stamp cannot tell (say, a codec library was
    // replaced): the next process answers it at first, and its check brings the real one.
    std::string text = slurp(file);
    const auto at = text.find("5.1.9-0+deb12u1");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 15, "4.4.0");
    std::ofstream(file, std::ios::trunc) << text;

    kivo::ToolsCache cache(file);
    EXPECT_EQ(cache.probe(search).version, "4.4.0");
    EXPECT_EQ(count_lines(log), 4);
    const auto changed = cache.confirm(search);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->version, "5.1.9-0+deb12u1");
    EXPECT_EQ(cache.probe(search).version, "5.1.9-0+deb12u1");
    EXPECT_EQ(count_lines(log), 8);
    EXPECT_FALSE(cache.unconfirmed());
    EXPECT_FALSE(cache.confirm(search));  // nothing left to check: no run
    EXPECT_EQ(count_lines(log), 8);
    EXPECT_NE(slurp(file).find("5.1.9-0+deb12u1"), std::string::npos);

    // A confirmed report that did not change answers nothing; a cache without a file never checks.
    kivo::ToolsCache same(file);
    same.probe(search);
    EXPECT_FALSE(same.confirm(search));
    EXPECT_EQ(count_lines(log), 12);
    kivo::ToolsCache memory_only;
    memory_only.probe(search);
    EXPECT_FALSE(memory_only.confirm(search));
    EXPECT_EQ(count_lines(log), 16);
}

// --- the FFmpeg chosen in Settings, against another local user ---

// Three ways another user (nobody, through setpriv) could get their own program run as ours where
// only the chosen file was looked at: their link in a sticky folder, later pointed at their program;
// our program in a folder anyone can write (open from the start, or opened after it was taken),
// replaced by theirs; our program with an access list that lets them write it. Every probe checks
// the whole path again, so theirs never runs and FFmpeg counts as missing.
TEST(ChosenFfmpegTest, AnotherUsersChangeOnTheWayIsNeverRun) {
    TempDir dir("kivo-chosen");
    ::chmod(dir.path().c_str(), 0755);  // the other user reaches their folders through ours
    const fs::path log = dir / "runs.log";
    const fs::path ran = dir / "theirs" / "ran";
    const auto folder = [&](const std::string& name, unsigned mode) {
        fs::create_directories(dir / name);
        ::chmod((dir / name).c_str(), mode);
        return dir / name;
    };
    const auto as_nobody = [](const std::string& line) {
        ASSERT_EQ(kivo::testing::run_as_nobody({"/bin/sh", "-c", line}), 0) << line;
    };
    // Their folder and program: it notes that it ran and answers like an FFmpeg.
    const fs::path theirs = folder("theirs", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    as_nobody("printf '#!/bin/sh\\ntouch %s\\necho ffmpeg version 6.6.6-theirs\\n' '" + ran.string() + "' > '" +
              (theirs / "ffmpeg").string() + "' && chmod 755 '" + (theirs / "ffmpeg").string() + "' && cp -p '" +
              (theirs / "ffmpeg").string() + "' '" + (theirs / "ffmpeg-open").string() + "' && cp -p '" +
              (theirs / "ffmpeg").string() + "' '" + (theirs / "ffmpeg-later").string() + "'");

    struct Way {
        const char* what;
        std::function<fs::path()> set_up;              // our part; answers the chosen path
        std::function<void(const fs::path&)> open_up;  // what we change after the path was taken
        std::string their_change;                      // what they do then
    };
    const Way ways[] = {
        {"their link in a sticky folder",
         [&] {
             const fs::path drop = folder("drop", 01777);
             as_nobody("ln -s /usr/bin/ffmpeg '" + (drop / "ffmpeg").string() + "'");
             return drop / "ffmpeg";
         },
         nullptr, "ln -sfn '" + (theirs / "ffmpeg").string() + "' '" + (dir / "drop" / "ffmpeg").string() + "'"},
        {"a folder anyone can write",
         [&] {
             folder("open", 0777);
             return listing_ffmpeg(dir, "open/ffmpeg", log);
         },
         nullptr, "mv -f '" + (theirs / "ffmpeg-open").string() + "' '" + (dir / "open" / "ffmpeg").string() + "'"},
        {"a folder opened to all after it was taken",
         [&] {
             folder("later", 0755);
             return listing_ffmpeg(dir, "later/ffmpeg", log);
         },
         [](const fs::path& program) { ::chmod(program.parent_path().c_str(), 0777); },
         "mv -f '" + (theirs / "ffmpeg-later").string() + "' '" + (dir / "later" / "ffmpeg").string() + "'"},
        {"an access list letting them write our program",
         [&] {
             folder("listed", 0755);
             const fs::path program = listing_ffmpeg(dir, "listed/ffmpeg", log);
             const auto run =
                 kivo::run_to_completion(kivo::Command("setfacl", {"-m", "u:nobody:rwx", program.string()}));
             EXPECT_TRUE(run.ok()) << "setfacl: " << (run.ok() ? "" : run.error().message());
             return program;
         },
         nullptr, "cat '" + (theirs / "ffmpeg").string() + "' > '" + (dir / "listed" / "ffmpeg").string() + "'"},
    };
    for (const Way& way : ways) {
        const fs::path program = way.set_up();
        const bool open_from_start = !way.open_up;
        const ToolsStatus taken = kivo::probe_tools(only_setting(program));
        if (open_from_start) {
            EXPECT_EQ(taken.ffmpeg, std::nullopt) << way.what;
        } else {
            EXPECT_EQ(taken.ffmpeg, program) << way.what << ": our own program in our own folder";
            way.open_up(program);
        }
        as_nobody(way.their_change);
        const ToolsStatus after = kivo::probe_tools(only_setting(program));
        EXPECT_EQ(after.ffmpeg, std::nullopt) << way.what;
        EXPECT_EQ(after.version, std::nullopt) << way.what;
        EXPECT_FALSE(fs::exists(ran)) << way.what << ": their program ran as us";
        fs::remove(ran);
    }
}

// A later process does not take the stored report of a chosen FFmpeg whose folder anyone may write
// by now: the report says what that file could do, not that it may run.
TEST(ChosenFfmpegTest, AStoredReportIsNotTakenForAProgramThatNoLongerPassesItsCheck) {
    TempDir dir("kivo-chosen");
    const fs::path log = dir / "runs.log";
    const fs::path file = dir / "cache" / "ffmpeg-tools.json";
    const fs::path ffmpeg = listing_ffmpeg(dir, "kept/ffmpeg", log);
    const auto search = [&] { return only_setting(ffmpeg); };
    EXPECT_EQ(kivo::ToolsCache(file).probe(search).ffmpeg, ffmpeg);
    EXPECT_EQ(count_lines(log), 4);
    ::chmod(ffmpeg.parent_path().c_str(), 0777);
    const ToolsStatus later = kivo::ToolsCache(file).probe(search);
    EXPECT_EQ(later.ffmpeg, std::nullopt);
    EXPECT_TRUE(later.encoders.empty());
    EXPECT_EQ(count_lines(log), 4) << "it never ran";
}

// --- the real FFmpeg of this machine ---

TEST(RealFfmpegTest, ProbeListsLibx264AndX11grabAndRunsOnlyOnce) {
    const auto real = kivo::locate_tools(ToolSearch::from_environment(std::nullopt, std::nullopt));
    ASSERT_TRUE(real.ffmpeg) << "no ffmpeg on PATH";
    TempDir dir("kivo-real");
    const fs::path log = dir / "runs.log";
    const fs::path wrapper = write_script(
        dir, "wrapped/ffmpeg", "echo run >> '" + log.string() + "'\nexec '" + real.ffmpeg->string() + "' \"$@\"\n");
    kivo::ToolsCache cache;
    const auto search = [&] { return ToolSearch::from_environment(wrapper.string(), dir / "config"); };
    const ToolsStatus report = cache.probe(search);
    EXPECT_EQ(report.ffmpeg, wrapper);
    ASSERT_TRUE(report.version);
    EXPECT_FALSE(report.version->empty());
    EXPECT_NE(std::find(report.encoders.begin(), report.encoders.end(), "libx264"), report.encoders.end());
    EXPECT_NE(std::find(report.inputs.begin(), report.inputs.end(), "x11grab"), report.inputs.end());
    EXPECT_NE(std::find(report.inputs.begin(), report.inputs.end(), "testsrc"), report.inputs.end());
    EXPECT_TRUE(report.ffprobe);  // no neighbour in the wrapper's folder: found on PATH
    EXPECT_EQ(count_lines(log), 4);

    EXPECT_EQ(cache.probe(search), report);
    EXPECT_EQ(count_lines(log), 4);
}

}  // namespace
