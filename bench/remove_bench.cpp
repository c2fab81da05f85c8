// A module directory's delete through the agent (CAgent::RemovePath) against
// `rm -rf` of the same tree: 200 directories of 100 small files each, laid out
// anew, untimed, before every round, under TMPDIR (or /tmp). `rm` is started
// without a shell; its start is in its time. Each round's wall time, and the
// CPU time (user and system) of the delete as a counter. Prints the medians
// of each and the ratios ours/rm; pinned to one CPU (taskset) they wander
// least. Run with the end-to-end tests' statx shim preloaded
// (build/lib/libstatx_shim.so) to measure a kernel before 5.8, which tells a
// mount inside the tree by device and mount ID rather than by an attribute.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "support/temp_root.h"

extern char** environ;

namespace {

constexpr int kDirectories = 200;
constexpr int kFilesEach = 100;
// Rounds of each: wall and CPU time on a shared machine wander by more than
// the differences measured; the medians of many rounds hold still.
constexpr int kRounds = 31;
const char* const kTree = "../tree";

bool LayOutTree()
{
    if (mkdir(kTree, 0755) != 0)
        return false;
    for (int d = 0; d < kDirectories; ++d) {
        const std::string dir = std::string(kTree) + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0)
            return false;
        for (int f = 0; f < kFilesEach; ++f)
            std::ofstream(dir + "/f" + std::to_string(f)) << "x";
    }
    return true;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double ProcessCpuSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ChildrenCpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Per kind of delete, in the order run: each round's wall and CPU time in ms.
struct Times {
    std::vector<double> wall, cpu;
};
std::map<std::string, Times> g_times;

// Times one delete of a fresh tree per round: the agent's, or rm's without
// an agent.
void Delete(benchmark::State& state, CAgent* agent)
{
    Times& times = g_times[agent != nullptr ? "ours" : "rm -rf"];
    for (auto _ : state) {
        if (!LayOutTree()) {
            state.SkipWithError("cannot lay out the tree");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = agent != nullptr ? ProcessCpuSeconds() : ChildrenCpuSeconds();
        bool done = false;
        if (agent != nullptr) {
            done = agent->RemovePath(kTree) == 0;
        } else {
            char rm[] = "rm", flags[] = "-rf", tree[] = "../tree";
            char* argv[] = {rm, flags, tree, nullptr};
            pid_t pid = -1;
            int status = -1;
            done = posix_spawnp(&pid, "rm", nullptr, nullptr, argv, environ) == 0 &&
                   waitpid(pid, &status, 0) == pid && status == 0;
        }
        const double wall = Seconds(start);
        const double cpu = (agent != nullptr ? ProcessCpuSeconds() : ChildrenCpuSeconds()) - cpuStart;
        state.SetIterationTime(wall);
        state.counters["cpu_ms"] = 1e3 * cpu;
        if (!done || access(kTree, F_OK) == 0) {
            state.SkipWithError("the delete failed");
            break;
        }
        times.wall.push_back(1e3 * wall);
        times.cpu.push_back(1e3 * cpu);
    }
}

void Ours(benchmark::State& state)
{
    CAgent agent;
    Delete(state, &agent);
}

void Rm(benchmark::State& state)
{
    Delete(state, nullptr);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void PrintMedians(const char* kind, const std::vector<double>& ours, const std::vector<double>& rm)
{
    const double a = Median(ours), b = Median(rm);
    std::printf("%d directories x %d files, %s: ours %.1f ms, rm -rf %.1f ms (median)", kDirectories, kFilesEach, kind,
                a, b);
    if (a > 0 && b > 0)
        std::printf(", ratio ours/rm %.3f", a / b);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    TempRoot root;
    root.WriteConf("checktime=5\ninterval=60\nurl=http://127.0.0.1:9/\ntimeout=5\n");
    // Ours and rm's alternate so that drift in the machine hits both alike.
    for (int round = 0; round < kRounds; ++round) {
        benchmark::RegisterBenchmark("ours", Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("rm -rf", Rm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    PrintMedians("wall", g_times["ours"].wall, g_times["rm -rf"].wall);
    PrintMedians("cpu", g_times["ours"].cpu, g_times["rm -rf"].cpu);
    benchmark::Shutdown();
    return 0;
}
