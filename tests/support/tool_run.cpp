/*
 * Gives each test a private temporary directory and runs programs in a forked child with no shell.
 * stdout and stderr are captured into files in that directory. runTool writes those files in the
 * child, waits for it, and then reads them in the parent. The ScratchDirectory must therefore
 * outlive the call, and each run replaces the previous run's files.
 */
#include "support/tool_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferrow::test {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; the result is empty when nothing could be read.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700, so
    // the string must be writable.
    std::string pattern = (fs::temp_directory_path() / "ferrow-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// An existing file of that name is truncated. The temporary stream is closed at the end of the
// statement, so the contents are on disk when the path is returned.
fs::path ScratchDirectory::write(const std::string& name, const std::string& contents) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << contents;
    return file;
}

ToolOutcome runTool(const std::string& program, const std::vector<std::string>& arguments,
                    const ScratchDirectory& scratch) {
    const fs::path out = scratch.path() / "stdout";
    const fs::path err = scratch.path() / "stderr";
    // execv takes non-const char pointers but does not change the strings. The list is built
    // before fork, so the child only opens, duplicates, executes and exits.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // If the redirections cannot be set up, or execv returns, the child exits with 127. _exit
        // skips the parent's atexit handlers and stream flushing that were copied into the child.
        if (in < 0 || outFd < 0 || errFd < 0 || ::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 ||
            ::dup2(errFd, 2) < 0) {
            ::_exit(127);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int raw = 0;
    // A wait interrupted by a signal is retried; any other failure throws.
    while (::waitpid(child, &raw, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    // A child ended by a signal has no exit status, so it reports -1.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
}

}  // namespace ferrow::test
