/*
 * Runs a private danted for one test on a loopback port. The constructor checks root and the
 * binary, fetches the shared test login when the options need one, makes a temporary directory and
 * tries start up to kStartAttempts times. start writes the configuration, spawns danted in its own
 * process group and polls until its log says it runs and a TCP connect succeeds; terminate signals
 * that group and reaps the leader, escalating to SIGKILL, and stop also removes the directory. The
 * test account's password is kept in a root-only file next to the account's hash and set up under
 * an flock, so test processes share it.
 */
#include "support/dante_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/socket_util.hpp"

namespace ferrow::test {

namespace {

constexpr const char* kDanted = "/usr/sbin/danted";
constexpr const char* kUserName = "ferrowtest";
constexpr const char* kLoginLock = "/run/ferrow-test-login.lock";
constexpr const char* kLoginFile = "/run/ferrow-test-login";
constexpr int kStartAttempts = 5;
// 500 polls × 10 ms: at least 5 s for danted to come up.
constexpr int kReadyPolls = 500;  // 10 ms apart
// 300 polls × 10 ms: 3 s after SIGTERM before SIGKILL.
constexpr int kStopPolls = 300;   // 10 ms apart

// poll with no descriptors serves as a sleep of ms milliseconds.
void waitMilliseconds(int ms) { ::poll(nullptr, 0, ms); }

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {  // each pass writes at least one byte or returns
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes also counts as failure, so the loop cannot spin without progress.
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives empty text.
    text << in.rdbuf();
    return text.str();
}

// Runs a program without a shell (no argument is ever interpreted), feeding `input` on its
// standard input; gives its exit status, or -1 when it could not run.
int runProgram(const std::vector<std::string>& args, const std::string& input) {
    int pipeFds[2];
    // Both ends are close-on-exec; the dup2 onto fd 0 in the child makes a copy without that flag,
    // so only standard input survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // A fixed minimal environment: the child inherits none of the test process's variables.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = -1;
    // Plain posix_spawn does not search PATH, so args[0] must be an absolute path.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the read end is closed, so once the write end is closed too the child
    // reads end of file.
    readEnd.reset();
    if (spawned != 0) {
        return -1;
    }
    const bool fed = writeAll(writeEnd.get(), input);
    writeEnd.reset();
    int status = 0;
    // Retries the wait when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 also when the input was not fully written or the child ended by a signal.
    return fed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string randomPassword() {
    // 62 characters; sizeof counts the terminating NUL, hence the - 1 below.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[20] = {};
    UniqueFd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!urandom.valid() ||
        ::read(urandom.get(), random, sizeof random) != static_cast<ssize_t>(sizeof random)) {
        throw std::runtime_error("cannot read /dev/urandom");
    }
    std::string password;
    for (const std::uint8_t byte : random) {
        // Each random byte picks one character by remainder: byte 200 gives 200 % 62 = 14, the
        // letter O.
        password.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
    }
    return password;
}

// The account's current password hash, as the system password database holds it.
std::string shadowHash() {
    // An account without an entry or a hash gives "", which readStoredPassword treats as "do not
    // reuse".
    const spwd* entry = ::getspnam(kUserName);
    return entry != nullptr && entry->sp_pwdp != nullptr ? entry->sp_pwdp : "";
}

// The stored password, when the file is ours (root, mode 0600, not a link) and the account still
// has the hash recorded with it: a password changed since, or a half-written file, is not reused.
std::optional<std::string> readStoredPassword() {
    // O_NOFOLLOW makes the open fail on a symbolic link instead of reading through it.
    UniqueFd fd(::open(kLoginFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    // Rejected unless owned by root and without any group or other permission bit.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 077) != 0) {
        return std::nullopt;
    }
    // A single read of at most 511 bytes; the file holds only the password line and the hash.
    char buffer[512] = {};
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    const std::string text(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    const std::size_t newline = text.find('\n');
    // A file without a newline, or with an empty first line, holds no usable password.
    if (newline == std::string::npos || newline == 0) {
        return std::nullopt;
    }
    const std::string hash = shadowHash();
    if (hash.empty() || text.substr(newline + 1) != hash) {
        return std::nullopt;
    }
    // The text before the first newline is the password.
    return text.substr(0, newline);
}

DanteServer::Credentials setUpTestUser() {
    // The exclusive flock serialises setup across processes; it is held until lock closes the
    // descriptor when the function returns or throws.
    UniqueFd lock(::open(kLoginLock, O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
        throw std::runtime_error(std::string("cannot lock ") + kLoginLock + ": " + errnoText(errno));
    }
    // The account is created only if missing: no home directory, no user group and a nologin
    // shell.
    if (::getpwnam(kUserName) == nullptr &&
        runProgram({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", kUserName}, "") != 0) {
        throw std::runtime_error("useradd failed for the test account");
    }
    if (auto stored = readStoredPassword()) {
        return {kUserName, *stored};
    }
    const std::string password = randomPassword();
    // chpasswd reads "name:password" lines from standard input, so the password never appears in
    // an argument.
    if (runProgram({"/usr/sbin/chpasswd"}, std::string(kUserName) + ":" + password + "\n") != 0) {
        throw std::runtime_error("chpasswd failed for the test account");
    }
    ::unlink(kLoginFile);
    UniqueFd out(::open(kLoginFile, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Password, newline, hash: the layout readStoredPassword parses; the hash is read after
    // chpasswd, so it matches the new password.
    if (!out.valid() || !writeAll(out.get(), password + "\n" + shadowHash())) {
        throw std::runtime_error(std::string("cannot store the test password in ") + kLoginFile);
    }
    return {kUserName, password};
}

std::string configuration(const DanteServer::Options& options, const std::string& directory,
                          std::uint16_t port) {
    std::ostringstream c;
    // internal is where Dante listens; external is the address its outgoing connections come from.
    c << "logoutput: " << directory << "/danted.log\n"
      << "internal: 127.0.0.1 port = " << port << "\n"
      << "external: 127.0.0.1\n"
      << "clientmethod: none\n"
      << "socksmethod: " << (options.requireLogin ? "username" : "none") << "\n"
      << "user.privileged: root\n"
      << "user.unprivileged: nobody\n"
      << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n";
    // The block rules are written ahead of the socks pass rules, which would otherwise admit the
    // same commands.
    if (!options.allowUdp) {
        c << "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: udpassociate\n  log: error "
             "connect\n}\n";
    }
    if (options.blockedPort) {
        c << "socks block {\n  from: 0.0.0.0/0 to: 127.0.0.0/8 port = " << *options.blockedPort
          << "\n  command: connect\n  log: error connect\n}\n";
    }
    c << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect udpassociate udpreply\n"
      << "  log: error\n}\n";
    // 198.18.0.0/15: far destinations of the tests that run in a network namespace of their own.
    c << "socks pass {\n  from: 127.0.0.0/8 to: 198.18.0.0/15\n  command: connect udpassociate udpreply\n"
      << "  log: error\n}\n";
    // Lets UDP replies from the namespace's far addresses flow back to local clients.
    c << "socks pass {\n  from: 198.18.0.0/15 to: 127.0.0.0/8\n  command: udpreply\n  log: error\n}\n";
    return c.str();
}

}  // namespace

// Root is needed for user.privileged, and the binary must be at kDanted; the reason text names
// whichever check failed.
DanteServer::Availability DanteServer::available() {
    if (::geteuid() != 0) {
        return {false, "danted must run as root (user.privileged: root)"};
    }
    if (::access(kDanted, X_OK) != 0) {
        return {false, std::string(kDanted) + " is not installed (Debian package dante-server)"};
    }
    return {true, {}};
}

DanteServer::Credentials DanteServer::testUser() {
    // Set up once per process: the mutex guards a concurrent first use, and if setUpTestUser
    // throws, credentials stays empty and a later call tries again.
    static std::mutex mutex;
    static std::optional<Credentials> credentials;
    std::lock_guard lock(mutex);
    if (!credentials) {
        credentials = setUpTestUser();
    }
    return *credentials;
}

DanteServer::DanteServer() : DanteServer(Options{}) {}

DanteServer::DanteServer(Options options) : options_(options) {
    if (auto availability = available(); !availability) {
        throw std::runtime_error(availability.reason);
    }
    if (options_.requireLogin) {
        credentials_ = testUser();
    }
    // mkdtemp replaces the X characters in place, so pattern becomes the directory's name.
    char pattern[] = "/tmp/ferrow-dante-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp: " + errnoText(errno));
    }
    directory_ = pattern;
    // Each attempt picks a new port, so a port taken between freeTcpPort and danted's bind only
    // costs one attempt.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (start()) {
            return;
        }
    }
    // The log is read before stop deletes the directory; stop is called here because the
    // destructor never runs after a constructor throws.
    const std::string text = log();
    stop();
    throw std::runtime_error("danted did not start:\n" + text);
}

DanteServer::~DanteServer() { stop(); }

bool DanteServer::start() {
    port_ = freeTcpPort();
    const std::string conf = directory_ + "/danted.conf";
    {
        // Truncated on each attempt, and closed at the end of the block before danted reads it.
        std::ofstream out(conf, std::ios::trunc);
        out << configuration(options_, directory_, port_);
    }
    const std::string outPath = directory_ + "/danted.out";
    const std::string pidPath = directory_ + "/danted.pid";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output is appended, so the messages of every attempt stay in danted.out; fd 2 is a copy of
    // fd 1.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An empty mask and default dispositions for these signals, so danted does not inherit blocked
    // or ignored signals from the test process.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);  // its own group, so that stop reaches its children
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = {kDanted, "-f", conf, "-p", pidPath};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path, nullptr};
    const int spawned = ::posix_spawn(&pid_, kDanted, &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        pid_ = -1;
        // A failed spawn throws at once rather than retrying; posix_spawn returns the error number
        // instead of setting errno.
        throw std::runtime_error("cannot start danted: " + errnoText(spawned));
    }
    for (int poll = 0; poll < kReadyPolls; ++poll) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // exited, e.g. the port was taken meanwhile: try another
            return false;
        }
        // Dante logs that it runs once its children are up; only then is a connection served.
        if (readFile(directory_ + "/danted.log").find(" running") != std::string::npos &&
            connectTcpLoopback(port_, std::chrono::milliseconds(500)).valid()) {
            return true;
        }
        waitMilliseconds(10);
    }
    // Still not ready after kReadyPolls: it is stopped and the attempt counts as failed.
    terminate();
    return false;
}

void DanteServer::terminate() {
    // Nothing to stop when no child is running, so repeated calls do nothing.
    if (pid_ <= 0) {
        return;
    }
    // The group id stays ours while the leader is unreaped, so signalling the group is safe here.
    ::kill(-pid_, SIGTERM);
    for (int poll = 0; poll < kStopPolls; ++poll) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        waitMilliseconds(10);
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void DanteServer::stop() {
    terminate();
    // Guarded, so a second stop, as from the destructor after a failed start, does nothing more.
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

std::string DanteServer::log() const {
    if (directory_.empty()) {
        return {};
    }
    // danted's own log followed by its captured output, or empty text once the directory is gone.
    return readFile(directory_ + "/danted.log") + readFile(directory_ + "/danted.out");
}

}  // namespace ferrow::test
