// Cost of attributing one flow: routed by its own identifier, answered from the owners cache,
// and a fresh ancestor search over a chain of real processes read through /proc.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "attribution/source_attribution.hpp"
#include "platform/real/linux_processes.hpp"

namespace ferrow {
namespace {

constexpr int chainDepth = 8;

// A chain of `chainDepth` nested processes below this one: each forks the next and then waits
// for the end of the hold pipe; the leaf reports its pid first. Closing the hold pipe lets the
// chain unwind, each link reaping its own child, so nothing is left behind.
class ProcessChain {
public:
    ProcessChain() {
        int hold[2];
        int ready[2];
        if (::pipe(hold) != 0) {
            return;
        }
        if (::pipe(ready) != 0) {
            ::close(hold[0]);
            ::close(hold[1]);
            return;
        }
        top_ = ::fork();
        if (top_ == 0) {
            ::close(hold[1]);
            ::close(ready[0]);
            link(1, hold[0], ready[1]);
        }
        ::close(hold[0]);
        ::close(ready[1]);
        hold_ = hold[1];
        if (top_ > 0) {
            pid_t leaf = -1;
            ssize_t got = 0;
            do {
                got = ::read(ready[0], &leaf, sizeof leaf);
            } while (got < 0 && errno == EINTR);
            if (got == sizeof leaf) {
                leaf_ = leaf;
            }
        }
        ::close(ready[0]);
    }
    ProcessChain(const ProcessChain&) = delete;
    ProcessChain& operator=(const ProcessChain&) = delete;

    ~ProcessChain() {
        ::close(hold_);
        if (top_ > 0) {
            int status = 0;
            while (::waitpid(top_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    std::optional<std::int32_t> leaf() const { return leaf_; }

private:
    // Runs in a forked child: only async-signal-safe calls, and it never returns.
    [[noreturn]] static void link(int depth, int hold, int ready) {
        pid_t child = -1;
        if (depth < chainDepth) {
            child = ::fork();
            if (child == 0) {
                link(depth + 1, hold, ready);
            }
        }
        if (child <= 0) {  // the leaf, or a link that could not fork: it reports itself
            const pid_t self = ::getpid();
            [[maybe_unused]] const ssize_t written = ::write(ready, &self, sizeof self);
        }
        ::close(ready);
        char byte = 0;
        while (::read(hold, &byte, 1) < 0 && errno == EINTR) {
        }
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ::_exit(0);
    }

    pid_t top_ = -1;
    int hold_ = -1;
    std::optional<std::int32_t> leaf_;
};

FerrowConfig benchConfig() {
    FerrowConfig config;
    config.host = "proxy.example";
    config.port = 1080;
    config.apps = {RoutedApp{"com.example.editor", "Editor", std::nullopt, std::nullopt},
                   RoutedApp{"com.example.shell", "Shell", std::nullopt, "Shells"}};
    return config;
}

void BM_SourceRoutedDirectly(benchmark::State& state) {
    platform::LinuxProcessFacilities facilities;
    SourceAttribution attribution(facilities);
    const FerrowConfig config = benchConfig();
    const platform::FlowMetaData metaData{"com.example.editor.helper", platform::auditTokenFor(::getpid())};
    for (auto _ : state) {
        benchmark::DoNotOptimize(attribution.source(metaData, config));
    }
}
BENCHMARK(BM_SourceRoutedDirectly);

void BM_SourceFromOwners(benchmark::State& state) {
    platform::LinuxProcessFacilities facilities;
    SourceAttribution attribution(facilities);
    const FerrowConfig config = benchConfig();
    const platform::FlowMetaData metaData{"org.example.tool", platform::auditTokenFor(::getpid())};
    attribution.source(metaData, config);  // fills the owners entry
    for (auto _ : state) {
        benchmark::DoNotOptimize(attribution.source(metaData, config));
    }
}
BENCHMARK(BM_SourceFromOwners);

void BM_SourceAncestorSearch(benchmark::State& state) {
    ProcessChain chain;
    if (!chain.leaf()) {
        state.SkipWithError("could not start the process chain");
        return;
    }
    platform::LinuxProcessFacilities facilities;
    SourceAttribution attribution(facilities);
    const FerrowConfig config = benchConfig();  // nothing in the chain matches: the whole walk
    const platform::FlowMetaData metaData{"org.example.leaf", platform::auditTokenFor(*chain.leaf())};
    if (Lineage::ancestors(facilities, *chain.leaf(), SourceAttribution::ancestorLimit).size() !=
        static_cast<std::size_t>(SourceAttribution::ancestorLimit)) {
        state.SkipWithError("the chain is not 8 deep");
        return;
    }
    for (auto _ : state) {
        attribution.clearOwners();
        benchmark::DoNotOptimize(attribution.source(metaData, config));
    }
}
BENCHMARK(BM_SourceAncestorSearch);

}  // namespace
}  // namespace ferrow

BENCHMARK_MAIN();
