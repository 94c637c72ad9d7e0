// Memory of the group and chat-room code, each figure beside the shape it replaced, measured in the
// same run:
//
//   BM_ListAnswerPeak     a joined-groups answer of about 30 MB of tiny elements, read by the list
//                         reader (which cuts it at the item cap before anything is built), in a
//                         child process; counter reader_peak_MB = the child's peak resident size
//                         above that of a child that reads nothing. whole_parse_peak_MB: the same
//                         answer parsed whole into a DOM first, as a reader that applies the cap
//                         afterwards would.
//   BM_IdentityMapReleases 200,000 ids looked up once and released through the one-object-per-id
//                         map of groups and rooms; counters heap_growth_MB (heap in use after the
//                         run minus before) and entries_left, beside keep_all_growth_MB: a map
//                         that keeps an entry for every id it saw.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/group/qvmucidentity.h"
#include "src/group/qvmucmanager.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvgroupconstants.h"

namespace {

using namespace quorvel;

class Creator : public QVMucCreator {
public:
    std::shared_ptr<QVGroup> createGroupWithId(const std::string& id) override { return mGroups.get(id); }

private:
    QVMucIdentity<QVGroup> mGroups;
};

// {"data":[{"id":"g0"},{"id":"g1"},...],"count":N} of about `bytes` bytes.
std::string tinyElementsAnswer(size_t bytes) {
    std::string body = "{\"data\":[";
    body.reserve(bytes + 64);
    for (size_t i = 0; body.size() < bytes; ++i) {
        if (i) body += ',';
        body += "{\"id\":\"g" + std::to_string(i) + "\"}";
    }
    body += "],\"count\":1}";
    return body;
}

// The peak resident size (KiB) of a child that runs `work` and exits; -1 on failure.
long childPeakKiB(const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

void BM_ListAnswerPeak(benchmark::State& state) {
    const std::string answer = tinyElementsAnswer(30u << 20);
    long baseline = 0;
    long reader = 0;
    long whole = 0;
    for (auto _ : state) {
        baseline = childPeakKiB([] { return true; });
        reader = childPeakKiB([&answer] {
            Creator creator;
            QVMucManager client(nullptr, false, &creator);
            std::vector<std::shared_ptr<QVBaseObject>> out;
            std::string cursor;
            int count = 0;
            const int code =
                client.processFetchMucsResponse(answer, out, QVMucManager::MUC_FETCH_PAGE, false, cursor, count);
            return code == 0 && out.size() == kMucMaxItemsPerAnswer;
        });
        whole = childPeakKiB([&answer] {
            rapidjson::Document doc;
            doc.Parse<rapidjson::kParseIterativeFlag>(answer.c_str(), answer.size());
            return !doc.HasParseError() && doc["data"].Size() > kMucMaxItemsPerAnswer;
        });
        if (baseline < 0 || reader < 0 || whole < 0) {
            state.SkipWithError("a child failed");
            return;
        }
    }
    state.counters["answer_MB"] = benchmark::Counter(static_cast<double>(answer.size()) / (1 << 20));
    state.counters["reader_peak_MB"] = benchmark::Counter(static_cast<double>(reader - baseline) / 1024);
    state.counters["whole_parse_peak_MB"] = benchmark::Counter(static_cast<double>(whole - baseline) / 1024);
}
BENCHMARK(BM_ListAnswerPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_IdentityMapReleases(benchmark::State& state) {
    constexpr int kIds = 200000;
    double growth = 0;
    double keepAll = 0;
    size_t left = 0;
    for (auto _ : state) {
        {
            QVMucIdentity<QVGroup> map;
            ::malloc_trim(0);
            const size_t before = heapInUse();
            for (int i = 0; i < kIds; ++i) {
                auto group = map.get(std::to_string(1000000000 + i));
                benchmark::DoNotOptimize(group.get());
            }
            growth = static_cast<double>(heapInUse()) - static_cast<double>(before);
            left = map.size();
        }
        {
            // The shape before: an entry per id seen, never swept.
            std::map<std::string, std::weak_ptr<QVGroup>> map;
            ::malloc_trim(0);
            const size_t before = heapInUse();
            for (int i = 0; i < kIds; ++i) {
                auto group = std::make_shared<QVGroup>(std::to_string(1000000000 + i));
                map.emplace(group->groupId(), group);
            }
            keepAll = static_cast<double>(heapInUse()) - static_cast<double>(before);
        }
    }
    state.counters["heap_growth_MB"] = benchmark::Counter(growth / (1 << 20));
    state.counters["entries_left"] = benchmark::Counter(static_cast<double>(left));
    state.counters["keep_all_growth_MB"] = benchmark::Counter(keepAll / (1 << 20));
}
BENCHMARK(BM_IdentityMapReleases)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
