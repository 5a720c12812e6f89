// The log file without a display: the form of its lines and its size rule.
#include "apps/desktop/app/log.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "apps/desktop/shell/log.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

TEST(LogFile, LinesHaveTheirFormAndTheFileStartsAfreshAtTheLimit) {
    TempDir dir;
    auto path = dir / "logs" / "Kivo.log";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream big(path);
        big << std::string(40000, 'x');
    }
    ASSERT_TRUE(init_logging(dir / "logs", "Kivo").ok());
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "a full file is started afresh when opened";
    log_target("kivo_lib")->info("hello {}", 1);
    log_target("kivo_lib::window")->warn("careful");
    spdlog::default_logger()->error("from the core");
    spdlog::default_logger()->debug("not written");
    std::string text = testing::slurp(path);
    std::regex form(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_lib\]\[INFO\] hello 1
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_lib::window\]\[WARN\] careful
\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kivo_core\]\[ERROR\] from the core
)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    // 39,990 bytes in the file and a line that would pass 40,000: the file is restarted first.
    std::string filler(39990 - text.size() - 40, 'y');  // 40: the prefix and the line feed
    log_target("kivo_lib")->info("{}", filler);
    ASSERT_EQ(std::filesystem::file_size(path), 39990u);
    log_target("kivo_lib")->info("0123456789");
    std::string after = testing::slurp(path);
    EXPECT_TRUE(after.starts_with("[")) << after.substr(0, 40);
    EXPECT_NE(after.find("][kivo_lib][INFO] 0123456789\n"), std::string::npos);
    EXPECT_LT(after.size(), 100u);
    init_stdout_logging();
}

}  // namespace
}  // namespace kivo::shell
