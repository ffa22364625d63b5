#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ferrow::test {

// A private temporary directory for the files of one test, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

struct ToolOutcome {
    int status = -1;  // the exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program as a user would, with no shell in between (arguments are passed as they are),
// standard input from /dev/null, and both outputs captured through files in `scratch`.
ToolOutcome runTool(const std::string& program, const std::vector<std::string>& arguments,
                    const ScratchDirectory& scratch);

}  // namespace ferrow::test
