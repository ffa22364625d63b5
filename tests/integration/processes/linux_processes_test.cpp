/*
 * Checks LinuxProcessFacilities and the Lineage helpers against real processes started with
 * posix_spawn. A live child must show this process as its parent through both parent lookups, and
 * its canonical executable path as its identity. Its process version must stay the same for that
 * process and differ for one started later. Reaped and impossible pids must yield nullopt
 * everywhere. Child's destructor kills and reaps, so each test ends with its children gone.
 */
#include "platform/real/linux_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "attribution/lineage.hpp"

extern char** environ;

namespace ferrow::platform {
namespace {

// A child running `program` with at most one argument. glibc's posix_spawn returns only once the
// child has executed the program, so its /proc entry already shows the new executable. Killed
// and reaped at the end of the test at the latest.
class Child {
public:
    explicit Child(const char* program, const char* arg = nullptr) {
        // The argument list ends at the first null, so when arg is null the program runs with no
        // arguments.
        char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
        // On failure pid_ becomes -1. The tests' ASSERT_GT then catches it, and reap does nothing.
        if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { reap(); }

    std::int32_t pid() const { return pid_; }
    void reap() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Resolves symlinks, so the expected text is the real path of the executable rather than the path
// that was spawned.
std::string canonical(const char* path) { return std::filesystem::canonical(path).string(); }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(LinuxProcesses, ChildIsSeenWithItsParentAndExecutable) {
    Child child("/bin/sleep", "1000");
    ASSERT_GT(child.pid(), 0);
    LinuxProcessFacilities facilities;

    EXPECT_EQ(facilities.processTableParent(child.pid()), ::getpid());
    EXPECT_EQ(facilities.processInfoParent(child.pid()), ::getpid());
    EXPECT_EQ(Lineage::parent(facilities, child.pid()), ::getpid());

    const auto identity = facilities.identityBytes(child.pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(text(*identity), canonical("/bin/sleep"));
    EXPECT_EQ(Lineage::signingID(facilities, child.pid()), canonical("/bin/sleep"));
    // This platform gives no fallback identity and reports 0 as the responsible pid.
    EXPECT_EQ(facilities.identityFallback(child.pid()), std::nullopt);
    EXPECT_EQ(facilities.responsiblePid(child.pid()), 0);

    // The child's ancestors start with this process.
    const auto ancestors = Lineage::ancestors(facilities, child.pid(), 8);
    ASSERT_FALSE(ancestors.empty());
    EXPECT_EQ(ancestors.front(), ::getpid());

    // The token must lead back to the same pid, paired with that process's current version.
    const auto token = auditTokenFor(child.pid());
    ASSERT_TRUE(token);
    EXPECT_EQ(Lineage::process(token), (ProcessRef{child.pid(), *processVersion(child.pid())}));
}

TEST(LinuxProcesses, ReapedProcessYieldsNone) {
    Child child("/bin/sleep", "1000");
    ASSERT_GT(child.pid(), 0);
    const std::int32_t pid = child.pid();
    // The child is reaped before any query, so its pid names no process when they run.
    child.reap();
    LinuxProcessFacilities facilities;

    EXPECT_EQ(facilities.processTableParent(pid), std::nullopt);
    EXPECT_EQ(facilities.processInfoParent(pid), std::nullopt);
    EXPECT_EQ(facilities.identityBytes(pid), std::nullopt);
    EXPECT_EQ(Lineage::ancestors(facilities, pid, 8), std::vector<std::int32_t>{});
    EXPECT_EQ(processVersion(pid), std::nullopt);
    EXPECT_EQ(auditTokenFor(pid), std::nullopt);
}

TEST(LinuxProcesses, ImpossiblePidsYieldNone) {
    LinuxProcessFacilities facilities;
    // 0, -1 and the smallest int32 are never valid process ids. The smallest int32 is written as
    // -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    for (std::int32_t pid : {0, -1, -2147483647 - 1}) {
        EXPECT_EQ(facilities.processTableParent(pid), std::nullopt) << pid;
        EXPECT_EQ(facilities.processInfoParent(pid), std::nullopt) << pid;
        EXPECT_EQ(facilities.identityBytes(pid), std::nullopt) << pid;
        EXPECT_EQ(processVersion(pid), std::nullopt) << pid;
    }
}

TEST(LinuxProcesses, ProbeLine) {
    LinuxProcessFacilities facilities;
    EXPECT_EQ(facilities.ownPid(), ::getpid());
    std::error_code error;
    // pid 1's executable link may be unreadable without privilege. In that case the probe must
    // report none.
    const auto first = std::filesystem::read_symlink("/proc/1/exe", error);
    const std::string identity = error ? "none" : first.string();
    EXPECT_EQ(Lineage::probe(facilities), "parent:true identity:" + identity + " responsible:0");
}

TEST(LinuxProcesses, NewProcessGetsAnotherVersion) {
    Child first("/bin/sleep", "1000");
    ASSERT_GT(first.pid(), 0);
    const auto version = processVersion(first.pid());
    ASSERT_TRUE(version);
    EXPECT_EQ(processVersion(first.pid()), version);
    // pid 1 started long before the child, so its version differs.
    EXPECT_NE(processVersion(1), version);

    // The version is the start time in clock ticks: spawn until a process starts in a later
    // tick, which takes a handful of spawns.
    bool differs = false;
    for (int i = 0; i < 5000 && !differs; ++i) {
        // /bin/true exits at once. Each iteration's Child reaps it at the end of scope, so at most
        // one extra process exists at a time.
        Child next("/bin/true");
        ASSERT_GT(next.pid(), 0);
        const auto nextVersion = processVersion(next.pid());
        ASSERT_TRUE(nextVersion);  // a zombie until reaped, still in the table
        differs = *nextVersion != *version;
    }
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace ferrow::platform
